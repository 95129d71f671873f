// The reconnect loop that runs while the reconnection overlay is up: an attempt (connect
// and a new message loop), its check 2000 ms later, the next attempt 3000 ms after a
// failed check, without limit, until the broker is back; then it removes the overlay and
// resubscribes the prices. All of it runs on GUI-loop timers recorded in the window's
// scheduled tasks, so the shutdown cancels them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/tk/widget.h"

namespace tarnwick::gui {

// What the loop needs of the main window, for the one overlay it serves. Everything runs on
// the GUI thread.
class ReconnectWindow {
 public:
  virtual ~ReconnectWindow() = default;

  // The loop's overlay is still the one up (not removed, not replaced by a later one).
  virtual bool overlay_up() const = 0;
  virtual bool is_closing() const = 0;

  // The client's connection is open (EClient::isConnected).
  virtual bool client_connected() const = 0;
  // The session is up: the engine was told its next valid order id on this connection.
  virtual bool session_up() const = 0;
  // Drops the client's connection; a failure is the caller's to ignore.
  virtual void drop_connection() = 0;
  // Connects to the window's current port and starts that connection's message loop;
  // throws when either cannot be done.
  virtual void connect_to_broker() = 0;

  // Arms a one-shot timer recorded in the window's scheduled tasks.
  virtual void schedule(int delay_ms, std::function<void()> step) = 0;
  virtual int check_delay_ms() const = 0;
  virtual int retry_delay_ms() const = 0;

  // Takes the overlay off the window (destroyed, or at least hidden). False, with the
  // failure written to the console, when it still covers the window.
  virtual bool remove_overlay() = 0;
  virtual void update_status(const std::string& message) = 0;
  // Whether a connection came up before this one (else this is the run's first).
  virtual bool connected_before() const = 0;
  virtual void resubscribe_to_symbols() = 0;
  virtual void report(const std::string& line) = 0;
};

class ReconnectLoop : public std::enable_shared_from_this<ReconnectLoop> {
 public:
  // Starts the loop of the overlay now up, whose status line and progress bar it drives;
  // the first attempt runs before this returns.
  static void start(std::shared_ptr<ReconnectWindow> window, const tk::Widget& status_label,
                    const tk::Widget& progress);

  ReconnectLoop(std::shared_ptr<ReconnectWindow> window, tk::Widget status_label, tk::Widget progress)
      : window_(std::move(window)), status_label_(std::move(status_label)), progress_(std::move(progress)) {}

  void try_reconnect();
  void check_connection();
  // Ends the loop: removes the overlay, says the broker is back and resubscribes prices.
  // A failure on the way is written to the console. An overlay that cannot be taken off
  // the window keeps the loop going, so the window is never left covered without one.
  void close_overlay();

 private:
  // The overlay this loop serves is gone (or another one is up), or the window closes.
  bool ended() const;
  void arm(int delay_ms, void (ReconnectLoop::*step)());
  void set_status(const char* text);

  std::shared_ptr<ReconnectWindow> window_;
  tk::Widget status_label_;
  tk::Widget progress_;
};

}  // namespace tarnwick::gui
