// The trading engine: at once the broker client and the receiver of its callbacks. It accepts
// only paper-trading accounts, mirrors the account's option and stock positions, keeps every
// armed position hedged with stop-limit orders on the underlying stock through its whole
// cycle, and after a restart finds its own orders at the broker again by their permanent ids.
//
// After every connection (start-up and each reconnection) it asks for the day's executions and
// completed orders beside the open orders and waits for all three lists (AwayReport), for at
// most IBAppOptions::away_report_limit, before it reconciles: each strategy then carries on
// from what became of its orders while the engine was away (reconciliation.h). Every order it
// places carries an order reference naming its strategy and leg (order_ref.h), so it knows its
// own orders even without their saved permanent ids.
//
// Parts. IBApp is the engine's face and owns its lock and the records its parts share (the
// strategy states, the open orders, the owed orders, the order logs, the strategy file, the
// position book); each job is a class of its own that gets references to the records and the
// other parts it needs: the window's dispatch (WindowDispatch), the broker session
// (BrokerSession), the prices (PriceFeed), the account's positions (AccountPositions), the
// hedge cycle (HedgeCycle), reconciliation and catch-up after a connection (Reconciliation),
// and the user's commands (StrategyControl). The callbacks and operations below hand their
// work to them.
//
// Threads and the engine lock
// - Broker callbacks run on the client's message thread; a fill places the next order from
//   there at once, whatever the GUI thread is doing. GUI-thread operations (arming, pause,
//   resume, cancel all, subscriptions, the portfolio hand-offs) run on the GUI thread.
// - One recursive lock, taken with lock_state(), guards all shared state: the strategy states,
//   the open orders, the request-id counter, positions, stock positions, live prices and
//   request ids, the order logs, the flags, the strategy state store and its file, and the
//   position book (the positions the window lists, in panel order, with their key map). Every public operation takes it for its whole run, so
//   each is one step with respect to every other; placing an order and recording its id is one
//   such step.
// - The maps and lists are private: the window and the tests read them through read_state(),
//   a view that holds the lock while it lives, or as copies of single records; tests change
//   them only through testing::StateAccess, under the lock.
// - Lock order: the engine lock before the client's send lock, never the reverse (the client
//   calls no callback while it holds its send lock).
// - Window events made on the message thread are posted to the GUI thread in order; those
//   made on the GUI thread are shown once the outermost lock_state() is released, so no widget
//   is touched while the lock is held. A panel event names its position by key, never by index.
// - Console and order-log lines of a step are made and written when the outermost lock_state()
//   is released, in their order, so none of them stands between a fill's report and the send
//   of the next order; those of the message loop's steps once the loop has delivered what it
//   read or a step of it has sent an order or a cancellation (or at an earlier release on
//   another thread), so that neither do those of the reports before the fill in the same read. The ticks the loop delivers take effect together, in
//   their order, before its next other callback and at the latest when the broker pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "broker/eclient.h"
#include "broker/ewrapper.h"
#include "broker/records.h"
#include "engine/account_positions.h"
#include "engine/away_report.h"
#include "engine/broker_requests.h"
#include "engine/broker_session.h"
#include "engine/console_behind.h"
#include "engine/deadline_timer.h"
#include "engine/duplicate_order_ids.h"
#include "engine/hedge_cycle.h"
#include "engine/hedge_orders.h"
#include "engine/order_ref.h"
#include "engine/ordered_map.h"
#include "engine/position_book.h"
#include "engine/price_feed.h"
#include "engine/price_outbox.h"
#include "engine/reconciliation.h"
#include "engine/records.h"
#include "engine/save_notices.h"
#include "engine/saved_order_memo.h"
#include "engine/strategy_config.h"
#include "engine/strategy_control.h"
#include "engine/strategy_decision.h"
#include "engine/window_dispatch.h"
#include "engine/window_services.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine {

namespace testing {
class StateAccess;
}

struct IBAppOptions {
  // The strategy-state file; none: the store's default file in the application-data directory.
  std::optional<std::string> strategy_file;
  // Where console lines go; null: standard output.
  std::ostream* console = nullptr;
  // Settings of the engine's own client (the connect give-up time).
  broker::EClient::Options client;
  // Where the engine's requests go; null: the engine's own client. For tests.
  BrokerRequests* requests = nullptr;
  // How long the engine waits after a connection for the end of the executions and the
  // completed orders (an end the broker may never send) before it goes on without them.
  std::chrono::milliseconds away_report_limit{5000};
  // Console lines reach `console` on a thread of their own (ConsoleBehind), in their order,
  // so that no fill waits for the console; off, they are written before the step returns.
  bool console_behind = false;
  // The strategy file is written on a thread of its own, so that no fill waits for the disk
  // (each save's result line then follows when the write ends); off, each save is written
  // before the step returns. Off only where a test reads the console line by line.
  bool strategy_file_behind = true;
};

