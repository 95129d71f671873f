// Connection supervision: the first connect, its check, the disconnect alarm, the
// reconnection overlay with its reconnect loop, and the price resubscription once the
// broker is back.
#include <memory>
#include <set>
#include <string>

#include "base/position_key.h"
#include "gui/reconnect_loop.h"
#include "gui/reconnection_overlay.h"
#include "gui/tarnwick_gui.h"
#include "platform/alert_sound.h"

namespace tarnwick::gui {
namespace {

// Opens the broker link and, when the first connect fails or yields no session, keeps retrying
// behind an overlay. Failures go to show_reconnection_dialog_safe, which moves the request to the
// GUI thread's idle queue; show_reconnection_dialog then builds the overlay and hands its widgets
// to ReconnectLoop. The loop acts on the window through ReconnectServices, which ties it to one
// overlay by serial number. The shared reconnection_overlay is set before the build and reset
// after a removal or a failed build; while it is set, further requests are dropped.
constexpr const char* kHost = "127.0.0.1";
constexpr int kClientId = 0;

}  // namespace

class TarnwickGUI::ReconnectServices final : public ReconnectWindow {
 public:
  ReconnectServices(TarnwickGUI& gui, long overlay_serial) : gui_(gui), overlay_serial_(overlay_serial) {}

  bool overlay_up() const override {
    // The serial tells apart overlays that follow each other: if overlay 3 is removed and 4 goes
    // up, the loop started for 3 gets false here although an overlay is set again.
    return gui_.reconnection_overlay && gui_.overlay_serial_ == overlay_serial_;
  }
  bool is_closing() const override { return gui_.is_closing(); }
  bool client_connected() const override { return gui_.ib_app->isConnected(); }
  bool session_up() const override { return gui_.ib_app->connected(); }
  void drop_connection() override { gui_.ib_app->disconnect(); }
  void connect_to_broker() override {
    gui_.ib_app->connect(kHost, gui_.port, kClientId);
    gui_.message_loops_.start(*gui_.ib_app);
  }
  void schedule(int delay_ms, std::function<void()> step) override {
    gui_.scheduled_tasks.push_back(gui_.interp_->after(delay_ms, std::move(step)));
  }
  int check_delay_ms() const override { return gui_.delays_.reconnect_check_ms; }
  int retry_delay_ms() const override { return gui_.delays_.reconnect_retry_ms; }
  bool remove_overlay() override {
    try {
      ReconnectionOverlay::remove(*gui_.interp_);
    } catch (const std::exception& e) {
      report(std::string("❌ Error while removing the reconnection overlay after reconnection: ") + e.what());
      return false;
    }
    // Reached only when the removal did not throw. After a failure the overlay still counts as up,
    // so overlay_up() stays true for this loop and no second overlay is opened.
    gui_.reconnection_overlay.reset();
    return true;
  }
  void update_status(const std::string& message) override { gui_.update_status(message); }
  bool connected_before() const override { return gui_.ib_app->connections_begun() > 1; }
  void resubscribe_to_symbols() override { gui_.resubscribe_to_symbols(); }
  void report(const std::string& line) override { gui_.say(line); }

