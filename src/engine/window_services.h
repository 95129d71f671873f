// What the trading engine needs of the main window: the ordered cross-thread queue, two
// questions and one way to hand the window its work, as values (WindowEvent). The positions the
// window lists and their key map are the engine's (IBApp's position book); the window changes
// them through the engine, one step each, and keeps copies of its own to draw from.
//
// Threads. show() runs on the GUI thread only; the engine queues the events of a step made on
// the broker's message thread through post_to_gui, in the order it made them, and shows those
// of a GUI-thread step after it has released its lock. The window may call any IBApp
// operation; it never holds the engine lock while it builds widgets or waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "broker/records.h"
#include "engine/records.h"

namespace tarnwick::engine {

class IBApp;

// The window's work. The records and orders an event carries are shared, never changed, so
// that an event stays small on its way through the queue. A panel event names its position by key; the window finds the panel of
// the key's owner (IBApp::owner_index) when it shows the event, never by an index taken
// earlier, so a removal or a rebuild in between cannot make it act on another panel; a key
// that no listed record owns by then gets nothing.
namespace window_event {

// Shows the message in the status bar.
struct Status {
  std::string text;
};
// The latest prices of a symbol. The engine coalesces ticks (PriceOutbox): a symbol's prices
// come at most once per turn of the GUI loop, and only for a symbol a listed position is on.
struct Prices {
  std::string symbol;
  LivePrice prices;
};
// Lists the records (IBApp::list_positions), rebuilds every panel, subscribes each record's
// symbol (IBApp::subscribe_to_symbol) and refreshes the bulk buttons.
struct PositionsListed {
  std::vector<PositionRecord> positions;
};
// Lists the record at the end (IBApp::list_position), builds its panel, subscribes its symbol
// and refreshes the bulk buttons.
struct PositionAdded {
  std::shared_ptr<const PositionRecord> position;
};
// Replaces the key owner's record and refreshes its panel.
struct PositionUpdated {
  PositionKey key;
  std::shared_ptr<const PositionRecord> position;
};
// The broker closed the position: the engine has released its strategy already (on the
// portfolio's word, IBApp::cleanup_orphaned_position_state with "Position closed in
// portfolio"). Removes the owner's record (IBApp::unlist_position) and its panel and moves the
// later panels down by one; a duplicate left as the key's first record becomes its owner,
// editable.
struct PositionRemoved {
  PositionKey key;
};
// Redraws the headers of the panels on a stock symbol.
struct Headers {
  std::string symbol;
};
// Appends a stamped line to the panel's order-log box.
struct OrderLogLine {
  PositionKey key;
  std::string line;
};
// What a panel's form shows of an order of its strategy: its size and its two prices (either
// may be the broker's unset value).
struct OrderFormValues {
  double total_quantity = 0.0;
  double stop = broker::UNSET_DOUBLE;   // the order's auxPrice
  double limit = broker::UNSET_DOUBLE;  // its lmtPrice
  static OrderFormValues of(const broker::Order& order) {
    return {order.totalQuantity, order.auxPrice, order.lmtPrice};
  }
};
// Fills the panel's form from an order of its strategy.
struct ConfigFromOrder {
  PositionKey key;
  OrderId order_id = 0;
  OrderFormValues order;
};
// Offers Resume (paused) or Pause.
struct Controls {
  PositionKey key;
  bool paused = false;
};
// Offers Resume after the strategy's orders were cancelled at the broker or not sent.
// `cancelled_in_tws`: the user cancelled them in the trading platform, which the order log
// says; otherwise the engine's own line told what happened.
struct ControlsAfterCancellation {
  PositionKey key;
  bool cancelled_in_tws = true;
};
// Redraws the panel's status indicator.
struct StatusIndicator {
  PositionKey key;
};
// Appends "--- New Trading Cycle ---" to the panel's order-log box.
struct NewCycle {
  PositionKey key;
};
// Refreshes Start All and Pause All.
struct BulkButtons {};
// Asks for the price stream of every symbol the window or a strategy follows again, as after a
// reconnection: the broker has lost its market data (error 1101) on a connection it kept.
struct ResubscribePrices {};
// Destroys the main window without the close confirmation or the shutdown steps; the main
// loop then ends and so does the program. The rest of the queue is dropped with it.
struct DestroyWindow {};

}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Status, window_event::Prices, window_event::PositionsListed,
                 window_event::PositionAdded, window_event::PositionUpdated,
                 window_event::PositionRemoved, window_event::Headers, window_event::OrderLogLine,
                 window_event::ConfigFromOrder, window_event::Controls,
                 window_event::ControlsAfterCancellation, window_event::StatusIndicator,
                 window_event::NewCycle, window_event::BulkButtons, window_event::DestroyWindow,
                 window_event::ResubscribePrices>;

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // --- the ordered cross-thread queue
  // Runs `task` once on the GUI thread at the next turn of its main loop (a 0 ms one-shot
  // timer); tasks run one at a time in the order they were posted, from whichever thread.
  // Callable from any thread; a task posted after the window is gone is dropped.
  virtual void post_to_gui(std::function<void()> task) = 0;
  virtual bool is_gui_thread() const = 0;
  // The engine's window work from other threads: posted as post_to_gui does, in order with
  // everything else so posted, but the window may hold it until its next frame begins.
  virtual void post_window_work(std::function<void()> task) { post_to_gui(std::move(task)); }
  // GUI thread: runs the window work held for the next frame now, so that a step made on the
  // GUI thread shows its own work after it.
  virtual void run_held_window_work() {}

  // --- window state readable from any thread
  virtual bool is_closing() const = 0;
  // Unless closing, puts up the blocking reconnection overlay and starts the reconnect loop,
  // from the GUI thread's idle queue. Callable from any thread.
  virtual void show_reconnection_dialog_safe() = 0;

  // --- GUI thread
  // Does what the event asks; a panel event goes to the panel of the key's owner in
  // `engine`'s book as it stands now.
  virtual void show(const WindowEvent& event, const IBApp& engine) = 0;
};

}  // namespace tarnwick::engine