class IBApp : public broker::EClient, public broker::EWrapper, public broker::FillAheadListener {
 public:
  // Keeps each strategy's hold and its reason in the strategy file as they change (with the
  // engine lock held): a hold survives a restart. HoldsKept does it when a step ends.
  void keep_holds_saved();
  // Holds the engine lock (recursive) for its lifetime; window calls the engine made on the
  // GUI thread meanwhile run when the outermost one is released.
  class StateLock {
   public:
    explicit StateLock(const IBApp& app);
    // Taken on the way to a fill's next order: a hold found on the lock (the window's last a
    // microsecond or two) is waited out for a moment rather than slept through.
    struct OnTheWayToAnOrder {};
    StateLock(const IBApp& app, OnTheWayToAnOrder);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    const IBApp& app_;
  };

  explicit IBApp(WindowServices& gui, IBAppOptions options = {});
  ~IBApp() override;  // finish_saving()
  IBApp(const IBApp&) = delete;
  IBApp& operator=(const IBApp&) = delete;

  [[nodiscard]] StateLock lock_state() const { return StateLock(*this); }

  // Every change saved so far reaches the strategy file (and its outcome the window) before
  // this returns; later saves are written at once. Called without the engine lock, before the
  // program restarts or ends.
  void finish_saving();

  // ---- broker callbacks (message thread)
  void nextValidId(OrderId orderId) override;
  void error(int reqId, int errorCode, const std::string& errorString) override;
  void connectionClosed() override;
  void messagesDelivered() override;
  void managedAccounts(const std::string& accountsList) override;
  void tickPrice(broker::TickerId reqId, broker::TickType tickType, double price,
                 const broker::TickAttrib& attrib) override;
  void position(const std::string& account, const broker::Contract& contract, double position,
                double avgCost) override;
  void updatePortfolio(const broker::Contract& contract, double position, double marketPrice,
                       double marketValue, double averageCost, double unrealizedPNL,
                       double realizedPNL, const std::string& accountName) override;
  void accountDownloadEnd(const std::string& accountName) override;
  void positionEnd() override;
  void openOrderEnd() override;
  void openOrder(OrderId orderId, const broker::Contract& contract, const broker::Order& order,
                 const broker::OrderState& orderState) override;
  void orderStatus(OrderId orderId, const std::string& status, double filled, double remaining,
                   double avgFillPrice, long long permId, int parentId, double lastFillPrice,
                   int clientId, const std::string& whyHeld, double mktCapPrice) override;
  void execDetails(int reqId, const broker::Contract& contract,
                   const broker::Execution& execution) override;
  // A fill the message loop read ahead of the reports before it: the order it calls for goes
  // out now, and the engine lock is held until the fill's status has been delivered, so that
  // nothing comes between the send and the fill's handling, which takes the send as its own.
  // An order report among `sizes_ahead` that changes a strategy's order's size (in TWS) would
  // change what the handling meets: then nothing is sent, and the handling decides.
  std::unique_ptr<broker::FillAheadListener::Hold> order_filled_ahead(
      OrderId order_id, double avg_fill_price,
      const std::vector<broker::OrderSizeAhead>& sizes_ahead = {}) override;
  void execDetailsEnd(int reqId) override;
  void completedOrder(const broker::Contract& contract, const broker::Order& order,
                      const broker::OrderState& orderState) override;
  void completedOrdersEnd() override;

