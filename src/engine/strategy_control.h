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
#include <set>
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
                  const PositionBook& book, HedgeCycle& hedge,
                  Reconciliation& reconciliation, Records records);
  StrategyControl(const StrategyControl&) = delete;
  StrategyControl& operator=(const StrategyControl&) = delete;

  // IBApp::initialize_position_trading and the rest, by the window's panel index.
  PlacementOutcome start(int pos_index, const StrategySettings& config);
  PlacementOutcome replace_config(int pos_index, const StrategySettings& config);
  void pause(int pos_index);
  PlacementOutcome resume(int pos_index);
  // Sends a cancellation for every order of the program's strategies that the broker works
  // (those of an earlier run, known by their order reference, included) and stops every
  // strategy: paused, its settings kept, and saved as paused so that the next start places
  // nothing on its own. The broker's answers are told as they come (cancel_answered,
  // cancel_refused); report_cancel_all() says what became of them.
  void cancel_all();
  // The broker's answers to cancel all's requests: the order's status after one, and a
  // refusal (10147: not found, 10148: cannot be cancelled). Nothing for another order.
  void cancel_answered(OrderId order_id, const std::string& status);
  void cancel_refused(OrderId order_id, int code, const std::string& text);
  // The outcome of the last cancel all, on the console: the orders cancelled, those the broker
  // did not cancel, and those it has not answered yet.
  void report_cancel_all();
  // Orders the broker works whose reference names the position but that its strategy (if
  // any) does not hold: an earlier run's, whose record is gone.
  std::vector<OrderId> unheld_orders_referencing(const PositionKey& position_key) const;
  // Those of `ids` (orders of an earlier run) that are stop-losses.
  std::vector<OrderId> earlier_stop_losses(const std::vector<OrderId>& ids) const;

 private:
  // The strategy runs again: a mark of the program's stop at close leaves its saved strategy.
  void running_again(const PositionKey& position_key);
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
  HedgeCycle& hedge_;
  Reconciliation& reconciliation_;
  OrderedMap<PositionKey, PositionState>& position_states_;
  OrderedMap<OrderId, OrderInfo>& active_orders_;
  std::map<PositionKey, OrderLeg>& owed_orders_;
  store::StrategyPersistence& persistence_;

  // The requests of the last cancel all and what the broker has answered so far.
  struct CancelRound {
    std::vector<OrderId> asked;  // in the order sent
    std::set<OrderId> cancelled;
    std::map<OrderId, std::string> refused;  // why not cancelled
    int left_count = 0;                      // external orders left alone
  };
  std::optional<CancelRound> cancel_round_;
};

}  // namespace tarnwick::engine
