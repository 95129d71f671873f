// The broker's order reports: open orders recorded and a strategy's orders saved, status
// changes and executions logged, and "Filled" and "Cancelled" handed to the hedge cycle.
#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"
#include "engine/ledger_record.h"

namespace tarnwick::engine {

const std::pair<PositionKey, PositionState>* IBApp::strategy_holding_order(OrderId order_id) const {
  return strategy_of_order(position_states_, order_id);
}

void IBApp::note_stock_progress(const std::pair<PositionKey, PositionState>* strategy, OrderId order_id,
                                const std::string& status, double filled) {
  StockCatchUp& heard = account_.fills_heard();
  bool sent_on_connection = false;
  if (const LedgerOrder* order = strategy ? strategy->second.ledger.order(order_id) : nullptr) {
    heard.order_seen(order_id, base::symbol_of_key(strategy->first), order->action == "BUY");
    // Filled with no figure (the answer to a cancellation): filled whole.
    if (status == "Filled" && filled < 0.5) filled = static_cast<double>(order->shares);
    sent_on_connection = strategy->second.ledger.sent_on_connection(order_id, session_.connection_serial());
  }
  heard.status(order_id, filled, status_ends_order(status),
               reconciliation_.reading_open_orders() && !sent_on_connection);
}

void IBApp::keep_holds_saved() {
  for (const auto& [key, state] : position_states_) {
    const std::optional<std::string>& reason = state.held_reason;
    if (const auto saved = saved_holds_.find(key); saved != saved_holds_.end() && saved->second == reason) continue;
    for (const PositionRecord& p : account_.list())
      if (base::generate_position_key_from_dict(p) == key) {
        persistence_.set_held(p.symbol, p.right, p.strikePrice, p.expiry, reason);
        saved_holds_[key] = reason;
        break;
      }
  }
}

std::optional<PositionKey> IBApp::find_position_for_order(OrderId order_id) const {
  auto lock = lock_state();
  if (const auto* strategy = strategy_holding_order(order_id)) return strategy->first;
  return std::nullopt;
}

void IBApp::openOrder(OrderId orderId, const broker::Contract& contract, const broker::Order& order,
                      const broker::OrderState& orderState) {
  callback("openOrder", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    session_.note_order_id_seen(orderId);
    // A known order's record is updated in place (its texts keep their room).
    if (OrderInfo* known = active_orders_.find(orderId)) {
      known->permId = order.permId;
      known->orderRef = order.orderRef;
      known->totalQuantity = order.totalQuantity;
      known->status = orderState.status;
      known->action = order.action;
      known->auxPrice = order.auxPrice;
      known->lmtPrice = order.lmtPrice;
    } else {
      active_orders_.insert_or_assign(orderId, OrderInfo{orderId, order.permId, order.orderRef, order.totalQuantity,
                                                         orderState.status, order.action, order.auxPrice,
                                                         order.lmtPrice});
    }
    reconciliation_.note_open_order(orderId, contract, order, orderState.status);
    if (contract.secType == "STK")
      account_.fills_heard().order_seen(orderId, contract.symbol, order.action == "BUY");
    // The one strategy the report goes to: the one whose ledger holds the order.
    auto* strategy = strategy_of_order(position_states_, orderId);
    if (!strategy) return;
    StrategyLedger& ledger = strategy->second.ledger;
    ledger.order_reported(orderId, orderState.status, 0.0);
    // The order as the broker holds it: its size and prices, changed in TWS perhaps.
    std::optional<long long> size_before;
    if (const LedgerOrder* known = ledger.order(orderId)) {
      size_before = known->shares;
      ledger.size_reported(orderId, order.totalQuantity);
      ledger.prices_reported(orderId, order.auxPrice, order.lmtPrice);
    }
    const std::optional<PositionKey> position_key = strategy->first;
    // An order of the strategy's that the cycle has moved on from: its report is logged, but
    // neither lifts a hold nor fills the panel's form.
    const bool current = ledger.current_leg_of(orderId).has_value();
    // The strategy's own evidence decides, never whether the window has built its panel yet: a
    // report that comes first is saved and logged as any other, and the panel shows it once built.
    PositionRecord made;
    const PositionRecord& record = strategy_position(*position_key, book_, account_, made);
    PositionState& state = *position_states_.find(*position_key);
    if (const LedgerOrder* known = state.ledger.order(orderId); known && size_before && *size_before != known->shares)
      tell_size_changed(*position_key, state, *known, *size_before);
    // Heard of at the broker: what the strategy was held for is known now.
    if (current && !status_ends_order(orderState.status)) state.hold_lifted();
    // Every report of the order would save the same record again; the file is rewritten only
    // when the record changes, which keeps disk writes off the path from a fill to its order.
    if (const auto leg_of = state.ledger.current_leg_of(orderId)) {
      const OrderLeg leg = *leg_of;
      // A record saved now is called saved once the file holds it (SaveNotices); one saved
      // before, when the file is known to hold it. A fill's report does not rewrite the record
      // for the shares alone: the next order's report carries them, and no disk write stands
      // between the fill and that order.
      if (!keep_order_saved(*position_key, record, state, leg, order.permId, orderState.status == "Filled") &&
          save_notices_.known_saved(*position_key, leg, order.permId))
        log_to_position_later(*position_key, [leg, perm_id = order.permId] { return order_saved_line(leg, perm_id); });
    }
    log_to_position_later(*position_key, [orderId, buy = order.action == "BUY", quantity = order.totalQuantity,
                                          limit = order.lmtPrice, status = orderState.status] {
      return "Order " + std::to_string(orderId) + ": " + (buy ? "BUY" : "SELL") + " " + text::float_text(quantity) +
             " @ " + dollars(limit) + " - " + status;
    });
    const bool paused = state.paused;
    if (current) {
      window_.tell(window_event::ConfigFromOrder{*position_key, orderId, window_event::OrderFormValues::of(order)});
      if (!paused) window_.tell(window_event::Controls{*position_key, false});
    }
    window_.tell(window_event::StatusIndicator{*position_key});
  });
}

