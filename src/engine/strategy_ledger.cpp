// The ledger of one strategy: its orders, their fills by execution id, its phase.
#include "engine/strategy_ledger.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick::engine {

namespace {
// Keeps one strategy's share count and phase from its orders and their executions. An order enters
// through order_sending or order_found; status reports, fills and answers to cancellations then
// move its state and raise its filled figure. Shares are summed afresh from the orders plus a
// carried figure, and settle_phase derives the phase from that sum and from which orders are still
// open, so a transition that changes either calls it last. A filled stop-loss that leaves the
// strategy flat lets the finished orders and their executions go. Share figures are doubles, so
// less than half a share counts as none.
bool is_final(LedgerOrderState state) {
  return state == LedgerOrderState::kFilled || state == LedgerOrderState::kCancelled ||
         state == LedgerOrderState::kRejected || state == LedgerOrderState::kInactive;
}
}  // namespace

const char* ledger_state_name(LedgerOrderState state) {
  switch (state) {
    case LedgerOrderState::kSent: return "sent";
    case LedgerOrderState::kWorking: return "working";
    case LedgerOrderState::kPartFilled: return "part filled";
    case LedgerOrderState::kFilled: return "filled";
    case LedgerOrderState::kCancelled: return "cancelled";
    case LedgerOrderState::kRejected: return "rejected";
    case LedgerOrderState::kInactive: return "inactive";
    case LedgerOrderState::kFateUnknown: return "fate unknown";
  }
  // Reached only by a value outside the enumerators, since each of them has its own case above.
  return "?";
}

const char* ledger_phase_name(LedgerPhase phase) {
  switch (phase) {
    case LedgerPhase::kFlat: return "flat";
    case LedgerPhase::kEntryWorking: return "entry working";
    case LedgerPhase::kHedged: return "hedged";
    case LedgerPhase::kExposed: return "shares without a stop-loss";
  }
  return "?";
}

// An unknown fate counts as possibly working, as does an order sent and not yet reported: either
// could still fill, so neither may be treated as over.
bool may_be_working(LedgerOrderState state) { return !is_final(state); }

// Fewer than three dots means there is no correction part to cut: "a.b.c" stays whole, while
// "a.b.c.01" and "a.b.c.02" both give "a.b.c" and so share one entry in fills_.
std::string execution_key(const std::string& exec_id) {
  if (std::count(exec_id.begin(), exec_id.end(), '.') < 3) return exec_id;
  return exec_id.substr(0, exec_id.rfind('.'));
}

bool reported_working(LedgerOrderState state) { return may_be_working(state) && state != LedgerOrderState::kSent; }

bool status_cancels_order(std::string_view status) { return status == "Cancelled" || status == "ApiCancelled"; }

bool status_ends_order(std::string_view status) {
  return status == "Filled" || status_cancels_order(status) || status == "Inactive";
}

LedgerOrder* StrategyLedger::find(OrderId id) {
  for (auto& order : orders_)
    if (order.id == id) return &order;
  return nullptr;
}

const LedgerOrder* StrategyLedger::order(OrderId id) const {
  for (const auto& order : orders_)
    if (order.id == id) return &order;
  return nullptr;
}

void StrategyLedger::order_sending(LedgerOrder order) {
  // Finished orders of which nothing filled tell nothing more.
  std::erase_if(orders_, [this](const LedgerOrder& o) {
    // A cancelled order that filled in part stays: shares() sums over the orders held here, so
    // erasing it would drop the shares it bought or sold.
    return is_final(o.state) && o.state != LedgerOrderState::kFilled && filled_shares(o.id) < 0.5;
  });
  order.state = LedgerOrderState::kSent;
  // The size as sent is the baseline. size_reported changes only `shares`, and the difference
  // between the two is how shares_beyond and shares_after_entry_fill notice a changed size.
  order.sent_shares = order.shares;
  if (LedgerOrder* known = find(order.id)) *known = std::move(order);
  else orders_.push_back(std::move(order));
  settle_phase();
}

