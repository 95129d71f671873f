#include "gui/reconnect_loop.h"

#include <exception>
#include <string>

#include "gui/tarnwick_gui.h"
#include "gui/tk/errors.h"

namespace tarnwick::gui {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kClientId = 0;

}  // namespace

void ReconnectLoop::start(TarnwickGUI& gui, const tk::Widget& status_label,
                          const tk::Widget& progress) {
  auto loop = std::make_shared<ReconnectLoop>(gui, status_label, progress, gui.overlay_serial_);
  loop->try_reconnect();
}

bool ReconnectLoop::overlay_is_ours() const {
  return gui_.reconnection_overlay && gui_.overlay_serial_ == overlay_serial_;
}

bool ReconnectLoop::ended() const { return !overlay_is_ours() || gui_.is_closing(); }

void ReconnectLoop::arm(int delay_ms, void (ReconnectLoop::*step)()) {
  const tk::TimerId id =
      gui_.interp().after(delay_ms, [self = shared_from_this(), step] { ((*self).*step)(); });
  gui_.scheduled_tasks.push_back(id);
}

void ReconnectLoop::set_status(const char* text) { status_label_.configure({"-text", text}); }

void ReconnectLoop::try_reconnect() {
  if (ended()) return;
  engine::IBApp& app = *gui_.ib_app;
  try {
    if (app.isConnected()) {
      close_overlay();
      return;
    }
    set_status("Connecting to IB...");
    try {
      app.disconnect();  // its connectionClosed finds the overlay up: no second one
    } catch (const std::exception&) {
    }
    app.connect(kHost, gui_.port, kClientId);
    gui_.message_loops_.start(app);
    if (!gui_.is_closing()) arm(gui_.delays_.reconnect_check_ms, &ReconnectLoop::check_connection);
  } catch (const std::exception&) {
    if (ended()) return;
    try {
      set_status("Retrying connection...");
    } catch (const std::exception&) {
    }
    arm(gui_.delays_.reconnect_retry_ms, &ReconnectLoop::try_reconnect);
  }
}

void ReconnectLoop::check_connection() {
  if (ended()) return;
  try {
    engine::IBApp& app = *gui_.ib_app;
    if (app.connected() && app.isConnected()) {
      close_overlay();
      return;
    }
    set_status("Retrying connection...");
  } catch (const std::exception& e) {
    gui_.say(std::string("❌ Reconnection check failed: ") + e.what());
  }
  // A check that failed still leads to the next attempt: the loop runs while the overlay is up.
  if (!gui_.is_closing()) arm(gui_.delays_.reconnect_retry_ms, &ReconnectLoop::try_reconnect);
}

void ReconnectLoop::close_overlay() {
  if (!overlay_is_ours()) return;
  const auto report = [this](const char* step, const std::exception& e) {
    gui_.say(std::string("❌ Error while ") + step + " after reconnection: " + e.what());
  };
  try {
    progress_.call("stop");
  } catch (const std::exception& e) {
    report("stopping the progress bar", e);
  }
  // The overlay goes whatever failed before: the window must not stay covered without a loop.
  try {
    gui_.reconnection_overlay->destroy();
  } catch (const std::exception& e) {
    report("removing the reconnection overlay", e);
  }
  gui_.reconnection_overlay.reset();
  try {
    gui_.update_status("Reconnected to IB");
    gui_.resubscribe_to_symbols();
  } catch (const std::exception& e) {
    report("resubscribing to prices", e);
  }
}

}  // namespace tarnwick::gui
