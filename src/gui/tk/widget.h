// Handles on Tk widgets by path name. Every method is one Tk command whose words are
// passed as separate values.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "gui/tk/interp.h"
#include "gui/tk/obj.h"

namespace tarnwick::tk {

// A widget of the interpreter, named by its path (".", ".main.status", ...). A handle
// is a value: copying it does not copy the widget, and the widget lives until it is
// destroyed, whatever happens to handles on it.
class Widget {
 public:
  Widget(Interp& interp, std::string path) : interp_(&interp), path_(std::move(path)) {}

  // Runs `<type> <path> options...`, e.g. create(ip, "ttk::label", ".l", {"-text", t}).
  static Widget create(Interp& interp, std::string_view type, std::string path,
                       std::initializer_list<Obj> options = {});
  // A fresh child path of `parent` that no other widget of this layer has used.
  static std::string child_path(const Widget& parent, std::string_view stem = "w");

  Interp& interp() const { return *interp_; }
  const std::string& path() const { return path_; }

  // `<path> <method> args...`
  Obj call(std::string_view method, std::initializer_list<Obj> args = {}) const;
  void configure(std::initializer_list<Obj> option_value_pairs) const;
  Obj cget(std::string_view option) const;
  // Sets one option unless it holds that value already (compared as text): Tk lays a widget
  // out again and redraws it at every configure, changed or not.
  void configure_if_changed(std::string_view option, const Obj& value) const;

  // Geometry managers: `pack <path> options...`, and so on.
  void pack(std::initializer_list<Obj> options = {}) const;
  void grid(std::initializer_list<Obj> options = {}) const;
  void place(std::initializer_list<Obj> options = {}) const;

  // Binds `event` to a C++ function owned by this widget; `fields` are Tk's percent
  // fields ("%W", "%D", ...) whose values the function receives in that order.
  // `add` keeps the bindings already there ("+").
  void bind(std::string_view event, std::function<void()> fn, bool add = false) const;
  void bind(std::string_view event, std::function<void(CommandArgs)> fn,
            std::initializer_list<std::string_view> fields, bool add = false) const;
  // As bind(), then breaks off the event's later bindings (the widget's class, its
  // toplevel, "all"), so that Tk's own handling of the event does not run.
  void bind_final(std::string_view event, std::function<void(CommandArgs)> fn,
                  std::initializer_list<std::string_view> fields = {}) const;
  // A C++ command owned by this widget, for its -command option and the like.
  std::string command(std::function<void()> fn) const;

  // winfo <what> <path>, e.g. winfo("width"), winfo("exists").
  Obj winfo(std::string_view what) const;
  bool exists() const;

  void focus() const;                   // focus <path>
  void focus_force() const;             // focus -force <path>
  void grab_set() const;                // grab set <path>
  void grab_release() const;            // grab release <path>

  // Destroys the widget and its children and frees the C++ commands they owned.
  void destroy() const;

 private:
  Interp* interp_;
  std::string path_;
};

// A top-level window ("." or a toplevel) and its window-manager settings.
class Window : public Widget {
 public:
  using Widget::Widget;
  // `toplevel <path> options...`
  static Window create(Interp& interp, std::string path, std::initializer_list<Obj> options = {});

  // wm <what> <path> args...
  Obj wm(std::string_view what, std::initializer_list<Obj> args = {}) const;
  void title(std::string_view text) const;
  std::string title() const;
  void geometry(std::string_view spec) const;
  std::string geometry() const;
  // wm protocol <path> <name> <C++ command>: e.g. "WM_DELETE_WINDOW".
  void protocol(std::string_view name, std::function<void()> fn) const;
  // The command now bound to a protocol, empty when none; invoking it is what the
  // window manager's message does.
  std::string protocol(std::string_view name) const;
  void iconbitmap(std::string_view bitmap) const;
  void transient(const Widget& master) const;
  void resizable(bool width, bool height) const;
};

inline Window root_window(Interp& interp) { return Window(interp, "."); }

}  // namespace tarnwick::tk
