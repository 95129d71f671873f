// What the trading engine needs of the main window: the ordered cross-thread queue and the
// window operations the engine calls. The positions the window lists and their key map are the
// engine's (IBApp's position book); the window changes them through the engine, one step each,
// and keeps copies of its own to draw from.
//
// Threads. Every operation below except post_to_gui, is_gui_thread, is_closing and
// show_reconnection_dialog_safe runs on the GUI thread only; the engine posts the calls it
// makes from the broker's message thread with post_to_gui, in the order it makes them, and
// makes its GUI-thread calls after it has released its lock. The window may call any IBApp
// operation; it never holds the engine lock while it builds widgets or waits.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "broker/records.h"
#include "engine/records.h"

namespace tarnwick::engine {

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // --- the ordered cross-thread queue
  // Runs `task` once on the GUI thread at the next turn of its main loop (a 0 ms one-shot
  // timer); tasks run one at a time in the order they were posted, from whichever thread.
  // Callable from any thread; a task posted after the window is gone is dropped.
  virtual void post_to_gui(std::function<void()> task) = 0;
  virtual bool is_gui_thread() const = 0;

  // --- window state readable from any thread
  virtual bool is_closing() const = 0;
  // Unless closing, puts up the blocking reconnection overlay and starts the reconnect loop,
  // from the GUI thread's idle queue. Callable from any thread.
  virtual void show_reconnection_dialog_safe() = 0;

  // --- GUI thread operations
  virtual void update_status(const std::string& message) = 0;
  // The latest prices of a symbol. The engine coalesces ticks (PriceOutbox): a symbol's
  // prices come at most once per turn of the GUI loop, and only for a symbol a listed position is on.
  virtual void update_price_display(const std::string& symbol, const LivePrice& prices) = 0;
  virtual void update_order_log(int pos_index, const std::string& log_message) = 0;
  // Lists the records (IBApp::list_positions), rebuilds every panel, subscribes each
  // record's symbol (IBApp::subscribe_to_symbol) and refreshes the bulk buttons.
  virtual void populate_positions(const std::vector<PositionRecord>& positions) = 0;
  // Lists the record at the end (IBApp::list_position), builds its panel, subscribes its symbol and refreshes the bulk buttons.
  virtual void add_single_position(const PositionRecord& position_data) = 0;
  // Replaces the record at the index and refreshes its panel; an index out of range writes
  // "Warning: Cannot update position {i} - index out of range".
  virtual void update_single_position(int position_index,
                                      const PositionRecord& updated_position_data) = 0;
  // First releases the position's strategy (IBApp::cleanup_orphaned_position_state with
  // "Position closed in portfolio") when the record owns its key and the strategy exists (a
  // duplicate's removal leaves the owner's strategy alone), then removes the record
  // (IBApp::unlist_position) and its panel and moves the later panels down by one; a duplicate
  // left as the key's first record becomes its owner, editable; out of range writes
  // "Warning: Cannot remove position {i} - index out of range".
  virtual void remove_single_position(int position_index) = 0;
  virtual void update_headers_for_symbol(const std::string& symbol) = 0;
  virtual void update_config_from_order(int pos_index, OrderId order_id,
                                        const broker::Order& order) = 0;
  virtual void update_position_controls(int pos_index, bool paused) = 0;
  virtual void update_position_controls_for_manual_cancellation(int pos_index) = 0;
  virtual void update_position_status_indicator(int pos_index) = 0;
  virtual void update_control_buttons_state() = 0;
  // Appends "--- New Trading Cycle ---" to the panel's order log box.
  virtual void clear_order_status_display(int pos_index) = 0;
  // Destroys the main window without the close confirmation or the shutdown steps; the main
  // loop then ends and so does the program. The rest of the queue is dropped with it.
  virtual void destroy_window() = 0;
};

}  // namespace tarnwick::engine