  // ---- strategy control (GUI thread)
  // Creates the position's strategy state and places its first entry order. Refuses when the
  // position's current strategy still holds orders at the broker, and when the settings do
  // not give both orders (checked before anything is stored).
  PlacementOutcome initialize_position_trading(int pos_index, const StrategySettings& config);
  // Gives a paused strategy new settings, for a resume after they were fixed; refused
  // (kRefused) for a running one and (kUnusableSettings) when they do not give both orders.
  PlacementOutcome replace_strategy_config(int pos_index, const StrategySettings& config);
  void pause_position(int pos_index);
  // Unpauses and places a new entry, or a new stop-loss when the entry has filled.
  PlacementOutcome resume_position(int pos_index);
  // Cancels every open order of the program's strategies (the user's own are left alone)
  // and stops the strategies until the user starts them (StrategyControl::cancel_all).
  void cancel_all_orders();
  // What the broker answered to cancel_all_orders so far, on the console.
  void report_cancel_all();
  // What a close would leave: whether an order of a strategy (or an earlier run's order of the
  // program's own, known by its reference) may still work at the broker, the shares whose
  // stop-loss Cancel Orders would cancel ("200 AAPL"), and the shares the strategies hold
  // without a stop-loss already, a stock each. Read once, when the close dialog opens.
  struct CloseOutlook {
    bool orders_working = false;
    std::vector<std::string> shares_left_bare;
    std::vector<std::string> shares_held_bare;
  };
  CloseOutlook close_outlook() const;
  // Starts the price stream of a stock symbol (replacing and cancelling its earlier one).
  void subscribe_to_symbol(const std::string& symbol);
  // Stops a symbol's price stream and forgets its prices once no record of the window's list
  // and no strategy state is on that symbol, so that positions coming and going all day do
  // not pile up market-data lines.
  void release_symbol_if_unfollowed(const std::string& symbol);
  // Empties the request ids and live prices before the window resubscribes after a
  // reconnection; streams already opened on the current connection are stopped.
  void reset_price_subscriptions();
  // Releases everything held for a position that is gone; returns the cancellations sent.
  int cleanup_orphaned_position_state(const PositionKey& position_key,
                                      const std::string& reason = "Position removed");
  PositionStatus get_position_status(const PositionKey& position_key) const;