// Taking the order out also matters to knows_shares(), which an order sent by this run turns true
// even when no carried figure exists.
void StrategyLedger::order_not_sent(OrderId id) {
  std::erase_if(orders_, [id](const LedgerOrder& o) { return o.id == id; });
  settle_phase();
}

void StrategyLedger::order_found(LedgerOrder order, std::optional<double> counted_before) {
  // An order already held keeps its state and counts; entering it twice would count its fills
  // twice.
  if (find(order.id)) return;
  order.state = LedgerOrderState::kWorking;
  order.sent_shares = order.shares;
  order.found = true;
  // With 40 shares counted before, a later filled figure of 60 adds 20. With no figure nothing is
  // added until found_fills_settled, because the ledger cannot tell which fills the carried shares
  // hold.
  order.counting = counted_before.has_value();
  order.counted_before = counted_before.value_or(0.0);
  orders_.push_back(std::move(order));
  settle_phase();
}

void StrategyLedger::found_fills_settled(OrderId id) {
  LedgerOrder* order = find(id);
  // An order that counts already is left alone: clearing its `counted_before` would add fills that
  // the carried shares include.
  if (!order || order->counting) return;
  order->found = false;
  order->counting = true;
  order->counted_before = 0.0;
  settle_phase();
}

bool StrategyLedger::counts_fills_of(OrderId id) const {
  const LedgerOrder* known = order(id);
  return known && known->counting;
}

bool StrategyLedger::knows_shares() const {
  // A found order alone does not prove the share count, since fills from before it was linked may
  // be missing from the sum.
  return carried_known_ || std::any_of(orders_.begin(), orders_.end(), [](const LedgerOrder& o) { return !o.found; });
}

bool StrategyLedger::order_reported(OrderId id, const std::string& status, double filled) {
  LedgerOrder* order = find(id);
  if (!order) return false;
  // A status text not matched below leaves the state as it was.
  LedgerOrderState next = order->state;
  if (status == "Filled") next = LedgerOrderState::kFilled;
  else if (status_cancels_order(status)) next = LedgerOrderState::kCancelled;
  else if (status == "Inactive") next = LedgerOrderState::kInactive;
  else if (status == "PendingSubmit" || status == "PreSubmitted" || status == "Submitted" ||
           status == "ApiPending" || status == "PendingCancel")
    next = filled > 0.5 ? LedgerOrderState::kPartFilled : LedgerOrderState::kWorking;
  // Reports can arrive late or repeat, so the count only rises: 60 followed by a delayed 40 stays
  // 60.
  order->reported_filled = std::max(order->reported_filled, filled);
  // Over at the broker: its reports have come.
  if (status_ends_order(status)) order->connection = 0;
  // Filled with no count given is taken as filled whole, so that the shares are not missed.
  if (next == LedgerOrderState::kFilled && order->reported_filled < 0.5)
    order->reported_filled = static_cast<double>(order->shares);
  // A finished order stays finished; an unknown fate is settled by any report.
  if (is_final(order->state)) {
    // The filled count may have risen above even for a finished order, such as a late count on a
    // cancelled one, so the phase is settled again.
    settle_phase();
    return true;
  }
  order->state = next;
  if (next == LedgerOrderState::kInactive && !order->end_reason) order->end_reason = "Inactive";
  // This may erase the order itself, so `order` must not be used after it.
  close_cycle_if_flat(id);
  settle_phase();
  return true;
}

void StrategyLedger::size_reported(OrderId id, double shares) {
  if (LedgerOrder* order = find(id); order && shares > 0.5) order->shares = std::llround(shares);
}

void StrategyLedger::prices_reported(OrderId id, double trigger, double limit) {
  LedgerOrder* order = find(id);
  if (!order) return;
  // The API's unset price is a huge number: not a price.
  const auto is_price = [](double price) { return price > 0.0 && price < 1e300; };
  if (is_price(trigger)) order->trigger = trigger;
  if (is_price(limit)) order->limit = limit;
}