void IBApp::tell_size_changed(const PositionKey& position_key, const PositionState& state, const LedgerOrder& order,
                              long long size_before) {
  const std::string id = std::to_string(order.id);
  const bool exit = order.leg == OrderLeg::kExit;
  log_to_position(position_key, std::string(exit ? "Stop-loss" : "Entry") + " order " + id + " size changed in TWS: " +
                                    std::to_string(size_before) + " -> " + std::to_string(order.shares) + " shares");
  if (!exit) return;
  // A stop-loss raised above the strategy's shares would sell the account's own.
  if (const long long beyond = state.ledger.shares_beyond(order.id); beyond > 0) {
    const std::string symbol = base::symbol_of_key(position_key);
    const std::string line = "stop-loss order " + id + " now sells " + std::to_string(order.shares) + " " + symbol +
                             " shares, " + std::to_string(beyond) + " beyond the strategy's " +
                             std::to_string(order.shares - beyond) +
                             " - if it fills, the strategy is held and nothing is placed";
    say("⚠️  " + position_key + ": " + line);
    log_to_position(position_key, "Warning: " + line);
  }
  // One cut below them leaves the rest bare. The order stays as the user made it.
  if (const long long left = state.ledger.shares_left_after(order.id); left > 0) {
    const std::string symbol = base::symbol_of_key(position_key);
    const std::string rest = std::to_string(left);
    const std::string line = "stop-loss order " + id + " now sells " + std::to_string(order.shares) + " " + symbol +
                             " shares of the strategy's " + std::to_string(order.shares + left) + " - " + rest + " " +
                             symbol + " shares without a stop-loss; the order is left as changed, and once it fills " +
                             "the " + rest + " left get a stop-loss of their own";
    say("⚠️  " + position_key + ": " + line);
    log_to_position(position_key, "Warning: " + line);
  }
}

