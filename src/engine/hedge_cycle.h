// The hedge cycle of each armed position: its entry and stop-loss orders placed, a fill moving
// the cycle on to the next order at once (an entry's fill to its stop-loss, a stop-loss's fill
// to a new entry), cancellations made in the broker's platform, and the pause that cancels a
// strategy's orders. A fill places its next order from the broker's message thread.
//
// One class, a file per job: the shared bookkeeping and questions (hedge_cycle.cpp), the
// placements (hedge_placements.cpp), the fills (hedge_fills.cpp), a fill read ahead and the
// orders encoded for it (hedge_fill_ahead.cpp), cancellations and the pause
// (hedge_cancellations.cpp), orders ended by the broker (hedge_order_ends.cpp) and the holds
// that name bare shares (hedge_holds.cpp).
//
// Threads: everything is called with the engine lock held (the placements take it again, as
// every engine step does). The cycle shares the strategy states, the open orders, the owed
// orders and the strategy file with the rest of the engine, through references.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/prepared_order.h"
#include "broker/records.h"
#include "engine/account_positions.h"
#include "engine/broker_session.h"
#include "engine/hedge_orders.h"
#include "engine/order_ref.h"
#include "engine/ordered_map.h"
#include "engine/position_book.h"
#include "engine/records.h"
#include "engine/strategy_config.h"
#include "engine/strategy_decision.h"
#include "engine/strategy_records.h"
#include "engine/window_dispatch.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine {

class AwayReport;

class IBApp;

// What the ledger enters for an order about to be sent.
LedgerOrder ledger_order_of(const broker::Order& order, OrderLeg leg, OrderId order_id);

// What arming or resuming a position came to.
enum class PlacementOutcome {
  kPlaced,        // the order was sent
  kNotSent,       // not connected, or the accounts were not confirmed as paper: resumable
  kRefused,       // arming refused: the strategy still holds orders at the broker
  kUnusableSettings,  // a setting does not give an order: nothing stored, nothing sent
  kInvalidIndex,  // no position or no strategy at that panel index
  kHeld,          // a stop-loss that would sell shares the account does not hold: held, not sent
};

// Lines a fill writes before the order it brings: made and written once that order has gone out
// (or could not), still before the placement's own lines, so that making their text does not
// stand between the fill's report and the order. Written at most once. Unlike the dispatch's
// later-made lines, which hold a report's place among the step's work, these queue nothing
// before the send: the placement itself marks their place.
class LinesBefore {
 public:
  explicit LinesBefore(std::function<void()> write) : write_(std::move(write)) {}
  void write() {
    if (auto write = std::exchange(write_, nullptr)) write();
  }

 private:
  std::function<void()> write_;
};

class HedgeCycle {
 public:
  // The shared records the cycle reads and changes, all guarded by the engine lock.
  using Records = StrategyRecords;
  // Orders go out through `session`; lines and window events through `window`; `book` is what
  // the window lists, `account` the account's stock; `engine` takes the lock and releases a
  // strategy whose position is gone.
  HedgeCycle(IBApp& engine, BrokerSession& session, WindowDispatch& window, const PositionBook& book,
             const AccountPositions& account, Records records);
  HedgeCycle(const HedgeCycle&) = delete;
  HedgeCycle& operator=(const HedgeCycle&) = delete;

  // ---- placements
  // `lines_before`: written before any line of the placement's own.
  PlacementOutcome place_entry_order(int pos_index, const StrategySettings& config,
                                     const PositionKey& position_key, HedgeSide side,
                                     LinesBefore* lines_before = nullptr);
  // `shares`: a stop-loss for that many held shares instead of the strategy's size.
  PlacementOutcome place_exit_order(const PositionKey& position_key, double entry_price,
                                    HedgeSide side, std::optional<long long> shares = std::nullopt,
                                    LinesBefore* lines_before = nullptr);
  // Places a stop-loss for `shares` held shares of the strategy (all of its size, or the part
  // of a part-filled entry).
  void protect_held_shares(const PositionKey& position_key, long long shares,
                           std::optional<double> fill_price);
  // A placement made from a callback whose settings do not convert: reported, nothing placed.
  void report_unplaceable(const PositionKey& position_key, int pos_index, const char* what,
                          const std::exception& e);

