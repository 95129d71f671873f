// A global Tcl variable used as a widget's -textvariable, set and read as separate
// values, with a C++ write trace.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gui/tk/interp.h"
#include "gui/tk/obj.h"

namespace tarnwick::tk {

// A handle on one variable by name; copying it does not copy the variable. The
// variable lives until unset() or the interpreter goes.
class Variable {
 public:
  // A variable under a fresh name ("::tarnwick::<stem><n>") holding `initial`.
  static Variable create(Interp& interp, std::string_view stem, const Obj& initial);

  Interp& interp() const { return *interp_; }
  const std::string& name() const { return name_; }

  void set(const Obj& value) const;
  std::string get() const;

  // Calls `fn` after every write of the variable (trace add variable ... write). The
  // command goes with `owner` (a widget path) or with the interpreter.
  void on_write(std::function<void()> fn, std::string_view owner = {}) const;

  void unset() const;

 private:
  Variable(Interp& interp, std::string name) : interp_(&interp), name_(std::move(name)) {}
  Interp* interp_;
  std::string name_;
};

}  // namespace tarnwick::tk
