/*
 * Alternates two timed steps until the broker is back: an attempt drops the old connection and
 * opens a new one, and a later check either closes the overlay or leads to another attempt. Each
 * step arms its successor, so the chain goes on by itself. A step that finds its overlay gone or
 * the window closing arms nothing, and that ends the loop.
 */
#include "gui/reconnect_loop.h"

#include <exception>
#include <string>

#include "gui/tk/errors.h"

namespace tarnwick::gui {

void ReconnectLoop::start(std::shared_ptr<ReconnectWindow> window, const tk::Widget& status_label,
                          const tk::Widget& progress) {
  auto loop = std::make_shared<ReconnectLoop>(std::move(window), status_label, progress);
  loop->try_reconnect();
}

bool ReconnectLoop::ended() const { return !window_->overlay_up() || window_->is_closing(); }

void ReconnectLoop::arm(int delay_ms, void (ReconnectLoop::*step)()) {
  // The timer's closure owns the loop: once start() returns, nothing else here keeps it alive.
  // When a step arms nothing, the loop is freed after it, along with its hold on the window.
  window_->schedule(delay_ms, [self = shared_from_this(), step] { ((*self).*step)(); });
}

void ReconnectLoop::set_status(const char* text) { status_label_.configure({"-text", text}); }

void ReconnectLoop::try_reconnect() {
  if (ended()) return;
  try {
    if (window_->client_connected()) {
      close_overlay();
      return;
    }
    set_status("Connecting to IB...");
    try {
      window_->drop_connection();  // its connectionClosed finds the overlay up: no second one
    } catch (const std::exception&) {
    }
    window_->connect_to_broker();
    if (!window_->is_closing()) arm(window_->check_delay_ms(), &ReconnectLoop::check_connection);
  } catch (const std::exception&) {
    if (ended()) return;
    try {
      set_status("Retrying connection...");
    } catch (const std::exception&) {
    }
    // Stands outside the inner try, so a status line that cannot be written does not stop the
    // attempts.
    arm(window_->retry_delay_ms(), &ReconnectLoop::try_reconnect);
  }
}

void ReconnectLoop::check_connection() {
  if (ended()) return;
  try {
    if (window_->session_up() && window_->client_connected()) {
      close_overlay();
      return;
    }
    set_status("Retrying connection...");
  } catch (const std::exception& e) {
    window_->report(std::string("❌ Reconnection check failed: ") + e.what());
  }
  // A check that failed still leads to the next attempt: the loop runs while the overlay is up.
  if (!window_->is_closing()) arm(window_->retry_delay_ms(), &ReconnectLoop::try_reconnect);
}

void ReconnectLoop::close_overlay() {
  if (!window_->overlay_up()) return;
  const auto report = [this](const char* step, const std::exception& e) {
    window_->report(std::string("❌ Error while ") + step + " after reconnection: " + e.what());
  };
  try {
    progress_.call("stop");
  } catch (const std::exception& e) {
    report("stopping the progress bar", e);
  }
  // Comes before the status and the prices: while the overlay stays up, neither is touched, and
  // the next check comes back here if the connection still holds.
  if (!window_->remove_overlay()) {
    // Still covering the window: the loop goes on, and its next check tries again.
    if (!window_->is_closing()) arm(window_->retry_delay_ms(), &ReconnectLoop::check_connection);
    return;
  }
  try {
    window_->update_status(window_->connected_before() ? "Reconnected to IB" : "Connected to IB");
    window_->resubscribe_to_symbols();
  } catch (const std::exception& e) {
    report("resubscribing to prices", e);
  }
}

}  // namespace tarnwick::gui