 private:
  TarnwickGUI& gui_;
  const long overlay_serial_;
};

void TarnwickGUI::connect_to_ib() {
  try {
    ib_app->connect(kHost, port, kClientId);
    message_loops_.start(*ib_app);
    // A connect that returns is not yet taken as a session, so the session is looked for after a
    // delay. If connect throws, the handler schedules the overlay instead.
    safe_schedule(delays_.initial_connection_check_ms, [this] { check_initial_connection(); });
  } catch (const std::exception& e) {
    say("❌ CONNECTION TO IB FAILED: " + std::string(kHost) + ":" + std::to_string(port) + ": " + e.what());
    update_status(std::string("Connection failed: ") + e.what());
    safe_schedule(delays_.failed_connect_overlay_ms, [this] { show_reconnection_dialog_safe(); });
  }
}

void TarnwickGUI::check_initial_connection() {
  if (closing_) return;
  if (!ib_app || !ib_app->connected()) show_reconnection_dialog_safe();
}

void TarnwickGUI::show_reconnection_dialog_safe() {
  if (closing_) return;
  if (interp_->is_gui_thread()) {
    interp_->after_idle([this] { show_reconnection_dialog(); });
  } else {
    // The idle queue belongs to the GUI thread: the request travels there first.
    interp_->post([this] { interp_->after_idle([this] { show_reconnection_dialog(); }); });
  }
}

void TarnwickGUI::play_disconnect_sound() {
  const auto ring_bell = [this] { interp_->call({"bell", "-displayof", root().path()}); };
  if (platform::has_system_alert_sound()) {
    const platform::Status played = platform::play_alert_sound();
    if (played) {
      say("Played Windows system sound for disconnection");
      return;
    }
    try {
      ring_bell();
      say("Windows sound failed, used Tk bell instead: " + played.error());
    } catch (const std::exception&) {
      say("Could not play disconnect sound: " + played.error());
    }
    return;
  }
  try {
    // Written before the Tk bell is tried, so it goes out even if ring_bell throws.
    say("\a");
    ring_bell();
    say("Played system bell for disconnection");
  } catch (const std::exception& e) {
    say(std::string("Could not play disconnect sound: ") + e.what());
  }
}

void TarnwickGUI::show_reconnection_dialog() {
  // Tested again here because requests wait in the idle queue: of two queued together, the first
  // sets the overlay and the second returns, and the window may have begun closing meanwhile.
  if (reconnection_overlay || closing_) return;
  if (drawing_depth_ > 0) {
    // Reached from a status text's drawing flush: the operation that drew it finishes first.
    interp_->after(0, [this] { show_reconnection_dialog(); });
    return;
  }
  play_disconnect_sound();
  // Marked up before building, so that a request that reaches the idle queue while the
  // overlay is built (it flushes idle work) finds it up.
  reconnection_overlay = tk::Widget(*interp_, ReconnectionOverlay::kPath);
  // Must precede attempt_reconnection, which copies the serial into the new loop's services; loops
  // of earlier overlays stop matching from here on.
  ++overlay_serial_;
  try {
    ReconnectionOverlay::remove(*interp_);  // what an earlier failure may have left hidden
    const ReconnectionOverlay overlay = ReconnectionOverlay::build(
        root(), port, [this](const ReconnectionOverlay& shown) {
          on_change_port(shown.status_label, shown.progress, shown.port_var);
        });
    attempt_reconnection(overlay.status_label, overlay.progress);
  } catch (const std::exception& e) {
    // The overlay and its loop come and go together: without the loop, no overlay. The
    // broker is still away, so the whole of it is tried again a little later.
    say(std::string("❌ Could not show the reconnection overlay: ") + e.what());
    try {
      ReconnectionOverlay::remove(*interp_);
    } catch (const std::exception& e) {
      say(std::string("❌ Could not remove the reconnection overlay: ") + e.what());
    }
    // Done even when the removal above failed; otherwise the scheduled retry would return at its
    // first test and no overlay would ever appear.
    reconnection_overlay.reset();
    safe_schedule(delays_.reconnect_retry_ms, [this] { show_reconnection_dialog_safe(); });
  }
}

void TarnwickGUI::attempt_reconnection(const tk::Widget& status_label, const tk::Widget& progress) {
  ReconnectLoop::start(std::make_shared<ReconnectServices>(*this, overlay_serial_), status_label, progress);
}

void TarnwickGUI::resubscribe_to_symbols() {
  std::set<std::string> symbols;
  for (const int index : panels_.indexes()) {
    if (index >= 0 && static_cast<std::size_t>(index) < positions_.size()) {
      symbols.insert(positions_[static_cast<std::size_t>(index)].symbol);
    }
  }
  // Adds strategies whose symbol has no panel. The set keeps one entry per symbol, so two panels
  // and a strategy on the same symbol give one subscription and count as 1.
  for (const auto& strategy : ib_app->strategy_snapshots()) symbols.insert(base::symbol_of_key(strategy.key));
  if (symbols.empty()) return;
  const std::string count = std::to_string(symbols.size());
  say("Resubscribing to " + count + " symbols after reconnection...");
  ib_app->reset_price_subscriptions();
  for (const std::string& symbol : symbols) {
    ib_app->subscribe_to_symbol(symbol);
    say("Resubscribed to live price updates for " + symbol);
  }
  // The first connection can also end here: a count of 1 reads "Connected", 2 or more
  // "Reconnected".
  update_status(std::string(ib_app->connections_begun() > 1 ? "Reconnected" : "Connected") + " to IB. Monitoring " +
                count + " symbols.");
}

}  // namespace tarnwick::gui