double StrategyLedger::covered_by(const LedgerOrder& exit) const {
  // shares() already includes the stop-loss's own fills, so they are taken back out. Bought 100
  // and sold 30 by this stop-loss: 70 + 30 gives 100 covered. For a BUY stop-loss over a short
  // position the signs turn: -70 - 30, again 100.
  return std::abs(shares() + (exit.action == "BUY" ? -1.0 : 1.0) * counted_shares(exit.id));
}

long long StrategyLedger::shares_left_after(OrderId id) const {
  const LedgerOrder* exit = order(id);
  if (!exit || exit->leg != OrderLeg::kExit || !knows_shares()) return 0;
  // Works from the order's whole size, however much has filled so far: 100 covered and a size cut
  // to 60 leave 40.
  const long long left = std::llround(covered_by(*exit)) - exit->shares;
  return left > 0 ? left : 0;
}

long long StrategyLedger::shares_beyond(OrderId id) const {
  const LedgerOrder* exit = order(id);
  if (!exit || exit->leg != OrderLeg::kExit || !knows_shares()) return 0;
  // Only a size raised past the one sent: what the strategy sent covers its shares, whether its
  // fills or the account's stock told them.
  const long long raised = exit->shares - exit->sent_shares;
  if (raised <= 0) return 0;
  const long long sold = std::max(exit->shares, std::llround(filled_shares(id)));
  // Sent for 100, raised to 150, covering 100: 50 beyond. If it covered only 80, the excess would
  // be 70, but the cap holds it to the 50 that the raise added.
  const long long beyond = std::min(raised, sold - std::llround(covered_by(*exit)));
  return beyond > 0 ? beyond : 0;
}

std::optional<long long> StrategyLedger::shares_after_entry_fill(OrderId id) const {
  const LedgerOrder* entry = order(id);
  if (!entry || entry->leg != OrderLeg::kEntry || !knows_shares() || entry->shares == entry->sent_shares)
    return std::nullopt;
  const double direction = entry->action == "BUY" ? 1.0 : -1.0;
  const double filled = counted_shares(id);
  // Fills the carried shares already hold are left out of the whole. A found entry raised from 100
  // to 150, with 60 filled of which 40 were carried, has 20 counted and a whole of 110; the next
  // line gives 60 - 20 + 110 = 150.
  const double whole = std::max(static_cast<double>(entry->shares), filled_shares(id)) - (filled_shares(id) - filled);
  return std::llround(std::abs(shares() - direction * filled + direction * whole));
}

long long StrategyLedger::let_go_shares_beyond(OrderId id) {
  const long long beyond = shares_beyond(id);
  if (beyond == 0) return 0;
  // What the strategy holds past flat came from the account's side of that fill.
  carried_shares_ -= shares();
  carried_known_ = true;
  // Comes after the carried figure has brought shares() to zero, because cycle_over does nothing
  // while shares remain.
  close_cycle_if_flat(id);
  settle_phase();
  return beyond;
}

bool StrategyLedger::fill(const std::string& exec_id, OrderId id, double shares, double price, double cumulative) {
  LedgerOrder* order = find(id);
  // A refused order never reached the book: an execution of its id is another order's.
  if (!order || order->state == LedgerOrderState::kRejected) return false;
  const LedgerFill fill{exec_id, id, order->action == "BUY", shares, price};
  // Keyed without the correction part, so a repeat and a correction both land on the existing
  // entry, and the checks below tell them apart by the full id.
  const auto [at, added] = fills_.try_emplace(execution_key(exec_id), fill);
  if (!added) {
    // The same report again counts once; a correction replaces the execution it corrects.
    if (at->second.exec_id == exec_id || at->second.order_id != id) return false;
    at->second = fill;
  }
  if (cumulative < 1e300) order->reported_filled = std::max(order->reported_filled, cumulative);
  // Filled whole only once the broker says so: its size may have been changed in TWS.
  if (!is_final(order->state)) order->state = LedgerOrderState::kPartFilled;
  settle_phase();
  return true;
}

