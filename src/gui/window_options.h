// What the main window is given at construction: its message boxes, the delays of its
// connection supervision, the restart's exec step, the console and the engine's settings.
// The defaults are the program's own; tests shorten the delays and record the exec.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "engine/ib_app.h"
#include "gui/tk/dialogs.h"
#include "platform/restart_self.h"
#include "updater/auto_updater.h"

namespace tarnwick::gui {

struct WindowDelays {
  int initial_connection_check_ms = 5000;  // after the first connect call
  int failed_connect_overlay_ms = 1000;    // after a connect call that raised
  int reconnect_check_ms = 2000;           // after each reconnect attempt
  int reconnect_retry_ms = 3000;           // after a failed check or attempt
  int restart_ms = 500;                    // from a saved port to the restart
  int cancel_orders_wait_ms = 1000;        // between cancelling all orders and disconnecting
  int message_loop_give_up_ms = 5000;      // at close, the wait for the message loops to end
  int window_frame_ms = 250;               // the engine's window work: at most one frame in this
};

struct TarnwickGUIOptions {
  // Answers the window's message boxes; null: Tk's own.
  std::unique_ptr<tk::Dialogs> dialogs;
  WindowDelays delays;
  // Replaces the process on a restart; empty: the system's exec.
  platform::ExecStep exec;
  // Where the window's and the engine's console lines go; null: standard output.
  std::ostream* console = nullptr;
  // The engine's settings (strategy file, connect give-up time); its console is the one above.
  engine::IBAppOptions engine;
  // The update checker's settings (manifest address, CA file, clock, browser); its
  // console is the window's.
  updater::AutoUpdaterOptions updater;
  // For tests: called with the index at the start of every panel build; what it throws plays
  // a panel that cannot be built.
  std::function<void(int pos_index)> panel_fault;
};

}  // namespace tarnwick::gui
