// The broker's refusal of an order because its id is taken (error 103): a strategy's order is
// told on the console and in its order log, with the order and the stock, and placed again
// once under a new id, above the refused one. A second refusal of the order placed again is
// told and holds the strategy for the user: never a loop of orders.
//
// Threads: called with the engine lock held, on the broker's message thread.
#pragma once

#include <set>

#include "engine/account_positions.h"
#include "engine/broker_session.h"
#include "engine/hedge_cycle.h"
#include "engine/position_book.h"
#include "engine/records.h"
#include "engine/strategy_records.h"
#include "engine/window_dispatch.h"

namespace tarnwick::engine {

// The broker's error code for an order whose id is already taken.
inline constexpr int kDuplicateOrderIdCode = 103;

class DuplicateOrderIds {
 public:
  // `book` and `account`: where the strategy's position is found, panel or not.
  DuplicateOrderIds(BrokerSession& session, WindowDispatch& window, const PositionBook& book,
                    const AccountPositions& account, HedgeCycle& hedge, StrategyRecords records)
      : session_(session),
        window_(window),
        book_(book),
        account_(account),
        hedge_(hedge),
        position_states_(records.position_states),
        owed_orders_(records.owed_orders) {}
  DuplicateOrderIds(const DuplicateOrderIds&) = delete;
  DuplicateOrderIds& operator=(const DuplicateOrderIds&) = delete;

  // The broker refused order `order_id` as a duplicate; nothing happens unless a strategy
  // holds it.
  void on_refused(OrderId order_id);

 private:
  BrokerSession& session_;
  WindowDispatch& window_;
  const PositionBook& book_;
  const AccountPositions& account_;
  HedgeCycle& hedge_;
  OrderedMap<PositionKey, PositionState>& position_states_;
  std::map<PositionKey, OrderLeg>& owed_orders_;
  // The ids of orders placed again after a refusal: a refusal of one of them is final.
  std::set<OrderId> placed_again_;
};

}  // namespace tarnwick::engine
