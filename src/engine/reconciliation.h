// Reconciliation and catch-up after each connection. At the end of the first open-order list
// the saved strategies are reconciled with the orders still open at the broker (found again by
// their permanent ids) and the panels are rebuilt. After every connection the day's executions
// and completed orders are asked for beside the open orders (AwayReport, for at most the
// report's time limit); once they are in, each strategy's evidence goes to the strategy
// decision (strategy_decision.h), and what it answers is carried out: a fill found is acted on
// as its report would have been, a cancellation found is one made in the broker's platform, an
// order the broker never received is placed again once under a new id, held shares get their
// stop-loss, an order that could not be sent is placed now, and a strategy with too little
// evidence is held for the user.
//
// Threads: the report's time limit runs on a timer thread of its own, and a settling deferred
// until the first panels are built runs on the GUI thread; both take the engine lock. Everything
// else is called with the engine lock held.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "broker/records.h"
#include "engine/account_positions.h"
#include "engine/away_report.h"
#include "engine/broker_requests.h"
#include "engine/broker_session.h"
#include "engine/deadline_timer.h"
#include "engine/hedge_cycle.h"
#include "engine/ordered_map.h"
#include "engine/position_book.h"
#include "engine/records.h"
#include "engine/strategy_decision.h"
#include "engine/strategy_records.h"
#include "engine/window_dispatch.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine {

class IBApp;

class Reconciliation {
 public:
  // The shared records it reads and changes, all guarded by the engine lock.
  struct Records : StrategyRecords {
    // How many saved strategies the last position snapshot found orphaned, once it ended.
    const std::optional<int>& orphaned_count;
  };
  // The lists are asked of `requests`; orders placed through `hedge`; `engine` takes the lock,
  // finds a position's panel by its contract and releases a strategy whose position is gone.
  Reconciliation(IBApp& engine, BrokerRequests& requests, BrokerSession& session,
                 WindowDispatch& window, const PositionBook& book, AccountPositions& account,
                 HedgeCycle& hedge, Records records, std::chrono::milliseconds away_report_limit);
  Reconciliation(const Reconciliation&) = delete;
  Reconciliation& operator=(const Reconciliation&) = delete;

  // ---- the connection
  // A connection began: the day's executions and completed orders are asked for, and the
  // report's time limit starts.
  void begin_connection();
  // The connection closed: a report not complete yet never will be, and the account updates
  // must be asked for again on the next one.
  void end_connection();

  // ---- the broker's lists
  void note_open_order(OrderId order_id, const broker::Contract& contract,
                       const broker::Order& order, const std::string& status) {
    if (away_.gathering() && !away_.ended(AwayReport::List::kOpenOrders))
      away_.add_open_order(order_id, contract, order, status);
    else
      away_.note_live_status(order_id, status, 0.0, 0.0);
  }
  // A status report: while the lists after a connection are still awaited, part of them; after
  // them, it keeps the listed order's state current, so that what Start reads of an earlier
  // run's orders is never older than what the engine heard.
  void note_status(OrderId order_id, const std::string& status, double filled, double avg_fill_price) {
    away_.note_live_status(order_id, status, filled, avg_fill_price);
  }
  void open_orders_ended();
  // Whether the execution belongs to the day's executions asked for after the connection
  // (and was taken into the report).
  bool take_execution(int req_id, const broker::Contract& contract, const broker::Execution& execution);
  void executions_ended(int req_id);
  void take_completed_order(const broker::Contract& contract, const broker::Order& order,
                            const std::string& status);
  void completed_orders_ended();

  // ---- the decision, for Start and Resume too
  // What the engine knows of a strategy for its decision, the broker's lists aside.
  StrategyEvidence evidence_for(const PositionKey& position_key, const PositionState& state,
                                DecisionMoment moment) const;
  // The decision's lines: console lines now, order-log lines unless `log_later`.
  void write_decision_lines(const PositionKey& position_key, const StrategyDecision& decision,
                            bool with_log = true);
  // The last order an earlier run placed for the position that the day's lists show executed,
  // when it is an entry: its shares were taken for a strategy whose record is gone (a strategy
  // file lost or unreadable), and no stop-loss of it followed (a stop-loss placed after it
  // that still works protects them).
  struct EarlierEntryFill {
    OrderId order_id = 0;
    long long shares = 0;
    std::optional<double> price;
  };
  std::optional<EarlierEntryFill> earlier_runs_last_fill_was_entry(const PositionKey& position_key) const;
  // Such an entry with the account's shares of the stock now: `held` when the account still
  // holds its shares beside the other strategies' fills, and Start then protects them with
  // their stop-loss instead of placing a new entry.
  struct EarlierEntryShares {
    EarlierEntryFill fill;
    std::optional<double> account;  // the account's shares of the stock, when known
    double beside = 0.0;            // those less the other strategies' fills on it
    bool held = false;
  };
  std::optional<EarlierEntryShares> earlier_entry_shares(const PositionKey& position_key, const std::string& symbol,
                                                         HedgeSide side) const;
  // The shares of an earlier run's entry that a listed position without a strategy holds
  // without a stop-loss, as the last settling found them; none for any other position.
  std::optional<long long> earlier_shares_unprotected(const PositionKey& position_key) const;