  // ---- the broker's reports
  void handle_order_fill(const PositionKey& position_key, OrderId order_id, double fill_price);
  void on_entry_filled(const PositionKey& position_key, double fill_price);
  void on_exit_filled(const PositionKey& position_key, double fill_price);
  // An entry whose rest was cancelled after `shares` filled: those shares get their stop-loss.
  void on_entry_part_filled(const PositionKey& position_key, long long shares, double fill_price);
  // A cancellation of one of the strategy's orders, decided on the strategy's own records
  // (whether or not the window has built its panel yet).
  void handle_order_cancellation(const PositionKey& position_key, OrderId order_id);
  // The broker's own word on one of a strategy's orders, believed: an order error (a
  // rejection), Inactive, a cancellation by the system (error 202 with a reason, no request
  // of ours), or its answer to a cancellation (10147: not found; 10148: cannot be cancelled).
  // True when the report concerned a strategy's order.
  bool order_error(OrderId order_id, int code, const std::string& text);
  void order_made_inactive(OrderId order_id);
  // The panel's status text of a strategy held because the broker ended its order, or none.
  std::optional<std::string> ended_by_broker_status(const PositionState& state) const;

  // ---- a fill read ahead of the reports before it
  // Sends the order that the fill of the strategy's working order `order_id` calls for, when
  // the fill decision (decide_fill, which the fill's handling asks too) answers with an order;
  // true once sent (or tried). The fill's handling, when its report is delivered, then takes
  // that send in place of its own: its lines, state and outcome are those of a send made
  // there. Nothing is written or changed otherwise; where the answer sends nothing (paused, a
  // settings problem, no listed position, an order already there), or the order cannot go
  // out now, nothing is sent: the handling does as the answer says.
  bool send_ahead_of_fill(const PositionKey& position_key, const PositionState& state, OrderId order_id);
  // Whether an order sent ahead of a fill is still to be taken by the fill's handling.
  bool holds_order_sent_ahead() const { return sent_ahead_.held; }
  // The handling never came for an order sent ahead: it is reported and forgotten.
  void drop_order_sent_ahead();

  // ---- pause
  // Marks the strategy paused and asks the broker to cancel its open orders.
  void pause_strategy(const PositionKey& position_key);
  // A paused strategy holds `shares` with no stop-loss: said on the console, in its order log
  // and in the status bar.
  void tell_paused_shares_bare(const PositionKey& position_key, long long shares);

  // ---- questions
  // An order id held by a strategy that the broker reports working (reported, not ended): its
  // ledger's word, or for an order no ledger holds the broker's last status.
  bool order_is_working(std::optional<OrderId> order_id) const;
  // An order id held by a strategy that may still work: reported working, or sent (or named)
  // and not reported yet.
  bool order_may_work(std::optional<OrderId> order_id) const;
  // Whether one of the strategy's orders may still work, as its ledger says (sent and not
  // reported yet counts); an order its ledger does not hold (an earlier run's), as the broker
  // last reported it.
  bool may_still_work(const PositionState& state, std::optional<OrderId> order_id) const;
  // The strategy's shares from its fills (unsigned), as an order's end is decided on them.
  static long long own_shares_of(const PositionState& state);
  // The strategy's orders a Pause, a cancel-all or a clean-up cancels: every one that may
  // still fill, whether the broker has reported it yet or not, entry first.
  std::vector<OrderId> orders_to_cancel(const PositionKey& position_key) const;
  // The fills of the other strategies on the stock, each its own ledger's sum (signed); none
  // when one of them knows no shares of its own.
  std::optional<double> other_strategies_fills(const PositionKey& position_key, const std::string& symbol) const;
  // The broker's lists after a connection while the strategies are settled from them, else
  // null: another strategy's stop-loss that they show filled is filled for the sell check,
  // whether or not that strategy has been settled yet (the account's figure holds its sale).
  void settling_from(const AwayReport* lists) { settling_from_ = lists; }
  // The account's own shares of the stock for a strategy armed now: the figure another
  // strategy on the stock keeps; else, where no other strategy is on the stock and the
  // strategy has placed nothing yet, the account's stock itself; else none.
  std::optional<double> account_own_shares_for(const PositionKey& position_key, const std::string& symbol) const;

