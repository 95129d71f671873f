/*
 * Merges the broker's three lists into entries, one order at a time, and reads each order's fate
 * off the merged entry. The add methods find or create the entry through entry_for() and then let
 * note_identity() fill in the identifiers that list brought, so the lists may arrive in any order.
 * begin() comes first on a new connection, since it drops the old entries and end flags. The
 * lookups hand out pointers into orders_, which a later add or begin() can invalidate.
 */
#include "engine/away_report.h"

namespace tarnwick::engine {

const char* fate_name(OrderFate fate) {
  switch (fate) {
    case OrderFate::kWorking: return "working";
    case OrderFate::kFilled: return "filled";
    case OrderFate::kCancelled: return "cancelled";
  }
  return "?";
}

// The order of the tests is the rule: a working open status outranks whatever the completed list
// says, "Filled" in either list outranks another final state, and only then does a remaining final
// status count as cancelled.
std::optional<OrderFate> AwayOrder::fate() const {
  if (!open_status.empty() && !status_ends_order(open_status)) return OrderFate::kWorking;
  if (open_status == "Filled" || completed_status == "Filled") return OrderFate::kFilled;
  if (!completed_status.empty() || status_ends_order(open_status)) return OrderFate::kCancelled;
  if (executed_shares > 0) {
    // Not open and not among the completed orders: executions for its whole size say it
    // filled; executions for an order of unknown size say only that part of it did.
    const double total = order ? order->totalQuantity : 0.0;
    if (total > 0 && executed_shares + 1e-9 >= total) return OrderFate::kFilled;
  }
  return std::nullopt;
}

void AwayReport::begin(int executions_request_id) {
  gathering_ = true;
  executions_request_id_ = executions_request_id;
  ended_[0] = ended_[1] = ended_[2] = false;
  orders_.clear();
}

std::vector<std::string> AwayReport::missing() const {
  // Indexed like ended_, so the names must stay in the order of the List values.
  static const char* const kNames[] = {"open orders", "executions", "completed orders"};
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i)
    if (!ended_[i]) out.emplace_back(kNames[i]);
  return out;
}

// When both sides have a permanent id, only that id decides, so two orders sharing a reused order
// id stay apart. Reference and order id count only while one side lacks it: an entry made with id
// 0 and a reference is found again by a call with id 900 and the same reference. The returned
// reference holds only until the next emplace_back.
AwayOrder& AwayReport::entry_for(long long perm_id, std::optional<OrderId> order_id,
                                 const std::string& ref) {
  for (AwayOrder& o : orders_) {
    if (perm_id != 0 && o.perm_id == perm_id) return o;
    if (perm_id == 0 || o.perm_id == 0) {
      if (!ref.empty() && o.order_ref == ref) return o;
      // Two empty optionals compare equal, so without the first test a completed order, which
      // brings no order id, would match an entry that has none either.
      if (order_id && o.order_id == order_id && *order_id != 0) return o;
    }
  }
  orders_.emplace_back();
  return orders_.back();
}

namespace {
// Adds what a list knows and never blanks what an earlier one gave: zero ids and empty references
// are skipped, and the first reference stays.
void note_identity(AwayOrder& o, long long perm_id, std::optional<OrderId> order_id,
                   const std::string& ref) {
  if (perm_id != 0) o.perm_id = perm_id;
  if (order_id && *order_id != 0) o.order_id = order_id;
  if (!ref.empty() && o.order_ref.empty()) {
    o.order_ref = ref;
    o.ref = parse_order_ref(ref);
  }
  // A list without order ids can still yield one, through the reference the engine wrote.
  if (!o.order_id && o.ref) o.order_id = o.ref->order_id;
}
}  // namespace

void AwayReport::add_open_order(OrderId order_id, const broker::Contract& contract,
                                const broker::Order& order, const std::string& status) {
  AwayOrder& o = entry_for(order.permId, order_id, order.orderRef);
  note_identity(o, order.permId, order_id, order.orderRef);
  o.contract = contract;
  o.order = order;
  // An empty open_status means "not in the open list" to fate() and listed_working(), so a listed
  // order must get some text.
  o.open_status = status.empty() ? "Submitted" : status;
}