bool IBApp::keep_order_saved(const PositionKey& position_key, const PositionRecord& record,
                             const PositionState& state, OrderLeg leg, long long perm_id, bool shares_can_wait) {
  const bool entry = leg == OrderLeg::kEntry;
  // The order id is kept beside the permanent id, so that a later run never hands it out again.
  const std::optional<std::int64_t> order_id = entry ? state.entry_order_id() : state.exit_order_id();
  std::optional<double> strategy_shares =
      state.ledger.knows_shares() ? std::optional(state.ledger.shares()) : std::nullopt;
  std::optional<double> order_filled =
      order_id && state.ledger.order(*order_id) ? std::optional(state.ledger.filled_shares(*order_id)) : std::nullopt;
  if (shares_can_wait)
    if (const auto saved = saved_order_memo_.shares_saved_for(position_key, leg, perm_id)) {
      strategy_shares = saved->strategy_shares;
      order_filled = saved->order_filled;
    }
  const SavedOrderMemo::Inputs seen{position_key, leg, perm_id, state.config.texts(), state.shares_before_entry,
                                    persistence_.generation(), strategy_shares, order_filled};
  if (saved_order_memo_.holds(seen)) return false;
  const StrategyConfig config =
      with_ledger_members(with_shares_before_entry(entry ? state.config.texts() : stop_loss_record_config(state.config),
                                                   state.shares_before_entry),
                          state.ledger, order_id);
  bool saved = false;
  if (!persistence_.holds_saved_order(record.symbol, record.right, record.strikePrice, record.expiry,
                                      leg_name(leg), perm_id, config, order_id)) {
    save_notices_.expect(persistence_.save_number() + 1, position_key, leg, perm_id);
    if (entry)
      persistence_.save_entry_order(record.symbol, record.right, record.strikePrice, record.expiry, perm_id, config,
                                    order_id);
    else
      persistence_.save_exit_order(record.symbol, record.right, record.strikePrice, record.expiry, perm_id, config,
                                   order_id);
    saved = true;
  }
  saved_order_memo_.remember({position_key, leg, perm_id, state.config.texts(), state.shares_before_entry,
                              persistence_.generation(), strategy_shares, order_filled});
  return saved;
}

