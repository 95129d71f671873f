// The Tcl interpreter with Tk and its main window ".", used from the thread that made
// it (the GUI thread). Every call hands its words to Tcl as separate values, so no
// text from the broker, a file or the user is ever parsed as Tcl.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gui/tk/obj.h"
#include "gui/tk/poster.h"
#include "gui/tk/timer_id.h"

struct Tcl_Interp;

namespace tarnwick::tk {

// The arguments of a C++ command, after the command's own name.
using CommandArgs = std::span<const Obj>;
// A C++ command: its result becomes the Tcl result; an exception becomes a Tcl error
// with "Kind: text" as its message.
using Command = std::function<Obj(CommandArgs)>;

class Interp {
 public:
  // Creates the interpreter and the main window on $DISPLAY (mapped by the main loop
  // or an update). Throws WindowCreationError with Tk's message when there is no
  // display.
  Interp();
  ~Interp();  // destroys the window if it still exists, then the interpreter
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const;

  // Runs one command whose words are the given values; throws TclError on failure.
  Obj call(std::initializer_list<Obj> words);
  Obj call(std::span<const Obj> words);
  // Runs a script written into the program's source; never for text that came from
  // outside (build such calls word by word with call()).
  template <std::size_t N>
  Obj eval(const char (&script)[N]) {
    return eval_constant(std::string_view(script, N - 1));
  }

  // Registers a C++ command under a fresh name and returns the name. A command with
  // an owner widget path is deleted when release_commands_of() is called for that
  // path or one of its ancestors (Widget::destroy does); every command goes when the
  // interpreter goes. A command may delete itself while it runs.
  std::string add_command(Command fn, std::string_view owner = {});
  std::string add_callback(std::function<void()> fn, std::string_view owner = {});
  void add_command(const std::string& name, Command fn);
  void delete_command(const std::string& name);
  void release_commands_of(std::string_view widget_path);

  // One-shot main-loop timer; fires once after `delay_ms` (0 and below: at the next
  // timer pass), in arming order for equal deadlines. Once the window is gone nothing
  // is armed: the id is valid but names no pending timer.
  TimerId after(int delay_ms, std::function<void()> fn);
  // Runs once when the loop is next idle ("after idle").
  TimerId after_idle(std::function<void()> fn);
  // True when the timer or idle call was still pending and is now cancelled.
  bool cancel(TimerId id);
  std::size_t pending_timers() const;

  // The cross-thread queue to this interpreter's thread.
  Poster poster() const;
  bool post(std::function<void()> task) const { return poster().post(std::move(task)); }
  // Whether the calling thread is the one that made the interpreter; any thread.
  bool is_gui_thread() const;

  // Runs the event loop until stop_main_loop() is called from a callback or the main
  // window is destroyed. Call only on the GUI thread.
  void run_main_loop();
  void stop_main_loop();
  // Handles one event, waiting for one when `wait`; false when nothing was handled.
  bool do_one_event(bool wait = true);
  // "update" and "update idletasks".
  void update();
  void update_idletasks();
  // Runs the idle calls that are due (pending geometry and redraws) as "update idletasks" does,
  // but without waiting for the X server to have drawn it all: the drawing goes out when the loop
  // next waits for events.
  void draw_pending();
  // "tkwait window": a nested event loop until the window is destroyed.
  void wait_window(const std::string& path);

  // Destroys ".": pending timers and idle calls are dropped, posted tasks are dropped.
  void destroy_window();
  bool window_exists() const;

 private:
  Obj eval_constant(std::string_view script);
  void install_background_error_handler();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::tk