  // ---- flags
  bool reconciliation_completed() const { return reconciliation_completed_; }
  bool app_fully_initialized() const { return app_fully_initialized_; }
  // Whether the lists after a connection are still being gathered (reports are part of them).
  bool gathering_lists() const { return away_.gathering(); }
  // Whether the connection's list of open orders is still being read.
  bool reading_open_orders() const { return away_.gathering() && !away_.ended(AwayReport::List::kOpenOrders); }

 private:
  // The steps at the end of the open-order list, once the report is complete or its limit passed.
  void complete_open_order_list(const AwayReport* report);
  // `report` is what the broker's lists said after this connection, when there is one.
  void reconcile_strategies_with_orders(const AwayReport* report);
  // Gives the strategy saved with this open order's permanent id its state back, linked to
  // the order; the permanent id joins `found_orders`.
  void restore_strategy_of_open_order(OrderId order_id, const OrderInfo& order_info,
                                      const store::PermIdMap& perm_id_strategies,
                                      std::set<long long>& found_orders);
  // A saved order that is not open: its record goes only where another order of its strategy
  // is open (`superseded`) and neither the broker's lists nor the account's stock say it lives on.
  // An earlier run's order linked from the strategy file: in the strategy's ledger from now on.
  static void enter_found_order(PositionState& state, OrderLeg leg, const OrderInfo& order_info,
                                const store::SavedStrategy* saved);
  void release_saved_order_if_gone(long long perm_id, const store::StrategyInfo& info,
                                   const AwayReport* report, bool superseded, bool others_on_symbol);
  void create_position_states_for_reconciled_strategies(const AwayReport* report);
  // Pauses each strategy restored in this open-order list whose settings cannot give its
  // stop-loss, before its entry can fill unprotected.
  void hold_unprotectable_restored_strategies(const std::vector<PositionKey>& restored);
  void _enable_portfolio_updates_after_initialization();