  // ---- portfolio hand-offs, run on the GUI thread by the tasks updatePortfolio posts
  void _process_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info);
  void _process_stock_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info);

  // ---- the position book: what the window lists, in panel order (GUI thread). Each change is
  // one step under the engine lock, the key map changed with the list, so a callback on the
  // broker's thread never sees the one without the other. It changes under the book's own lock
  // too, which alone keeps owner_index's lookup whole.
  void list_positions(std::vector<PositionRecord> records);
  // Appends the record; returns its panel index.
  int list_position(PositionRecord record);
  // Replaces the record at the index; false when out of range.
  bool relist_position(int pos_index, PositionRecord record);
  // Removes the record at the index and moves the later ones down; the record, or none.
  std::optional<PositionRecord> unlist_position(int pos_index);
  // Copies of the book, for a reader outside the lock.
  std::vector<PositionRecord> listed_positions() const;
  PositionKeyIndex listed_keys() const;
  // The panel index that owns the key (its first record), or none. The window asks it for every
  // panel event, under the book's lock alone: never waited for by the broker's thread, never
  // making it wait.
  std::optional<int> owner_index(const PositionKey& position_key) const;
  // Whether the record at the index owns its key (a duplicate's controls act on nothing).
  bool owns_listed(int pos_index) const;

  // ---- small services
  OrderId nextId();
  std::optional<PositionKey> get_position_key_from_index(int pos_index) const;
  std::optional<PositionKey> find_position_for_order(OrderId order_id) const;
  // Saves the order's permanent id and settings in the strategy's `leg` record unless the
  // record already holds them; with `shares_can_wait`, a change of the strategy's shares alone
  // does not rewrite a record saved for this order already. Returns whether it saved: the
  // save's outcome then tells the order log whether the record is saved (SaveNotices).
  bool keep_order_saved(const PositionKey& position_key, const PositionRecord& record,
                        const PositionState& state, OrderLeg leg, long long perm_id,
                        bool shares_can_wait = false);
  // The broker reported a strategy's order at another size than the ledger knew: changed in
  // TWS. Said, and a stop-loss that now sells beyond the strategy's shares is warned of.
  void tell_size_changed(const PositionKey& position_key, const PositionState& state, const LedgerOrder& order,
                         long long size_before);
  // Tells the window what a save's outcome means for the trader (SaveNotices); from any
  // thread, taking the engine lock.
  void note_save(const store::WriteOutcome& outcome);
  std::optional<int> find_position_by_exact_match(const std::string& symbol,
                                                  const std::string& option_type,
                                                  double strike_price,
                                                  const std::string& expiry) const;
  void log_to_position(const PositionKey& position_key, const std::string& message);
  // A line of a broker report whose text is made once the step's orders are out
  // (WindowDispatch::log_line_made_later).
  void log_to_position_later(const PositionKey& position_key, std::function<std::string()> make);
  void log_message(const std::string& message) const;

  // ---- state, read by the window and the tests
  bool connected() const { return session_.connected(); }
  // How many connections have begun in this run (the broker gave its next valid id); taken
  // under the engine lock.
  long connections_begun() const;
  // Writes a line of the window's to the engine's console, in its place among the engine's own
  // lines (under the engine lock); a console kept behind the message thread takes it without
  // waking its writer, which passes it on with the engine's next lines or within 50 ms.
  void write_console_line(std::string_view line) const;

  // A read-only look at the engine's lists and maps that holds the engine lock (recursive) for
  // its whole life, like lock_state(): whatever it hands out is valid, and safe to read, only
  // while the view lives. For a caller that reads many things in one step (the window's
  // rebuild, a test's checks); a single record is better read with the accessors below.
  class StateView {
   public:
    explicit StateView(const IBApp& app) : lock_(app), app_(app) {}
    StateView(const StateView&) = delete;
    StateView& operator=(const StateView&) = delete;

    const std::vector<PositionRecord>& positions() const { return app_.account_.list(); }
    // The engine's list once a position snapshot has ended (the same list as positions()).
    const std::vector<PositionRecord>* sorted_positions() const {
      return app_.account_.sorted() ? &app_.account_.list() : nullptr;
    }
    const std::map<std::string, StockPositionRecord>& stock_positions() const {
      return app_.account_.stock_positions();
    }
    const std::map<std::string, LivePrice>& live_prices() const { return app_.prices_.live_prices(); }
    const OrderedMap<std::string, broker::TickerId>& symbol_reqids() const {
      return app_.prices_.symbol_reqids();
    }
    const OrderedMap<OrderId, OrderInfo>& active_orders() const { return app_.active_orders_; }
    const OrderedMap<PositionKey, PositionState>& position_states() const {
      return app_.position_states_;
    }
    const std::map<PositionKey, std::vector<OrderLogLine>>& order_logs() const {
      return app_.order_logs_;
    }
    const store::StrategyPersistence& persistence() const { return app_.persistence_; }

   private:
    StateLock lock_;
    const IBApp& app_;
  };
  [[nodiscard]] StateView read_state() const { return StateView(*this); }

  // A strategy as the window shows it: its state, the broker's last status of each order it
  // holds (none when the engine has no report of that order), and whether each may still work
  // at the broker (the engine's one rule: its ledger's word, reported yet or not).
  struct StrategySnapshot {
    PositionKey key;
    PositionState state;
    std::optional<std::string> entry_status;
    std::optional<std::string> exit_status;
    bool entry_may_work = false;
    bool exit_may_work = false;
  };
  // Copies of every strategy, in the order they were made; of one strategy, or none.
  std::vector<StrategySnapshot> strategy_snapshots() const;
  std::optional<StrategySnapshot> strategy_snapshot(const PositionKey& position_key) const;

  // Single records and small questions; each takes the engine lock for its read and hands back
  // a copy.
  std::optional<PositionState> position_state(const PositionKey& position_key) const;
  // The ids of the strategy's two orders, without a copy of the rest of its state.
  struct StrategyOrderIds {
    std::optional<OrderId> entry, exit;
  };
  std::optional<StrategyOrderIds> strategy_order_ids(const PositionKey& position_key) const;
  bool has_position_state(const PositionKey& position_key) const;
  std::size_t position_state_count() const;
  bool has_active_order(OrderId order_id) const;
  std::vector<OrderLogLine> order_log(const PositionKey& position_key) const;
  // Orders of an earlier run that the broker still works for the position and no strategy
  // holds (their record lost with an unreadable strategy file, say).
  std::vector<OrderId> earlier_run_orders(const PositionKey& position_key) const;
  // Of those, the stop-losses (which protect that run's shares).
  std::vector<OrderId> earlier_run_stop_losses(const PositionKey& position_key) const;
  std::optional<StockPositionRecord> stock_position(const std::string& symbol) const;
  std::optional<store::SavedStrategy> saved_strategy(const std::string& symbol,
                                                     const std::string& option_type,
                                                     double strike_price,
                                                     const std::string& expiry) const;
  bool has_saved_active_strategy(const std::string& symbol, const std::string& option_type,
                                 double strike_price, const std::string& expiry) const;

  // Flags and counters; read them under lock_state() where they must agree with other state.
  std::optional<OrderId> order_id_counter() const { return session_.order_id_counter(); }
  const std::optional<std::vector<std::string>>& accounts() const { return session_.accounts(); }
  const std::optional<std::string>& pending_account_for_updates() const {
    return session_.pending_account_for_updates();
  }
  std::optional<int> orphaned_count() const { return orphaned_count_; }
  // The coalesced prices on their way to the window (guarded by its own lock).
  const PriceOutbox& price_outbox() const { return prices_.outbox(); }
  bool reconciliation_completed() const { return reconciliation_.reconciliation_completed(); }
  bool app_fully_initialized() const { return reconciliation_.app_fully_initialized(); }
  bool initial_position_load_complete() const { return account_.initial_load_complete(); }
  // True once this connection's accounts were all found to be paper accounts.
  bool accounts_confirmed_paper() const { return session_.accounts_confirmed_paper(); }
  bool live_account_seen() const { return session_.live_account_seen(); }

 private:
  friend class StateLock;
  // Tests' edits of the engine's state, under its lock (engine/testing/state_access.h).
  friend class testing::StateAccess;

  // Runs `body`; an error escaping it is written to the console before it passes on to the
  // client's message loop, which then closes the connection.
  template <typename Body>
  void callback(const char* name, Body&& body);

  // A console line of the step (WindowDispatch::say), from any thread: takes the lock.
  void say(std::string_view line) const;

  // The strategy (its key and state) every report of `order_id` goes to (strategy_of_order:
  // the one whose ledger holds it), or null; with the engine lock held, valid while the
  // strategies are not changed.
  const std::pair<PositionKey, PositionState>* strategy_holding_order(OrderId order_id) const;
  // Whether the report, once delivered, gives a strategy's order another size than the one the
  // engine knows (its ledger's, or the broker's last report of an order the ledger never sent).
  bool changes_a_strategy_orders_size(const broker::OrderSizeAhead& report) const;
  struct HoldsKept {
    IBApp& app;
    ~HoldsKept() { app.keep_holds_saved(); }
  };
  // The holds the strategy file keeps, by strategy, as last written.
  std::map<PositionKey, std::optional<std::string>> saved_holds_;
  // A status report's filled shares, for the account's stock as it stands now; `strategy` the
  // one whose ledger holds the order, or null.
  void note_stock_progress(const std::pair<PositionKey, PositionState>* strategy, OrderId order_id,
                           const std::string& status, double filled);
  // What a fill read ahead keeps: the engine lock, and the fill, for a handling that never came.
  class FillAheadHold;
  // The loop stopped before it delivered a fill read ahead: its order, sent already, is
  // handled as the fill's status would have had it.
  void settle_fill_ahead(OrderId order_id, double avg_fill_price);

  // Drops the orders the broker reported settled (filled or cancelled) that no strategy holds
  // any more, so a day of cycles leaves no pile of finished orders behind.
  void forget_settled_orders();
  std::optional<int> panel_index_of(const PositionKey& position_key) const;
  const PositionRecord* window_record(int pos_index) const;

  WindowServices& gui_;
  std::unique_ptr<ConsoleBehind> console_behind_;  // set when the options ask for it
  std::ostream& console_;
  ClientRequests own_requests_;
  BrokerRequests* requests_;

  mutable std::recursive_mutex mutex_;
  mutable int lock_depth_ = 0;  // of the thread holding mutex_
  // The window work, console lines and order-log lines of each step, handed over when the
  // outermost lock_state() is released (window_dispatch.h).
  mutable WindowDispatch window_;
  // The connection, the paper-account guard, the order ids and the sends (broker_session.h).
  BrokerSession session_;

  // What the window lists, in panel order, and its key map (position_book.h); changed under
  // both locks (engine, then book).
  PositionBook book_;
  mutable std::mutex book_mutex_;
  // The account's option and stock positions, the engine's list of them and its generations
  // (account_positions.h).
  AccountPositions account_;
  // The streams and live prices, and their way to the window (price_feed.h).
  PriceFeed prices_;
  // The records the parts share, each part given references to those it needs.
  store::StrategyPersistence persistence_;
  OrderedMap<OrderId, OrderInfo> active_orders_;
  OrderedMap<PositionKey, PositionState> position_states_;
  std::map<PositionKey, std::vector<OrderLogLine>> order_logs_;
  // The saved record an order's reports last found holding what they would save.
  SavedOrderMemo saved_order_memo_;
  // The saves whose outcome the window is still to be told of, and whether the file lags.
  SaveNotices save_notices_;
  // How many saved strategies the last position snapshot found orphaned, once it ended.
  std::optional<int> orphaned_count_;
  // The strategies that owe an order because it could not be sent (the leg owed).
  std::map<PositionKey, OrderLeg> owed_orders_;
  // The hedge cycle of each armed position (hedge_cycle.h), on the records above.
  HedgeCycle hedge_;
  // Orders the broker refused for a taken id, placed again once (duplicate_order_ids.h).
  DuplicateOrderIds duplicate_ids_;
  // Reconciliation and catch-up after each connection (reconciliation.h). Its timer's thread
  // is joined before anything it may call into is destroyed: nothing declared after it is
  // called from that thread.
  Reconciliation reconciliation_;
  // The user's commands: Start, new settings, Pause, Resume, cancel all (strategy_control.h).
  StrategyControl control_;
};

}  // namespace tarnwick::engine
