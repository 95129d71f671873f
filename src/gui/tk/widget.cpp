/*
 * Drives Tk widgets and toplevel windows through Tcl commands built word by word. A handle names
 * its widget by path, and its operations become interpreter calls on that path. Callbacks are
 * first registered as Tcl commands owned by the path, then named in a binding or window protocol,
 * or returned to the caller by name; destroy() removes the widget and then those commands.
 */
#include "gui/tk/widget.h"

#include <vector>

namespace tarnwick::tk {
namespace {

std::vector<Obj> words_of(std::initializer_list<Obj> head, std::initializer_list<Obj> tail) {
  std::vector<Obj> words(head);
  words.insert(words.end(), tail.begin(), tail.end());
  return words;
}

// The script Tk runs for a binding: the command and the requested percent fields,
// each one list element, so Tk substitutes every field as one word.
std::string binding_script(const std::string& command, std::initializer_list<std::string_view> fields) {
  std::vector<Obj> words{Obj(command)};
  for (std::string_view field : fields) words.emplace_back(field);
  return Obj::list(words).str();
}

}  // namespace

Widget Widget::create(Interp& interp, std::string_view type, std::string path,
                      std::initializer_list<Obj> options) {
  interp.call(words_of({Obj(type), Obj(path)}, options));
  return Widget(interp, std::move(path));
}

std::string Widget::child_path(const Widget& parent, std::string_view stem) {
  static unsigned long counter = 0;  // GUI thread only, like every widget call
  // The root's path is itself the separator, so it is dropped: stem "btn" under "." may give
  // ".btn1", then under ".f" ".f.btn2". One counter serves all parents and stems.
  std::string base = parent.path() == "." ? std::string() : parent.path();
  return base + "." + std::string(stem) + std::to_string(++counter);
}

Obj Widget::call(std::string_view method, std::initializer_list<Obj> args) const {
  return interp_->call(words_of({Obj(path_), Obj(method)}, args));
}

void Widget::configure(std::initializer_list<Obj> option_value_pairs) const {
  call("configure", option_value_pairs);
}

Obj Widget::cget(std::string_view option) const { return call("cget", {Obj(option)}); }

// Compares string forms, so 10 equals "10", while "yes" against a current "1" is configured again.
void Widget::configure_if_changed(std::string_view option, const Obj& value) const {
  if (cget(option).str() != value.str()) configure({Obj(option), value});
}

void Widget::pack(std::initializer_list<Obj> options) const {
  interp_->call(words_of({"pack", Obj(path_)}, options));
}

void Widget::grid(std::initializer_list<Obj> options) const {
  interp_->call(words_of({"grid", Obj(path_)}, options));
}

void Widget::place(std::initializer_list<Obj> options) const {
  interp_->call(words_of({"place", Obj(path_)}, options));
}

void Widget::bind(std::string_view event, std::function<void()> fn, bool add) const {
  const std::string name = interp_->add_callback(std::move(fn), path_);
  // A leading "+" makes Tk append to the script already bound to this event; without it the new
  // script replaces the old.
  const std::string script = (add ? "+" : "") + binding_script(name, {});
  interp_->call({"bind", path_, event, script});
}

// Fields arrive in args in the order given: with "%x" and "%y" and the pointer at 12, 40, args[0]
// is "12" and args[1] is "40".
void Widget::bind(std::string_view event, std::function<void(CommandArgs)> fn,
                  std::initializer_list<std::string_view> fields, bool add) const {
  const std::string name = interp_->add_command(
      [fn = std::move(fn)](CommandArgs args) {
        fn(args);
        return Obj();
      },
      path_);
  const std::string script = (add ? "+" : "") + binding_script(name, fields);
  interp_->call({"bind", path_, event, script});
}

void Widget::bind_final(std::string_view event, std::function<void(CommandArgs)> fn,
                        std::initializer_list<std::string_view> fields) const {
  const std::string name = interp_->add_command(
      [fn = std::move(fn)](CommandArgs args) {
        fn(args);
        return Obj();
      },
      path_);
  // The break ends Tk's walk through the binding tags, so later ones, by default the class,
  // toplevel and "all", do not see the event. The newline makes it a separate command, run after
  // the callback.
  const std::string script = binding_script(name, fields) + "\nbreak";
  interp_->call({"bind", path_, event, script});
}

std::string Widget::command(std::function<void()> fn) const {
  return interp_->add_callback(std::move(fn), path_);
}

Obj Widget::winfo(std::string_view what) const { return interp_->call({"winfo", what, path_}); }

// Tk answers 0 for a missing path, so this works after destruction, where cget() would throw.
bool Widget::exists() const { return winfo("exists").to_bool(); }

void Widget::focus() const { interp_->call({"focus", path_}); }

void Widget::focus_force() const { interp_->call({"focus", "-force", path_}); }

void Widget::grab_set() const { interp_->call({"grab", "set", path_}); }

void Widget::grab_release() const { interp_->call({"grab", "release", path_}); }

void Widget::destroy() const {
  // Tk goes first because Destroy bindings, children's included, may still call commands that the
  // next line deletes.
  interp_->call({"destroy", path_});
  interp_->release_commands_of(path_);
}

Window Window::create(Interp& interp, std::string path, std::initializer_list<Obj> options) {
  interp.call(words_of({"toplevel", Obj(path)}, options));
  return Window(interp, std::move(path));
}

// The subcommand comes before the path here, unlike in widget calls. Without args, title and
// geometry return the current value; with one they set it.
Obj Window::wm(std::string_view what, std::initializer_list<Obj> args) const {
  return interp().call(words_of({"wm", Obj(what), Obj(path())}, args));
}

void Window::title(std::string_view text) const { wm("title", {Obj(text)}); }

std::string Window::title() const { return wm("title").str(); }

void Window::geometry(std::string_view spec) const { wm("geometry", {Obj(spec)}); }

std::string Window::geometry() const { return wm("geometry").str(); }

// The handler's command is owned by this window's path, so destroy() releases it. Once
// WM_DELETE_WINDOW has a handler, Tk no longer closes the window itself; the handler has to.
void Window::protocol(std::string_view name, std::function<void()> fn) const {
  wm("protocol", {Obj(name), Obj(command(std::move(fn)))});
}

std::string Window::protocol(std::string_view name) const { return wm("protocol", {Obj(name)}).str(); }

void Window::iconbitmap(std::string_view bitmap) const { wm("iconbitmap", {Obj(bitmap)}); }

void Window::transient(const Widget& master) const { wm("transient", {Obj(master.path())}); }

void Window::resizable(bool width, bool height) const { wm("resizable", {Obj(width), Obj(height)}); }

}  // namespace tarnwick::tk
