// The engine's shared strategy records as its parts see them: references to the maps the
// engine owns, all guarded by the engine lock.
#pragma once

#include <map>

#include "engine/ordered_map.h"
#include "engine/records.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine {

struct StrategyRecords {
  OrderedMap<PositionKey, PositionState>& position_states;
  OrderedMap<OrderId, OrderInfo>& active_orders;
  // The strategies that owe an order because it could not be sent (the leg owed).
  std::map<PositionKey, OrderLeg>& owed_orders;
  store::StrategyPersistence& persistence;
};

}  // namespace tarnwick::engine