 private:
  // A stop-loss's record is gone while the strategy holds shares: the entry's record that is
  // left carries the ledger's shares from now on.
  void keep_shares_in_entry_record(const PositionState& state, const PositionRecord& record);
  // Sends `order` for `symbol`'s stock under the next order id, which lands in `order_id`;
  // why nothing went out, or none. The order gets its reference (strategy, leg, id) here.
  std::optional<std::string> send_stock_order(const std::string& symbol, broker::Order& order,
                                              const PositionKey& position_key, OrderLeg leg,
                                              OrderId& order_id);
  struct NextOrder;
  // What the fill of the strategy's entry (or stop-loss) meets: the evidence the fill decision
  // answers from, for the handling and its read ahead alike.
  FillEvidence fill_evidence(const PositionKey& position_key, const PositionState& state, bool entry) const;
  // The same from the position's listed record (`shown`, null when none) as found already;
  // `prepared`, the next order encoded from the strategy's settings as they are now, answers
  // what those settings give.
  FillEvidence fill_evidence(const PositionState& state, bool entry, const PositionRecord* shown,
                             const NextOrder* prepared) const;
  // Why the strategy's stop-loss for `shares` must not go out (stop_loss_refusal), or none.
  // `ahead`: the shares of a fill read ahead of its report, which neither the ledger nor the
  // account's stock has heard yet (signed).
  std::optional<std::string> stop_loss_refusal_for(const PositionKey& position_key, const PositionState& state,
                                                   const std::string& symbol, HedgeSide side, long long shares,
                                                   double ahead = 0.0) const;
  // The stop-loss would sell shares the account does not hold: held, nothing sent.
  void hold_stop_loss_unsent(const PositionKey& position_key, const std::string& why);
  // The strategy's ledger, or null when it has no state.
  StrategyLedger* ledger_of(const PositionKey& position_key);
  // The panel index (-1: no panel built yet) and right of a filled strategy's position.
  struct ListedForFill {
    int index;
    std::string right;
  };
  std::optional<ListedForFill> listed_for_fill(const PositionKey& position_key);
  // The strategy whose ledger or order ids hold `order_id`, or none.
  std::optional<PositionKey> strategy_of_order(OrderId order_id) const;
  // The broker ended the strategy's order: the ledger takes it, and where it was the
  // strategy's current order the strategy is held with the reason and the shares left bare;
  // nothing is placed until Resume.
  void end_order(const PositionKey& position_key, OrderId order_id, LedgerOrderState how, const std::string& reason);
  // The strategy's stop-loss `order_id` was cancelled in TWS: the shares its fills leave bare
  // hold it with a line naming them.
  void hold_bare_shares(const PositionKey& position_key, OrderId order_id, long long shares);
  // The stop-loss sold `beyond` shares past the strategy's: held, nothing placed.
  void hold_after_fill_beyond(const PositionKey& position_key, double fill_price, long long beyond);
  // The broker's answer to a cancellation of the strategy's order.
  void cancel_answered(const PositionKey& position_key, OrderId order_id, int code, const std::string& text);
  // Reports an order that was not sent and offers Resume.
  void report_not_sent(const PositionKey& position_key, std::optional<int> pos_index,
                       const std::string& order_text, const std::string& log_prefix,
                       const std::string& reason);

  // An order sent ahead of a fill's handling, for the handling to take (kept between fills, so
  // that its texts keep their room).
  struct SentAhead {
    bool held = false;  // sent, and not taken yet
    PositionKey position_key;
    OrderLeg leg = OrderLeg::kEntry;
    OrderId filled_order_id = 0;
    std::optional<broker::Order> order;  // none: the one encoded ahead, as the handling builds it
    OrderId order_id = 0;
    std::optional<std::string> not_sent;
  };
  // The order the fill of a strategy's working order calls for, encoded when that order was
  // placed; taken at the fill only when made from what the strategy has then.
  struct NextOrder {
    PositionKey position_key;
    OrderLeg leg;
    std::string symbol;
    HedgeSide side;
    StrategySettings config;
    std::string ref_before_id;  // its reference up to the id it gets when sent
    broker::PreparedOrderRequest request;
    LedgerOrder ledger_order;  // what the ledger enters for it, but its id and reference
  };
  // Records the order just sent ahead of the fill of `filled_order_id` (its position is in the
  // record already).
  void hold_sent_ahead(OrderLeg leg, OrderId filled_order_id, std::optional<broker::Order> order,
                       OrderId order_id, std::optional<std::string> not_sent);
  // Encodes the order (`leg` with `config`) that the fill of `placed`, just placed, calls for.
  void prepare_next_order(const PositionKey& position_key, OrderId placed, const std::string& symbol,
                          HedgeSide side, const StrategySettings& config, OrderLeg leg);

  IBApp& engine_;
  BrokerSession& session_;
  WindowDispatch& window_;
  const PositionBook& book_;
  const AccountPositions& account_;
  OrderedMap<PositionKey, PositionState>& position_states_;
  OrderedMap<OrderId, OrderInfo>& active_orders_;
  std::map<PositionKey, OrderLeg>& owed_orders_;
  store::StrategyPersistence& persistence_;
  SentAhead sent_ahead_;
  // By the working order whose fill calls for it; one for each strategy at most.
  std::map<OrderId, NextOrder> next_orders_;
  std::string ref_scratch_;  // an order reference being put together, its room kept
  const AwayReport* settling_from_ = nullptr;
};

}  // namespace tarnwick::engine
