// The engine's shared strategy records as its parts see them: references to the maps the
// engine owns, all guarded by the engine lock.
#pragma once

#include <map>

#include "engine/ordered_map.h"
#include "engine/records.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine {

// The strategy an order's reports go to, one lookup for every report: the one whose ledger
// holds the order (every order of a strategy enters its ledger when the engine first learns of
// it), whether or not it is the cycle's current one. An earlier run's order that the broker's
// lists named as a strategy's current order and no ledger holds goes to that strategy. Null for
// none (and for id 0, which the broker gives every order placed in TWS). Valid while the
// strategies are not changed.
template <typename States>
auto* strategy_of_order(States& states, OrderId order_id) {
  decltype(&*states.begin()) named = nullptr;
  if (order_id == 0) return named;
  for (auto& entry : states) {
    if (entry.second.ledger.order(order_id)) return &entry;
    if (!named && entry.second.ledger.current_leg_of(order_id)) named = &entry;
  }
  return named;
}

struct StrategyRecords {
  OrderedMap<PositionKey, PositionState>& position_states;
  OrderedMap<OrderId, OrderInfo>& active_orders;
  // The strategies that owe an order because it could not be sent (the leg owed).
  std::map<PositionKey, OrderLeg>& owed_orders;
  store::StrategyPersistence& persistence;
};

}  // namespace tarnwick::engine
