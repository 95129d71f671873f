// The hedge cycle's shared bookkeeping: an order entered in its strategy's ledger before it is
// sent, and the questions the cycle's steps ask of the strategies' records.
#include "engine/hedge_cycle.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

LedgerOrder ledger_order_of(const broker::Order& order, OrderLeg leg, OrderId order_id) {
  LedgerOrder entered;
  entered.id = order_id;
  entered.order_ref = order.orderRef;
  entered.leg = leg;
  entered.action = order.action;
  entered.shares = order_shares(order);
  entered.trigger = order.auxPrice;
  entered.limit = order.lmtPrice;
  return entered;
}

HedgeCycle::HedgeCycle(IBApp& engine, BrokerSession& session, WindowDispatch& window,
                       const PositionBook& book, const AccountPositions& account, Records records)
    : engine_(engine),
      session_(session),
      window_(window),
      book_(book),
      account_(account),
      position_states_(records.position_states),
      active_orders_(records.active_orders),
      owed_orders_(records.owed_orders),
      persistence_(records.persistence) {}

std::optional<std::string> HedgeCycle::send_stock_order(const std::string& symbol, broker::Order& order,
                                                   const PositionKey& position_key, OrderLeg leg,
                                                   OrderId& order_id) {
  if (sent_ahead_.held && sent_ahead_.position_key == position_key && sent_ahead_.leg == leg) {
    // Sent already, ahead of the reports before the fill: what went out is the order.
    sent_ahead_.held = false;
    if (sent_ahead_.order) order = std::move(*std::exchange(sent_ahead_.order, std::nullopt));
    else order.orderRef = make_order_ref(position_key, leg, sent_ahead_.order_id);
    order_id = sent_ahead_.order_id;
    return std::exchange(sent_ahead_.not_sent, std::nullopt);
  }
  if (auto reason = session_.send_block_reason()) return reason;
  order_id = session_.next_id();
  order.orderRef = make_order_ref(position_key, leg, order_id);
  // In the ledger before it goes out: a Pause or a cancel-all from now on finds it.
  StrategyLedger* ledger = ledger_of(position_key);
  if (ledger) {
    LedgerOrder entered = ledger_order_of(order, leg, order_id);
    entered.connection = session_.connection_serial();
    ledger->order_sending(std::move(entered));
  }
  auto not_sent = session_.send_order(order_id, create_stock_contract(symbol), order);
  if (not_sent && (ledger = ledger_of(position_key))) ledger->order_not_sent(order_id);
  return not_sent;
}

StrategyLedger* HedgeCycle::ledger_of(const PositionKey& position_key) {
  PositionState* state = position_states_.find(position_key);
  return state ? &state->ledger : nullptr;
}

std::optional<PositionKey> HedgeCycle::strategy_of_order(OrderId order_id) const {
  if (const auto* strategy = engine::strategy_of_order(position_states_, order_id)) return strategy->first;
  return std::nullopt;
}

std::vector<OrderId> HedgeCycle::orders_to_cancel(const PositionKey& position_key) const {
  const PositionState* state = position_states_.find(position_key);
  if (!state) return {};
  // Every order of the ledger that may still fill, reported yet or not...
  std::vector<OrderId> ids = state->ledger.may_be_working_ids();
  // ...and a held order the broker reported that the ledger does not know (one of an earlier
  // run's), unless the ledger knows it is done.
  for (const auto& id : {state->entry_order_id(), state->exit_order_id()}) {
    if (!id || *id == 0 || !active_orders_.contains(*id)) continue;
    if (std::find(ids.begin(), ids.end(), *id) != ids.end() || state->ledger.order(*id)) continue;
    ids.push_back(*id);
  }
  return ids;
}

bool HedgeCycle::order_is_working(std::optional<OrderId> order_id) const {
  if (!order_id || *order_id == 0) return false;
  // The ledger that holds it answers; an order it does not hold, by the broker's last status.
  if (const auto* strategy = engine::strategy_of_order(position_states_, *order_id))
    if (const LedgerOrder* held = strategy->second.ledger.order(*order_id)) return reported_working(held->state);
  const OrderInfo* info = active_orders_.find(*order_id);
  return info && !status_ends_order(info->status);
}

bool HedgeCycle::order_may_work(std::optional<OrderId> order_id) const {
  if (!order_id || *order_id == 0) return false;
  if (const auto* strategy = engine::strategy_of_order(position_states_, *order_id))
    if (const LedgerOrder* held = strategy->second.ledger.order(*order_id)) return may_be_working(held->state);
  // Not reported yet, or reported and not ended.
  const OrderInfo* info = active_orders_.find(*order_id);
  return !info || !status_ends_order(info->status);
}

bool HedgeCycle::may_still_work(const PositionState& state, std::optional<OrderId> order_id) const {
  if (!order_id || *order_id == 0) return false;
  if (const LedgerOrder* held = state.ledger.order(*order_id)) return may_be_working(held->state);
  return order_is_working(order_id);
}

long long HedgeCycle::own_shares_of(const PositionState& state) {
  if (state.ledger.knows_shares()) return std::llround(std::abs(state.ledger.shares()));
  // An earlier run's strategy whose fills are not known: the shares its state says it holds.
  return state.current_position ? state.held_shares().value_or(0) : 0;
}

std::optional<double> HedgeCycle::other_strategies_fills(const PositionKey& position_key,
                                                         const std::string& symbol) const {
  double shares = 0.0;
  for (const auto& [key, state] : position_states_) {
    if (key == position_key || base::symbol_of_key(key) != symbol) continue;
    if (!state.ledger.knows_shares()) return std::nullopt;
    shares += state.ledger.shares();
  }
  return shares;
}

std::optional<double> HedgeCycle::account_own_shares_for(const PositionKey& position_key,
                                                         const std::string& symbol) const {
  bool others = false;
  for (const auto& [key, state] : position_states_) {
    if (key == position_key || base::symbol_of_key(key) != symbol) continue;
    if (state.shares_before_entry) return state.shares_before_entry;
    others = true;
  }
  // The stock may be behind a fill of the strategies' (its update comes after the fill's
  // report): only a stock no strategy has traded in is the account's own as it stands.
  const PositionState* state = position_states_.find(position_key);
  if (others || (state && (!state->ledger.orders().empty() || std::fabs(state->ledger.shares()) >= 0.5)))
    return std::nullopt;
  return account_.account_shares(symbol, false);
}

}  // namespace tarnwick::engine