void IBApp::orderStatus(OrderId orderId, const std::string& status, double filled,
                        double /*remaining*/, double avgFillPrice, long long /*permId*/,
                        int /*parentId*/, double /*lastFillPrice*/, int /*clientId*/,
                        const std::string& /*whyHeld*/, double /*mktCapPrice*/) {
  callback("orderStatus", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    session_.note_order_id_seen(orderId);
    // A report that comes while the lists after a connection are still awaited is part of them.
    reconciliation_.note_status(orderId, status, filled, avgFillPrice);
    // The one strategy the report goes to, the one whose ledger holds the order, found before
    // its ledger takes the report (a stop-loss's fill closes the cycle there and lets its
    // orders go).
    auto* strategy = strategy_of_order(position_states_, orderId);
    const std::optional<PositionKey> position_key =
        strategy ? std::optional<PositionKey>(strategy->first) : std::nullopt;
    note_stock_progress(strategy, orderId, status, filled);
    if (strategy) strategy->second.ledger.order_reported(orderId, status, filled);
    control_.cancel_answered(orderId, status);
    OrderInfo* info = active_orders_.find(orderId);
    if (!info) {
      // Ended before any report of it (the broker refused it at once): the strategy whose ledger
      // holds it is told, with the reason.
      if (status == "Inactive") hedge_.order_made_inactive(orderId);
      return;
    }
    info->status = status;
    if (!position_key || !position_states_.contains(*position_key)) return;
    const std::string id = std::to_string(orderId);
    // (A panel not built yet draws its status from the strategy when it is.)
    const auto refresh_status = [&] { window_.tell(window_event::StatusIndicator{*position_key}); };
    // An order the cycle has moved on from: its end is its ledger's and its log's; the cycle
    // does not wait for it.
    const bool current = position_states_.find(*position_key)->ledger.current_leg_of(orderId).has_value();
    if (status == "Submitted") {
      log_to_position_later(*position_key, [orderId] {
        return "Order " + std::to_string(orderId) + ": SUBMITTED (waiting for trigger)";
      });
      refresh_status();
    } else if (status == "Filled") {
      log_to_position_later(*position_key, [orderId, avgFillPrice] {
        return "Order " + std::to_string(orderId) + ": FILLED @ " + dollars(avgFillPrice);
      });
      hedge_.handle_order_fill(*position_key, orderId, avgFillPrice);
    } else if (status_cancels_order(status) && filled > 0.5 &&
               position_states_.find(*position_key)->entry_order_id() == orderId) {
      // Part filled, the rest cancelled: the filled shares are held and get their stop-loss.
      active_orders_.erase(orderId);
      log_to_position(*position_key, "Order " + id + ": CANCELLED after " + text::float_text(filled) +
                                         " shares filled @ " + dollars(avgFillPrice));
      hedge_.on_entry_part_filled(*position_key, static_cast<long long>(filled + 0.5), avgFillPrice);
      refresh_status();
    } else if (status_cancels_order(status)) {
      if (current) {
        active_orders_.erase(orderId);
        hedge_.handle_order_cancellation(*position_key, orderId);
      }
      refresh_status();
      log_to_position(*position_key, "Order " + id + ": CANCELLED");
    } else if (status == "Inactive") {
      log_to_position(*position_key, "Order " + id + ": Inactive");
      if (current) hedge_.order_made_inactive(orderId);
      refresh_status();
    } else if (status == "PreSubmitted") {
      log_to_position(*position_key, "Order " + id + ": PRE-SUBMITTED");
    } else {
      log_to_position(*position_key, "Order " + id + ": " + status);
    }
    if (status == "Filled") forget_settled_orders();
  });
}

class IBApp::FillAheadHold final : public broker::FillAheadListener::Hold {
 public:
  FillAheadHold(IBApp& app, OrderId order_id, double avg_fill_price)
      : lock_(app, StateLock::OnTheWayToAnOrder{}), app_(app), order_id_(order_id), avg_fill_price_(avg_fill_price) {}
  ~FillAheadHold() override {
    try {
      app_.settle_fill_ahead(order_id_, avg_fill_price_);
    } catch (const std::exception& e) {
      app_.say(std::string("❌ ERROR in orderStatus callback: ") + e.what());
    } catch (...) {
      app_.say("❌ ERROR in orderStatus callback: unknown error");
    }
  }

 private:
  StateLock lock_;
  IBApp& app_;
  OrderId order_id_;
  double avg_fill_price_;
};

std::unique_ptr<broker::FillAheadListener::Hold> IBApp::order_filled_ahead(
    OrderId order_id, double avg_fill_price, const std::vector<broker::OrderSizeAhead>& sizes_ahead) {
  auto hold = std::make_unique<FillAheadHold>(*this, order_id, avg_fill_price);
  // While the lists after a connection are gathered, a report is part of them first.
  if (!reconciliation_.reconciliation_completed() || reconciliation_.gathering_lists()) return nullptr;
  if (!active_orders_.find(order_id)) return nullptr;
  // The decision here must meet what the handling will: a size changed in the same read is the
  // handling's to take.
  for (const broker::OrderSizeAhead& report : sizes_ahead)
    if (changes_a_strategy_orders_size(report)) return nullptr;
  const auto* strategy = strategy_holding_order(order_id);
  if (!strategy || !hedge_.send_ahead_of_fill(strategy->first, strategy->second, order_id)) return nullptr;
  return hold;
}

