#include "gui/window_link.h"

#include <utility>

namespace tarnwick::gui {

void WindowLink::detach() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

engine::WindowServices* WindowLink::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

// The any-thread entries hold the mutex while they reach the window, so that detach() waits
// for a call under way.
void WindowLink::post_to_gui(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (window_) window_->post_to_gui(std::move(task));
}

bool WindowLink::is_gui_thread() const {
  std::lock_guard lock(mutex_);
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

void WindowLink::update_status(const std::string& message) {
  if (auto* w = window()) w->update_status(message);
}

void WindowLink::update_price_display(const std::string& symbol, const engine::LivePrice& prices) {
  if (auto* w = window()) w->update_price_display(symbol, prices);
}

void WindowLink::update_order_log(int pos_index, const std::string& log_message) {
  if (auto* w = window()) w->update_order_log(pos_index, log_message);
}

void WindowLink::populate_positions(const std::vector<engine::PositionRecord>& positions) {
  if (auto* w = window()) w->populate_positions(positions);
}

void WindowLink::add_single_position(const engine::PositionRecord& position_data) {
  if (auto* w = window()) w->add_single_position(position_data);
}

void WindowLink::update_single_position(int position_index,
                                        const engine::PositionRecord& updated_position_data) {
  if (auto* w = window()) w->update_single_position(position_index, updated_position_data);
}

void WindowLink::remove_single_position(int position_index) {
  if (auto* w = window()) w->remove_single_position(position_index);
}

void WindowLink::update_headers_for_symbol(const std::string& symbol) {
  if (auto* w = window()) w->update_headers_for_symbol(symbol);
}

void WindowLink::update_config_from_order(int pos_index, engine::OrderId order_id,
                                          const broker::Order& order) {
  if (auto* w = window()) w->update_config_from_order(pos_index, order_id, order);
}

void WindowLink::update_position_controls(int pos_index, bool paused) {
  if (auto* w = window()) w->update_position_controls(pos_index, paused);
}

void WindowLink::update_position_controls_for_manual_cancellation(int pos_index) {
  if (auto* w = window()) w->update_position_controls_for_manual_cancellation(pos_index);
}

void WindowLink::update_position_status_indicator(int pos_index) {
  if (auto* w = window()) w->update_position_status_indicator(pos_index);
}

void WindowLink::update_control_buttons_state() {
  if (auto* w = window()) w->update_control_buttons_state();
}

void WindowLink::clear_order_status_display(int pos_index) {
  if (auto* w = window()) w->clear_order_status_display(pos_index);
}

void WindowLink::destroy_window() {
  if (auto* w = window()) w->destroy_window();
}

}  // namespace tarnwick::gui