void AwayReport::add_execution(const broker::Contract& contract, const broker::Execution& execution) {
  const std::optional<OrderId> id =
      execution.orderId != 0 ? std::optional<OrderId>(execution.orderId) : std::nullopt;
  AwayOrder& o = entry_for(execution.permId, id, execution.orderRef);
  note_identity(o, execution.permId, id, execution.orderRef);
  if (o.contract.symbol.empty()) o.contract = contract;
  // The same execution may come twice (pushed unasked and in the answer): counted once. A
  // correction (its id one part on) replaces the execution it corrects.
  double replaced = 0.0;
  if (!execution.execId.empty()) {
    // An execution and its correction share a key. try_emplace leaves the stored pair untouched
    // when the key exists, so the old id and shares can still be compared.
    auto [at, added] = o.executions.try_emplace(execution_key(execution.execId), execution.execId, execution.shares);
    if (!added) {
      if (at->second.first == execution.execId) return;
      replaced = at->second.second;
      at->second = {execution.execId, execution.shares};
    }
  }
  // cumQty is a running total, so the largest one stands and a late, smaller one is ignored.
  if (execution.cumQty > 0) {
    if (execution.cumQty >= o.executed_shares) {
      o.executed_shares = execution.cumQty;
      o.avg_fill_price = execution.avgPrice > 0 ? execution.avgPrice : execution.price;
    }
  } else {
    // Without a running total the shares are summed: 100 shares corrected to 80 add 80 - 100,
    // leaving 80.
    o.executed_shares += execution.shares - replaced;
    if (!o.avg_fill_price) o.avg_fill_price = execution.price;
  }
}

void AwayReport::add_completed_order(const broker::Contract& contract, const broker::Order& order,
                                     const std::string& status) {
  AwayOrder& o = entry_for(order.permId, std::nullopt, order.orderRef);
  note_identity(o, order.permId, std::nullopt, order.orderRef);
  o.contract = contract;
  // The open list's order, if there is one, is kept.
  if (!o.order) o.order = order;
  o.completed_status = status.empty() ? "Cancelled" : status;
  // What it filled before it ended (a part, for one cancelled after a part fill).
  if (order.filledQuantity != broker::UNSET_DOUBLE && order.filledQuantity > o.executed_shares)
    o.executed_shares = order.filledQuantity;
}

// Touches only orders from the open list; a status for another order is dropped. The filled figure
// can only raise executed_shares, so an older report does not lower it.
void AwayReport::note_live_status(OrderId order_id, const std::string& status, double filled,
                                  double avg_fill_price) {
  for (AwayOrder& o : orders_) {
    if (o.order_id != order_id || o.open_status.empty()) continue;
    o.open_status = status;
    if (filled > o.executed_shares) o.executed_shares = filled;
    if (avg_fill_price > 0 && filled > 0) o.avg_fill_price = avg_fill_price;
    return;
  }
}

const AwayOrder* AwayReport::by_perm_id(long long perm_id) const {
  // Entries whose permanent id is unknown hold 0, so a search for 0 would return an unrelated
  // order.
  if (perm_id == 0) return nullptr;
  for (const AwayOrder& o : orders_)
    if (o.perm_id == perm_id) return &o;
  return nullptr;
}

const AwayOrder* AwayReport::by_order_id(OrderId order_id) const {
  if (order_id == 0) return nullptr;
  for (const AwayOrder& o : orders_)
    if (o.order_id == order_id) return &o;
  return nullptr;
}

std::vector<const AwayOrder*> AwayReport::for_strategy(const PositionKey& position_key) const {
  std::vector<const AwayOrder*> out;
  for (const AwayOrder& o : orders_)
    if (o.ref && o.ref->position_key == position_key) out.push_back(&o);
  return out;
}

bool AwayReport::listed_working(OrderId order_id) const {
  const AwayOrder* o = by_order_id(order_id);
  return o && !o->open_status.empty() && !status_ends_order(o->open_status);
}

}  // namespace tarnwick::engine
