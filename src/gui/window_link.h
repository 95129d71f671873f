// The engine's way to the main window. The engine keeps a reference to its window for its
// whole life, and a broker message loop that outlives the window's wait for it at close
// still calls into the engine, which left in place goes on reaching for its window. This
// link stands between them: while attached it passes the queue and the questions on to the
// window and turns each event the engine shows into the window's call; once detached it drops
// what is posted and shown and reports the window as closing, so nothing reaches a window
// that is gone.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "broker/records.h"
#include "engine/records.h"
#include "engine/window_services.h"

namespace tarnwick::gui {

// The main window's operations that the link calls. Panels are addressed by their index in
// the window's list at the moment of the call. Everything except post_to_gui, is_gui_thread,
// is_closing and show_reconnection_dialog_safe runs on the GUI thread only.
class WindowOperations {
 public:
  virtual ~WindowOperations() = default;

  virtual void post_to_gui(std::function<void()> task) = 0;
  virtual void post_window_work(std::function<void()> task) = 0;
  virtual void run_held_window_work() = 0;
  virtual bool is_gui_thread() const = 0;
  virtual bool is_closing() const = 0;
  virtual void show_reconnection_dialog_safe() = 0;

  virtual void update_status(const std::string& message) = 0;
  virtual void update_price_display(const std::string& symbol, const engine::LivePrice& prices) = 0;
  virtual void update_order_log(int pos_index, const std::string& log_message) = 0;
  virtual void populate_positions(const std::vector<engine::PositionRecord>& positions) = 0;
  virtual void add_single_position(const engine::PositionRecord& position_data) = 0;
  // An index out of range writes "Warning: Cannot update position {i} - index out of range".
  virtual void update_single_position(int position_index,
                                      const engine::PositionRecord& updated_position_data) = 0;
  // A duplicate's removal leaves the owner's strategy alone; out of range writes
  // "Warning: Cannot remove position {i} - index out of range".
  virtual void remove_single_position(int position_index) = 0;
  virtual void update_headers_for_symbol(const std::string& symbol) = 0;
  virtual void update_config_from_order(int pos_index, engine::OrderId order_id,
                                        const engine::window_event::OrderFormValues& order) = 0;
  virtual void update_position_controls(int pos_index, bool paused) = 0;
  virtual void update_position_controls_for_manual_cancellation(int pos_index, bool cancelled_in_tws) = 0;
  virtual void update_position_status_indicator(int pos_index) = 0;
  virtual void update_control_buttons_state() = 0;
  virtual void clear_order_status_display(int pos_index) = 0;
  virtual void destroy_window() = 0;
  // Every followed symbol's price stream asked for again (the reconnection's resubscription).
  virtual void resubscribe_to_symbols() = 0;
};

class WindowLink final : public engine::WindowServices {
 public:
  explicit WindowLink(WindowOperations& window) : window_(&window) {}

  // Cuts the link for good. Call on the GUI thread while holding the engine's lock, so that
  // no message thread is reading the window's position data meanwhile.
  void detach();

  // Any thread.
  void post_to_gui(std::function<void()> task) override;
  void post_window_work(std::function<void()> task) override;
  void run_held_window_work() override;
  bool is_gui_thread() const override;
  bool is_closing() const override;
  void show_reconnection_dialog_safe() override;

  // GUI thread only: passed on while attached, dropped afterwards. A panel event reaches the
  // panel that owns its key in the engine's book now, or nothing.
  void show(const engine::WindowEvent& event, const engine::IBApp& engine) override;

 private:
  // The window for a GUI-thread call; null once detached.
  WindowOperations* window() const;

  // Written under the engine's lock and mutex_; read under either.
  mutable std::mutex mutex_;
  WindowOperations* window_;
};

}  // namespace tarnwick::gui