  void on_away_report_limit(long connection);
  void finish_away_report_if_ready();
  // Finds out, strategy by strategy, what became of its orders and carries on from there.
  // The orders each strategy held when the lists were complete, and the shares its ledger had
  // of them: a strategy whose orders have changed since (a fill or a cancellation heard live
  // before the settling ran), or of whose orders an execution has been heard since (its order's
  // own report still on the way), has moved on past the lists and is carried on by what it heard.
  struct HeldThen {
    std::optional<OrderId> entry, exit;
    double filled = 0.0;
    bool operator==(const HeldThen&) const = default;
  };
  using HeldOrders = std::map<PositionKey, HeldThen>;
  static HeldThen held_now(const PositionState& state);
  HeldOrders held_orders() const;
  void settle_strategies(const AwayReport& report, const std::vector<PositionKey>& fresh,
                         const HeldOrders* held_then = nullptr);
  // What the strategy decision answers for one strategy now, from the lists and what the
  // engine knows of it and of the other strategies on its stock.
  StrategyDecision judge_strategy(const AwayReport& report, const PositionKey& position_key, bool fresh);
  // The strategy's saved records, where the file has them.
  std::optional<store::SavedStrategy> saved_strategy_of(const PositionKey& position_key) const;
  // Carries out a strategy's settling: its fills found counted, the decision's action taken.
  void apply_settling(const AwayReport& report, const PositionKey& position_key, const StrategyDecision& decision);
  // The strategies on one stock settle together: one the evidence held is judged again each
  // time another on its stock has been settled since, until nothing changes; those still held
  // then are held with the last judgement's line.
  void settle_held_together(const AwayReport& report);
  std::size_t settled_on_symbol(const std::string& symbol) const;
  // The other strategies on the stock after a connection: their fills, their ledgers' sums
  // with what the lists show of their orders beyond them for those not settled yet (none when
  // one of them cannot tell), and how their orders that nothing in the lists tells of would
  // move the stock.
  void add_other_strategies_told(StrategyEvidence& evidence, const AwayReport& report) const;
  // Counts into the strategy's ledger what the decision found of its fills.
  // A working order linked that the ledger does not hold (an earlier run's) enters it, so that
  // its fills from now on are counted.
  void count_found_fills(const PositionKey& position_key, const StrategyDecision& decision, const AwayReport& report);
  // Once every strategy is settled: the account's own shares of each stock, for the strategies
  // that have no figure for it (a file without it), where the stock and every strategy's fills
  // on it are known together.
  void record_account_own_shares();
  // Once every strategy is settled: each listed position without a strategy whose earlier
  // run's entry left its shares held without a stop-loss is told (console, order log, status)
  // and shown unhedged until Start.
  void tell_earlier_entry_shares();
  // Carries out what the strategy decision answered after a connection.
  void carry_out(const PositionKey& position_key, const StrategyDecision& decision);
  // Links the strategy to the working order the decision found (and asks again for its
  // cancellation when the decision says so).
  void link_found_order(const PositionKey& position_key, PositionState& state,
                        const StrategyDecision& decision);
  // Saves an order the strategy adopted (found by its reference) under its permanent id.
  void save_adopted_order(const PositionKey& position_key, const PositionState& state, OrderLeg leg,
                          long long perm_id);
  // After a cancellation found while away: the strategy's `shares` (those of a part-filled
  // entry) stay held, for Resume to protect first.
  void keep_shares_after_cancellation(const PositionKey& position_key, long long shares);
  void act_on_fill_found(const PositionKey& position_key, OrderLeg leg,
                         std::optional<OrderId> order_id, double fill_price);
  void act_on_cancellation_found(const PositionKey& position_key, OrderLeg leg,
                                 std::optional<OrderId> order_id);
  void replace_lost_order(const PositionKey& position_key, OrderLeg leg, OrderId order_id,
                          long long shares);
  // Holds a strategy for the user: nothing placed, the reason on its status.
  void hold_strategy(const PositionKey& position_key, const std::string& reason);
  // Places the order a strategy still owes (it could not be sent while the connection was down).
  void place_owed_order(const PositionKey& position_key, OrderLeg leg);

  IBApp& engine_;
  BrokerRequests& requests_;
  BrokerSession& session_;
  WindowDispatch& window_;
  const PositionBook& book_;
  AccountPositions& account_;
  HedgeCycle& hedge_;
  OrderedMap<PositionKey, PositionState>& position_states_;
  OrderedMap<OrderId, OrderInfo>& active_orders_;
  std::map<PositionKey, OrderLeg>& owed_orders_;
  store::StrategyPersistence& persistence_;
  const std::optional<int>& orphaned_count_;

  bool reconciliation_completed_ = false;
  bool app_fully_initialized_ = false;
  // Account updates asked for on the current connection.
  bool account_updates_requested_on_connection_ = false;
  // What the broker's lists say after the current connection.
  std::chrono::milliseconds away_report_limit_;
  AwayReport away_;
  bool away_limit_passed_ = false;
  int executions_request_serial_ = 0;
  // The missing lists of this connection's report were asked for once more.
  bool away_asked_again_ = false;
  // Strategies restored whose first settling has not run yet (the connection changed first).
  std::set<PositionKey> unsettled_;
  // The strategies settled so far in the current settling pass.
  std::set<PositionKey> settled_in_pass_;
  // The strategies of the current pass that the evidence held so far, each with its latest
  // judgement, whether it was restored now, and how many strategies on its stock were settled
  // when it was judged. Not carried out until no other strategy on the stock settles.
  struct HeldInPass {
    StrategyDecision decision;
    bool fresh = false;
    std::size_t settled_then = 0;
  };
  OrderedMap<PositionKey, HeldInPass> held_in_pass_;
  // Positions without a strategy holding an earlier run's entry shares without a stop-loss.
  std::map<PositionKey, long long> earlier_unprotected_;
  // Last member: its thread is joined before anything it may call into is destroyed.
  DeadlineTimer away_timer_;
};

}  // namespace tarnwick::engine
