// The user's commands on the strategies, from the window: Start (arming a position, over an
// earlier strategy or an earlier run's shares), new settings for a paused strategy, Pause,
// Resume and cancel all. Start and Resume ask the strategy decision (through the
// reconciliation's evidence) before they place anything; the orders go out through the hedge
// cycle.
//
// Threads: the GUI thread; each command takes the engine lock for its whole run.
#pragma once

#include <optional>
#include <map>
#include <string>
#include <vector>

#include "engine/account_positions.h"
#include "engine/broker_session.h"
#include "engine/hedge_cycle.h"
#include "engine/strategy_records.h"
#include "engine/ordered_map.h"
#include "engine/position_book.h"
#include "engine/reconciliation.h"
#include "engine/records.h"
#include "engine/strategy_config.h"
#include "engine/window_dispatch.h"

namespace tarnwick::engine {

class IBApp;

class StrategyControl {
 public:
  // The shared records the commands read and change, all guarded by the engine lock.
  using Records = StrategyRecords;
  // `engine` takes the lock and writes the stamped console lines of cancel all.
  StrategyControl(IBApp& engine, BrokerSession& session, WindowDispatch& window,
                  const PositionBook& book, const AccountPositions& account, HedgeCycle& hedge,
                  Reconciliation& reconciliation, Records records);
  StrategyControl(const StrategyControl&) = delete;
  StrategyControl& operator=(const StrategyControl&) = delete;

  // IBApp::initialize_position_trading and the rest, by the window's panel index.
  PlacementOutcome start(int pos_index, const StrategySettings& config);
  PlacementOutcome replace_config(int pos_index, const StrategySettings& config);
  void pause(int pos_index);
  PlacementOutcome resume(int pos_index);
  void cancel_all();
  // Orders the broker works whose reference names the position but that its strategy (if
  // any) does not hold: an earlier run's, whose record is gone.
  std::vector<OrderId> unheld_orders_referencing(const PositionKey& position_key) const;

 private:
  // The key of the record at the index when that record owns it; none for a duplicate.
  std::optional<PositionKey> owned_key_at(int pos_index) const;
  // Start over an earlier run's entry whose shares were taken (the day's lists show it
  // executed, no stop-loss followed): their stop-loss while the account holds them, else the
  // usual entry (the line says why); none when Start goes on to the entry.
  std::optional<PlacementOutcome> start_over_earlier_entry(const PositionKey& position_key,
                                                           const std::string& symbol,
                                                           const StrategySettings& config, HedgeSide side);

  IBApp& engine_;
  BrokerSession& session_;
  WindowDispatch& window_;
  const PositionBook& book_;
  const AccountPositions& account_;
  HedgeCycle& hedge_;
  Reconciliation& reconciliation_;
  OrderedMap<PositionKey, PositionState>& position_states_;
  OrderedMap<OrderId, OrderInfo>& active_orders_;
  std::map<PositionKey, OrderLeg>& owed_orders_;
};

}  // namespace tarnwick::engine
