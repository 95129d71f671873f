#include "gui/tk/variable.h"

namespace tarnwick::tk {

Variable Variable::create(Interp& interp, std::string_view stem, const Obj& initial) {
  static unsigned long counter = 0;  // GUI thread only, like every variable call
  interp.call({"namespace", "eval", "::tarnwick", ""});
  Variable variable(interp, "::tarnwick::" + std::string(stem) + std::to_string(++counter));
  variable.set(initial);
  return variable;
}

void Variable::set(const Obj& value) const { interp_->call({"set", name_, value}); }

std::string Variable::get() const { return interp_->call({"set", name_}).str(); }

void Variable::on_write(std::function<void()> fn, std::string_view owner) const {
  // The trace passes the variable's name, its element and the operation; none is needed.
  const std::string command = interp_->add_command(
      [fn = std::move(fn)](CommandArgs) {
        fn();
        return Obj();
      },
      owner);
  interp_->call({"trace", "add", "variable", name_, "write", command});
}

void Variable::unset() const { interp_->call({"unset", "-nocomplain", name_}); }

}  // namespace tarnwick::tk