bool StrategyLedger::sent_on_connection(OrderId id, long connection) const {
  const LedgerOrder* known = order(id);
  // Zero marks an order that is over or was not sent by this run, so it must not match a caller's
  // zero.
  return known && connection != 0 && known->connection == connection;
}

bool StrategyLedger::has_fill(const std::string& exec_id) const {
  const auto at = fills_.find(execution_key(exec_id));
  // Compares the full id: a correction not yet taken in is reported as missing, though its
  // execution is known.
  return at != fills_.end() && at->second.exec_id == exec_id;
}

void StrategyLedger::order_ended_by_broker(OrderId id, LedgerOrderState state, std::string reason) {
  LedgerOrder* order = find(id);
  // Filled stands against a later error or end report; the other states, finished ones included,
  // take the new state and reason.
  if (!order || order->state == LedgerOrderState::kFilled) return;
  order->state = state;
  order->end_reason = std::move(reason);
  settle_phase();
}

void StrategyLedger::cancel_requested(OrderId id) {
  // Only the flag is set. The order stays open and can still fill, so it goes on holding the phase
  // until an answer or a report ends it.
  if (LedgerOrder* order = find(id); order && !is_final(order->state)) order->cancel_requested = true;
}

void StrategyLedger::cancel_answered_gone(OrderId id) {
  LedgerOrder* order = find(id);
  if (!order || is_final(order->state)) return;
  // Not known at the broker: it never reached it, or it ended long ago. Whatever filled of it
  // is in the fills; nothing of it works.
  order->state = LedgerOrderState::kCancelled;
  order->end_reason = "not known at the broker";
  settle_phase();
}

void StrategyLedger::cancel_answered_filled(OrderId id) {
  LedgerOrder* order = find(id);
  if (!order) return;
  order->state = LedgerOrderState::kFilled;
  // The whole size is assumed only when no fill is known; a count already there is kept.
  if (filled_shares(id) < 0.5) order->reported_filled = static_cast<double>(order->shares);
  close_cycle_if_flat(id);
  settle_phase();
}

void StrategyLedger::carry_shares(double shares) {
  carried_shares_ = shares;
  carried_known_ = true;
  settle_phase();
}

void StrategyLedger::fills_found(double shares) {
  // Adds to the carried figure, where carry_shares replaces it.
  carried_shares_ += shares;
  carried_known_ = true;
  settle_phase();
}

void StrategyLedger::current_order_is(OrderLeg leg, OrderId id) {
  (leg == OrderLeg::kEntry ? current_entry_ : current_exit_) = id;
}

void StrategyLedger::current_order_over(OrderLeg leg) {
  (leg == OrderLeg::kEntry ? current_entry_ : current_exit_) = std::nullopt;
}

void StrategyLedger::held_shares_are(std::optional<long long> shares) { held_shares_ = shares; }

std::optional<long long> StrategyLedger::held_shares(long long size) const {
  if (knows_shares()) {
    const long long own = std::llround(std::abs(shares()));
    // With a size of 100, own shares of 60 give 60, and own shares of 100 give none. Own shares of
    // zero fall through to the figure told.
    if (own > 0) return own != size ? std::optional(own) : std::nullopt;
  }
  // Flat by its fills (shares taken up from the stock), or no shares of its own known.
  return held_shares_;
}

const LedgerOrder* StrategyLedger::current(OrderLeg leg) const {
  const std::optional<OrderId> id = current_order(leg);
  // Null also when the current id is one that the ledger does not hold.
  return id ? order(*id) : nullptr;
}

std::optional<OrderLeg> StrategyLedger::current_leg_of(OrderId id) const {
  if (current_entry_ == id) return OrderLeg::kEntry;
  if (current_exit_ == id) return OrderLeg::kExit;
  return std::nullopt;
}

