// The engine's way to the main window. The engine keeps a reference to its window for its
// whole life, and a broker message loop that outlives the window's wait for it at close
// still calls into the engine, which left in place goes on reaching for its window. This
// link stands between them: while attached it passes every call on to the window; once
// detached it drops what is posted and reports the window as closing, so nothing reaches a
// window that is gone.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/window_services.h"

namespace tarnwick::gui {

class WindowLink final : public engine::WindowServices {
 public:
  explicit WindowLink(engine::WindowServices& window) : window_(&window) {}

  // Cuts the link for good. Call on the GUI thread while holding the engine's lock, so that
  // no message thread is reading the window's position data meanwhile.
  void detach();

  // Any thread.
  void post_to_gui(std::function<void()> task) override;
  bool is_gui_thread() const override;
  bool is_closing() const override;
  void show_reconnection_dialog_safe() override;

  // GUI thread only: passed on while attached, dropped afterwards.
  void update_status(const std::string& message) override;
  void update_price_display(const std::string& symbol, const engine::LivePrice& prices) override;
  void update_order_log(int pos_index, const std::string& log_message) override;
  void populate_positions(const std::vector<engine::PositionRecord>& positions) override;
  void add_single_position(const engine::PositionRecord& position_data) override;
  void update_single_position(int position_index,
                              const engine::PositionRecord& updated_position_data) override;
  void remove_single_position(int position_index) override;
  void update_headers_for_symbol(const std::string& symbol) override;
  void update_config_from_order(int pos_index, engine::OrderId order_id,
                                const broker::Order& order) override;
  void update_position_controls(int pos_index, bool paused) override;
  void update_position_controls_for_manual_cancellation(int pos_index) override;
  void update_position_status_indicator(int pos_index) override;
  void update_control_buttons_state() override;
  void clear_order_status_display(int pos_index) override;
  void destroy_window() override;

 private:
  // The window for a GUI-thread call; null once detached.
  engine::WindowServices* window() const;

  // Written under the engine's lock and mutex_; read under either.
  mutable std::mutex mutex_;
  engine::WindowServices* window_;
};

}  // namespace tarnwick::gui
