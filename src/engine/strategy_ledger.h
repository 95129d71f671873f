// The ledger of one strategy: the orders it placed (each entered before it is sent), what the
// broker said of each, and the fills of its own orders by execution, so that a report the
// broker repeats is counted once and a correction replaces the execution it corrects. An
// order's filled shares are the broker's cumulative figure for it (its executions, its status
// reports' count, an execution's running total, whichever is ahead), never above its size. The
// strategy's shares are the sum of its orders' filled shares; the
// account's stock is only checked against them. Its phase moves through named transitions
// only. A value type: the engine keeps one per strategy, under the engine lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/records.h"

namespace tarnwick::engine {

using broker::OrderId;

// The two orders of a hedge cycle: the entry and its stop-loss.
enum class OrderLeg { kEntry, kExit };

enum class LedgerOrderState {
  kSent,         // entered and sent; the broker has not reported it yet
  kWorking,      // the broker reported it working
  kPartFilled,   // some of it filled, the rest still works
  kFilled,
  kCancelled,    // cancelled (by us, by the user in TWS, or by the system)
  kRejected,     // the broker refused it (an order error)
  kInactive,     // the broker holds it inactive: it will not fill
  kFateUnknown,  // a cancellation was asked for and no answer came yet, or the broker does not know it
};

const char* ledger_state_name(LedgerOrderState state);

// The broker's statuses that end an order: nothing of it works any more ("Filled",
// "Cancelled", "ApiCancelled", "Inactive"). The one list the engine reads them from.
bool status_ends_order(std::string_view status);
// "0000e0d5.65ee8f1d.01.01" -> "0000e0d5.65ee8f1d.01": the broker's execution ids end in a part
// that a correction of the execution counts up; the rest names the execution. An id of
// another form names it whole.
std::string execution_key(const std::string& exec_id);
// The statuses that say the order was cancelled ("Cancelled", "ApiCancelled": the answer to a
// cancellation the API asked for).
bool status_cancels_order(std::string_view status);

// Whether an order in that state may still fill at the broker (sent and not reported yet, too).
bool may_be_working(LedgerOrderState state);
// Whether the broker has reported the order and it has not ended.
bool reported_working(LedgerOrderState state);

struct LedgerOrder {
  OrderId id = 0;
  std::string order_ref;
  OrderLeg leg = OrderLeg::kEntry;
  std::string action;  // "BUY" / "SELL"
  long long shares = 0;  // its size
  long long sent_shares = 0;  // its size as sent (the broker may report another: changed in TWS)
  double trigger = 0.0;
  double limit = 0.0;
  LedgerOrderState state = LedgerOrderState::kSent;
  bool cancel_requested = false;
  // The shares the broker counts as filled (its status reports, an execution's running total),
  // which may come before the executions that make them up.
  double reported_filled = 0.0;
  // Why the broker ended it (a rejection's text, "Inactive", a system cancellation).
  std::optional<std::string> end_reason;
  // Found at the broker (an earlier run's order, linked from the strategy file), not sent by
  // this run: its fills up to `counted_before` are in the shares carried from the file; until
  // `counting`, none of its fills are counted (the broker's lists settle them).
  bool found = false;
  bool counting = true;
  double counted_before = 0.0;
  // The connection it was sent on (BrokerSession::connection_serial), until the broker reports
  // it over: its reports are still to come on that connection, so the lists gathered after it
  // began say nothing of it. 0: not sent by this run, or over.
  long connection = 0;
  bool operator==(const LedgerOrder&) const = default;
};

struct LedgerFill {
  std::string exec_id;  // the execution's id as the broker gave it last (a correction's, perhaps)
  OrderId order_id = 0;
  bool buy = true;
  double shares = 0.0;
  double price = 0.0;
  bool operator==(const LedgerFill&) const = default;
};

// Where the strategy stands, from its own orders and fills.
enum class LedgerPhase {
  kFlat,          // no shares, no order working
  kEntryWorking,  // no shares, its entry may fill
  kHedged,        // shares held under a stop-loss that may fill
  kExposed,       // shares held and no stop-loss working
};

const char* ledger_phase_name(LedgerPhase phase);

class StrategyLedger {
 public:
  // ---- transitions
  // An order about to be sent: entered before the send. (A stop-loss whose fill leaves no
  // shares closes the cycle: its finished orders and their fills are let go.)
  void order_sending(LedgerOrder order);
  // The send did not go out: the order never existed at the broker.
  void order_not_sent(OrderId id);
  // An order of the strategy's found working at the broker (linked from the strategy file):
  // entered as the broker reports it, so that its reports and fills are the ledger's from now
  // on. `counted_before`: its filled shares that the carried shares count already, where the
  // file says; without them its fills count only once the lists have settled them.
  void order_found(LedgerOrder order, std::optional<double> counted_before);
  // The broker's lists have settled a found order whose fills were not counted: from now on
  // all of its fills count, as those of an order the ledger entered at the lists.
  void found_fills_settled(OrderId id);
  // A status the broker reported (openOrder's or orderStatus's text); `filled` the order's
  // filled shares as the broker counts them. False when the order is not the ledger's.
  bool order_reported(OrderId id, const std::string& status, double filled = 0.0);
  // The broker reported the order with this size (changed in TWS, perhaps).
  void size_reported(OrderId id, double shares);
  // The broker reported the order with these prices (changed in TWS, perhaps); a price the
  // report leaves unset keeps the one known.
  void prices_reported(OrderId id, double trigger, double limit);
  // A stop-loss that filled beyond the strategy's shares (its size was raised in TWS): the
  // shares beyond are the account's, not the strategy's, which is flat again. Returns them.
  long long let_go_shares_beyond(OrderId id);
  // A fill of one of the ledger's orders; `cumulative` the order's filled shares so far as the
  // execution gives them (0: not given). An execution id that differs from a counted one only
  // in its last part ("….01.02" after "….01.01") is the broker's correction of it and replaces
  // it. False when the execution was counted already or the order is not the ledger's.
  bool fill(const std::string& exec_id, OrderId id, double shares, double price, double cumulative = 0.0);
  // The broker ended the order for a reason of its own (a rejection, Inactive, a system
  // cancellation).
  void order_ended_by_broker(OrderId id, LedgerOrderState state, std::string reason);
  // A cancellation was sent: the order's fate is unknown until the broker answers.
  void cancel_requested(OrderId id);
  // The broker answered a cancellation: the order is not known there (none of its reports
  // will come) or it has filled.
  void cancel_answered_gone(OrderId id);
  void cancel_answered_filled(OrderId id);
  // Shares carried from the strategy file of an earlier run (no orders of theirs are known).
  void carry_shares(double shares);
  // Fills of its orders that the broker's lists (or the account's stock alone) show and the
  // ledger did not count (signed shares): from then on part of its shares, which it knows.
  void fills_found(double shares);
  // The cycle's current order of `leg` is `id`: placed (once sent), linked or adopted from the
  // broker's lists, or named by them before its fill or end is acted on. (An order named by the
  // lists may be one the ledger does not hold: an earlier run's, or 0 where only its saved
  // permanent id is known.)
  void current_order_is(OrderLeg leg, OrderId id);
  // The leg's current order is over: no order of that leg is the cycle's.
  void current_order_over(OrderLeg leg);
  // The strategy took its stop-loss's fill that left no shares: the cycle is over, and its
  // finished orders and their fills are let go. (A stop-loss that is not the cycle's current
  // one closes the cycle as it fills; the current one's stay until its fill is taken, so that
  // every report of it still finds them.)
  void cycle_over();
  // The shares the cycle holds where they are not the strategy's size (a part-filled entry, a
  // stop-loss for fewer or more), as the engine was told them, or none: the ledger's answer
  // where it knows no shares of its own (held_shares_told).
  void held_shares_are(std::optional<long long> shares);