bool IBApp::changes_a_strategy_orders_size(const broker::OrderSizeAhead& report) const {
  const long long reported = std::llround(report.total_quantity);
  if (reported <= 0) return false;  // a report without a size keeps the one known
  const auto* strategy = strategy_of_order(position_states_, report.order_id);
  if (!strategy) return false;
  if (const LedgerOrder* known = strategy->second.ledger.order(report.order_id)) return known->shares != reported;
  const OrderInfo* info = active_orders_.find(report.order_id);
  return !info || std::llround(info->totalQuantity) != reported;
}

void IBApp::settle_fill_ahead(OrderId order_id, double avg_fill_price) {
  if (!hedge_.holds_order_sent_ahead()) return;
  if (OrderInfo* info = active_orders_.find(order_id)) info->status = "Filled";
  // As its status will say: filled, in its ledger too.
  if (auto* strategy = strategy_of_order(position_states_, order_id)) {
    const PositionKey position_key = strategy->first;
    strategy->second.ledger.order_reported(order_id, "Filled", 0.0);
    hedge_.handle_order_fill(position_key, order_id, avg_fill_price);
  }
  hedge_.drop_order_sent_ahead();
}

void IBApp::forget_settled_orders() {
  std::set<OrderId> held;
  for (const auto& [key, state] : position_states_)
    for (const auto& id : {state.entry_order_id(), state.exit_order_id()})
      if (id) held.insert(*id);
  std::vector<OrderId> settled;
  for (const auto& [order_id, info] : active_orders_)
    if (status_ends_order(info.status) && !held.contains(order_id))
      settled.push_back(order_id);
  for (OrderId order_id : settled) active_orders_.erase(order_id);
}

void IBApp::execDetails(int reqId, const broker::Contract& contract,
                        const broker::Execution& execution) {
  callback("execDetails", [&] {
    auto lock = lock_state();
    session_.note_order_id_seen(execution.orderId);
    // The strategy's own fills, each execution once, whichever list or report brings it (the
    // strategy file takes the shares they add up to with the order's next report).
    if (auto* strategy = strategy_of_order(position_states_, execution.orderId))
      strategy->second.ledger.fill(execution.execId, execution.orderId, execution.shares, execution.price,
                                   execution.cumQty);
    // A fill heard live, which the account's stock shows only later.
    if (reqId == -1 && contract.secType == "STK")
      account_.fills_heard().execution(execution.orderId, contract.symbol, execution.side == "BOT", execution.execId,
                                       execution.shares);
    if (reconciliation_.take_execution(reqId, contract, execution)) return;
    const auto position_key = find_position_for_order(execution.orderId);
    if (!position_key) return;
    log_to_position_later(*position_key, [shares = execution.shares, price = execution.price] {
      return "Execution: " + text::float_text(shares) + " @ " + dollars(price);
    });
  });
}

void IBApp::execDetailsEnd(int reqId) {
  callback("execDetailsEnd", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    reconciliation_.executions_ended(reqId);
  });
}

void IBApp::completedOrder(const broker::Contract& contract, const broker::Order& order,
                           const broker::OrderState& orderState) {
  callback("completedOrder", [&] {
    auto lock = lock_state();
    // A completed order carries no order id; the program's own name theirs in the reference.
    session_.note_order_id_seen(order.orderId);
    if (const auto ref = parse_order_ref(order.orderRef)) session_.note_order_id_seen(ref->order_id);
    reconciliation_.take_completed_order(contract, order, orderState.status);
  });
}

void IBApp::completedOrdersEnd() {
  callback("completedOrdersEnd", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    reconciliation_.completed_orders_ended();
  });
}

void IBApp::openOrderEnd() {
  callback("openOrderEnd", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    reconciliation_.open_orders_ended();
  });
}

}  // namespace tarnwick::engine
