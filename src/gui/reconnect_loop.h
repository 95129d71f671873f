// The reconnect loop that runs while the reconnection overlay is up: an attempt (connect
// and a new message loop), its check 2000 ms later, the next attempt 3000 ms after a
// failed check, without limit, until the broker is back; then it removes the overlay and
// resubscribes the prices. All of it runs on GUI-loop timers recorded in the window's
// scheduled tasks, so the shutdown cancels them.
#pragma once

#include <memory>

#include "gui/tk/widget.h"

namespace tarnwick::gui {

class TarnwickGUI;

class ReconnectLoop : public std::enable_shared_from_this<ReconnectLoop> {
 public:
  // Starts the loop of the overlay now up, whose status line and progress bar it drives;
  // the first attempt runs before this returns.
  static void start(TarnwickGUI& gui, const tk::Widget& status_label, const tk::Widget& progress);

  ReconnectLoop(TarnwickGUI& gui, tk::Widget status_label, tk::Widget progress, long overlay_serial)
      : gui_(gui),
        status_label_(std::move(status_label)),
        progress_(std::move(progress)),
        overlay_serial_(overlay_serial) {}

  void try_reconnect();
  void check_connection();
  // Ends the loop: removes the overlay, says the broker is back and resubscribes prices.
  // A failure on the way is written to the console; the overlay goes in any case.
  void close_overlay();

 private:
  // The overlay this loop serves is gone (or another one is up), or the window closes.
  bool ended() const;
  bool overlay_is_ours() const;
  void arm(int delay_ms, void (ReconnectLoop::*step)());
  void set_status(const char* text);

  TarnwickGUI& gui_;
  tk::Widget status_label_;
  tk::Widget progress_;
  long overlay_serial_;
};

}  // namespace tarnwick::gui