  // ---- questions
  LedgerPhase phase() const { return phase_; }
  // The cycle's current order of `leg`, or none.
  std::optional<OrderId> current_order(OrderLeg leg) const {
    return leg == OrderLeg::kEntry ? current_entry_ : current_exit_;
  }
  // The ledger's order that is the current one of a leg, or null.
  const LedgerOrder* current(OrderLeg leg) const;
  // Whether `id` is the current order of either leg, and of which.
  std::optional<OrderLeg> current_leg_of(OrderId id) const;
  // The shares held where they are not the strategy's size `size`, or none: the ledger's own
  // shares where it knows them, else the figure it was told.
  std::optional<long long> held_shares(long long size) const;
  std::optional<long long> held_shares_told() const { return held_shares_; }
  const LedgerOrder* order(OrderId id) const;
  const std::vector<LedgerOrder>& orders() const { return orders_; }
  // The orders that may still fill at the broker, reported yet or not, in the order sent.
  std::vector<OrderId> may_be_working_ids() const;
  // The strategy's own shares: the signed sum of its fills (BUY adds, SELL takes away).
  double shares() const;
  // The shares of one order's fills (its executions, or the broker's count where that is
  // ahead of them), and their executions' average price.
  double filled_shares(OrderId id) const;
  // Of those, the shares that count in shares() (a found order's fills beyond the ones the
  // carried shares hold).
  double counted_shares(OrderId id) const;
  // Whether the ledger holds the order and counts its fills (all of them, or those beyond what
  // the carried shares hold): what the lists show of it beyond filled_shares() is new.
  bool counts_fills_of(OrderId id) const;
  // The shares a fill of the stop-loss `id` leaves the strategy once it has filled whole
  // (its size changed in TWS below the shares it covered), 0 when none.
  long long shares_left_after(OrderId id) const;
  // The shares a fill of the stop-loss `id` sells beyond the strategy's once it has filled
  // whole (its size raised in TWS above the shares it covers), 0 when none.
  long long shares_beyond(OrderId id) const;
  // The shares the strategy holds once its entry `id` has filled whole, at the size the broker
  // reported for it where that is not the size sent (changed in TWS); none when it is, or
  // when the ledger cannot tell.
  std::optional<long long> shares_after_entry_fill(OrderId id) const;
  std::optional<double> average_price(OrderId id) const;
  bool has_fill(const std::string& exec_id) const;
  // Whether the order was sent on connection `connection` and the broker has not reported it
  // over yet. (The broker may hand out the id of an order it never received again, so the id
  // alone cannot tell.)
  bool sent_on_connection(OrderId id, long connection) const;
  // Whether shares() is the strategy's word: it saw the orders it counts, or carries a figure
  // saved by an earlier run. A strategy restored from a file without that figure knows none.
  bool knows_shares() const;
  bool operator==(const StrategyLedger&) const = default;

 private:
  LedgerOrder* find(OrderId id);
  void settle_phase();
  // After the fill of `id`: a stop-loss that left no shares closes the cycle.
  void close_cycle_if_flat(OrderId id);
  // The shares the stop-loss `id` covers: the strategy's without its own fills.
  double covered_by(const LedgerOrder& exit) const;

  std::vector<LedgerOrder> orders_;
  std::map<std::string, LedgerFill> fills_;  // by execution id without its correction part
  double carried_shares_ = 0.0;
  bool carried_known_ = false;
  LedgerPhase phase_ = LedgerPhase::kFlat;
  std::optional<OrderId> current_entry_;
  std::optional<OrderId> current_exit_;
  std::optional<long long> held_shares_;
};

}  // namespace tarnwick::engine
