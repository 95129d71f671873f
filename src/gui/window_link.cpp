/*
 * Forwards the engine's calls while window_ is set; after detach() it drops them or answers as for
 * a closing window. Any-thread calls keep the mutex for the whole call into the window, whereas
 * GUI-thread calls take the pointer from window() and go on with the mutex released. show() visits
 * the event with an EventCall, which looks up panel keys in the engine's book at that moment.
 */
#include "gui/window_link.h"

#include <utility>
#include <variant>

#include "engine/ib_app.h"

namespace tarnwick::gui {

void WindowLink::detach() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

// The pointer is used after the lock is gone. That holds because detach() runs on the GUI thread,
// as the callers of this method do, and so cannot come in between.
WindowOperations* WindowLink::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

// The any-thread entries hold the mutex while they reach the window, so that detach() waits
// for a call under way.
void WindowLink::post_to_gui(std::function<void()> task) {
  // The mutex is not recursive: a window function called under it must not call the link again on
  // the same thread.
  std::lock_guard lock(mutex_);
  if (window_) window_->post_to_gui(std::move(task));
}

void WindowLink::post_window_work(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (window_) window_->post_window_work(std::move(task));
}

void WindowLink::run_held_window_work() {
  // The mutex is already released when the held works run, so a work may itself use the link.
  if (WindowOperations* w = window()) w->run_held_window_work();
}

bool WindowLink::is_gui_thread() const {
  std::lock_guard lock(mutex_);
  // Once detached the answer is false on every thread, the GUI thread included.
  return window_ && window_->is_gui_thread();
}

bool WindowLink::is_closing() const {
  std::lock_guard lock(mutex_);
  return !window_ || window_->is_closing();
}

void WindowLink::show_reconnection_dialog_safe() {
  std::lock_guard lock(mutex_);
  if (window_) window_->show_reconnection_dialog_safe();
}

namespace {

// One event as the window's call; a panel event on the panel that owns its key now.
class EventCall {
 public:
  // Keeps references only, so it must not outlive the one visit it is made for.
  EventCall(WindowOperations& window, const engine::IBApp& engine) : w_(window), engine_(engine) {}

  void operator()(const engine::window_event::Status& e) const { w_.update_status(e.text); }
  void operator()(const engine::window_event::Prices& e) const {
    w_.update_price_display(e.symbol, e.prices);
  }
  void operator()(const engine::window_event::PositionsListed& e) const {
    w_.populate_positions(e.positions);
  }
  void operator()(const engine::window_event::PositionAdded& e) const {
    w_.add_single_position(*e.position);
  }
  void operator()(const engine::window_event::PositionUpdated& e) const {
    // The event names its panel by key because indexes shift: if the panel stood at 2 and stands
    // at 1 now, the update goes to 1. A key without an owner gives no index, and the event is
    // dropped.
    if (const auto at = engine_.owner_index(e.key)) w_.update_single_position(*at, *e.position);
  }
  void operator()(const engine::window_event::PositionRemoved& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.remove_single_position(*at);
  }
  void operator()(const engine::window_event::Headers& e) const {
    w_.update_headers_for_symbol(e.symbol);
  }
  void operator()(const engine::window_event::OrderLogLine& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.update_order_log(*at, e.line);
  }
  void operator()(const engine::window_event::ConfigFromOrder& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.update_config_from_order(*at, e.order_id, e.order);
  }
  void operator()(const engine::window_event::Controls& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.update_position_controls(*at, e.paused);
  }
  void operator()(const engine::window_event::ControlsAfterCancellation& e) const {
    if (const auto at = engine_.owner_index(e.key))
      w_.update_position_controls_for_manual_cancellation(*at, e.cancelled_in_tws);
  }
  void operator()(const engine::window_event::StatusIndicator& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.update_position_status_indicator(*at);
  }
  void operator()(const engine::window_event::NewCycle& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.clear_order_status_display(*at);
  }
  void operator()(const engine::window_event::BulkButtons&) const { w_.update_control_buttons_state(); }
  void operator()(const engine::window_event::DestroyWindow&) const { w_.destroy_window(); }
  void operator()(const engine::window_event::ResubscribePrices&) const { w_.resubscribe_to_symbols(); }

 private:
  WindowOperations& w_;
  const engine::IBApp& engine_;
};

}  // namespace

void WindowLink::show(const engine::WindowEvent& event, const engine::IBApp& engine) {
  // The visit compiles only if EventCall accepts every alternative of the event, so a new kind of
  // event needs an overload there.
  if (auto* w = window()) std::visit(EventCall(*w, engine), event);
}

}  // namespace tarnwick::gui