std::vector<OrderId> StrategyLedger::may_be_working_ids() const {
  std::vector<OrderId> ids;
  for (const auto& order : orders_)
    if (!is_final(order.state)) ids.push_back(order.id);
  return ids;
}

double StrategyLedger::shares() const {
  double total = carried_shares_;
  for (const auto& order : orders_) total += (order.action == "BUY" ? 1.0 : -1.0) * counted_shares(order.id);
  return total;
}

double StrategyLedger::counted_shares(OrderId id) const {
  const LedgerOrder* known = order(id);
  if (!known) return 0.0;
  if (!known->found) return filled_shares(id);
  // The floor at zero covers executions still coming in: 10 seen of 40 counted before must not
  // take 30 away.
  return known->counting ? std::max(0.0, filled_shares(id) - known->counted_before) : 0.0;
}

double StrategyLedger::filled_shares(OrderId id) const {
  double total = 0.0;
  for (const auto& [execution, fill] : fills_)
    if (fill.order_id == id) total += fill.shares;
  const LedgerOrder* known = order(id);
  if (!known) return total;
  // The broker's figure where it is ahead of the executions; never more than the order's size.
  const double filled = std::max(total, known->reported_filled);
  return known->shares > 0 ? std::min(filled, static_cast<double>(known->shares)) : filled;
}

std::optional<double> StrategyLedger::average_price(OrderId id) const {
  double shares = 0.0, value = 0.0;
  for (const auto& [execution, fill] : fills_)
    if (fill.order_id == id) {
      shares += fill.shares;
      value += fill.shares * fill.price;
    }
  // Rests on executions alone: an order known as filled only from a status has no price here. The
  // test also keeps the division from a zero total.
  if (shares < 0.5) return std::nullopt;
  return value / shares;
}

void StrategyLedger::close_cycle_if_flat(OrderId id) {
  const LedgerOrder* closing = order(id);
  // Only a stop-loss reported filled closes a cycle; one cancelled after a part fill does not,
  // even if the shares come to zero.
  if (!closing || closing->leg != OrderLeg::kExit || closing->state != LedgerOrderState::kFilled) return;
  // The cycle's current stop-loss: the strategy closes the cycle once it takes the fill.
  if (current_exit_ == id) return;
  cycle_over();
}

void StrategyLedger::cycle_over() {
  // Shares left over still need the orders and fills that account for them.
  if (std::abs(shares()) >= 0.5) return;
  // The stop-loss sold what the cycle bought: its finished orders go, with their fills.
  std::erase_if(orders_, [](const LedgerOrder& o) { return is_final(o.state); });
  // Must follow the erasing of the orders, since a fill goes exactly when its order is no longer
  // found.
  std::erase_if(fills_, [this](const auto& entry) { return !this->order(entry.second.order_id); });
  // The carried figure was balanced by fills just erased. With 100 carried and a stop-loss that
  // sold 100, keeping it would show 100 shares again.
  carried_shares_ = 0.0;
  carried_known_ = true;  // flat, and known to be
}

void StrategyLedger::settle_phase() {
  const auto working = [this](OrderLeg leg) {
    return std::any_of(orders_.begin(), orders_.end(),
                       [leg](const LedgerOrder& o) { return o.leg == leg && !is_final(o.state); });
  };
  // The order of the tests decides. An open stop-loss means hedged whatever the shares; next,
  // shares outrank a working entry, so an entry filled for 40 of 100 with no stop-loss is exposed
  // although the rest of it still works.
  if (working(OrderLeg::kExit)) phase_ = LedgerPhase::kHedged;
  else if (std::abs(shares()) >= 0.5) phase_ = LedgerPhase::kExposed;
  else if (working(OrderLeg::kEntry)) phase_ = LedgerPhase::kEntryWorking;
  else phase_ = LedgerPhase::kFlat;
}

}  // namespace tarnwick::engine
