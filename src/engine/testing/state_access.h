// Test-only edits of the engine's state: a test that must set up a state the broker cannot
// produce (a strategy's settings spoiled after arming, a saved strategy, a stale order id)
// makes it through StateAccess, with the engine lock held for the whole edit.
#pragma once

#include <functional>

#include "engine/ib_app.h"

namespace tarnwick::engine::testing {

class StateAccess {
 public:
  StateAccess(const StateAccess&) = delete;
  StateAccess& operator=(const StateAccess&) = delete;

  // Runs `edit` on `app`'s state with the engine lock held; window work the edit causes runs
  // when the lock is released, as after any engine step.
  static void with_state_for_testing(IBApp& app, const std::function<void(StateAccess&)>& edit);

  OrderedMap<PositionKey, PositionState>& position_states() { return app_.position_states_; }
  // The strategy's state; the test makes sure there is one.
  PositionState& position_state(const PositionKey& position_key);
  store::StrategyPersistence& persistence() { return app_.persistence_; }
  PositionBook& position_book() { return app_.book_; }

 private:
  explicit StateAccess(IBApp& app) : app_(app) {}
  IBApp& app_;
};

}  // namespace tarnwick::engine::testing
