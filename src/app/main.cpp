// The program's entry: the session log first, then the main window and its main loop.
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "app/session_log.h"
#include "gui/start_refusal.h"
#include "gui/tarnwick_gui.h"
#include "gui/tk/dialogs.h"
#include "gui/tk/errors.h"
#include "gui/tk/interp.h"
#include "gui/tk/process.h"
#include "platform/restart_self.h"
#include "platform/start_failure.h"
#include "updater/https_get.h"

namespace {

// A start that fails before the main window exists: started from a menu or the Explorer there
// is no console to read the report on, so a message box shows it too, where a display takes one.
void show_start_failure_box(const std::string& report) {
#if defined(_WIN32)
  tarnwick::platform::show_start_failure(report);
#else
  try {
    tarnwick::tk::Interp interp;
    interp.call({"wm", "withdraw", "."});
    tarnwick::tk::TkDialogs(interp).show_error("Tarnwick cannot start", report);
  } catch (const std::exception&) {
    // No display, or no toolkit: the console line is all there is.
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const char* step = "loading the toolkit";
  bool window_made = false;
  try {
    tarnwick::platform::remember_arguments(argc, argv);  // for the restart after a port change
    tarnwick::tk::initialize_process(argc > 0 ? argv[0] : nullptr);
    step = "setting up the session log";
    tarnwick::app::setup_logging();
    tarnwick::updater::initialize_network();  // before any thread makes a request
    step = "creating the main window";
    tarnwick::gui::TarnwickGUIOptions options;
    options.engine.console_behind = true;  // no fill waits for the session log's pipe
    tarnwick::gui::TarnwickGUI app(std::move(options));
    window_made = true;
    tarnwick::app::session_started();  // only now may the oldest session's log go
    step = "running the main window";
    app.run();
    status = app.exit_status();
  } catch (const tarnwick::gui::StartRefused& refused) {
    // The window has told the user why in its own box already.
    const std::string report = "Fatal error while " + std::string(step) + ": " + refused.what() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    tarnwick::app::mark_start_failed();
    return 1;
  } catch (...) {
    // Start-up has no other handler: report the error and end the process.
    const std::exception_ptr error = std::current_exception();
    const std::string report =
        "Fatal error while " + std::string(step) + ": " + tarnwick::tk::describe_exception(error) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    if (!window_made) tarnwick::app::mark_start_failed();  // its log is not a session's
    // The box says it in the user's words: no type names, no list of folders.
    if (!window_made)
      show_start_failure_box("Tarnwick could not start (" + std::string(step) + ").\n\n" +
                             tarnwick::tk::describe_for_user(error));
    return 1;
  }
  // The window is gone: let Tcl release what it keeps for the process (fonts among them).
  tarnwick::tk::finalize_process();
  return status;
}
