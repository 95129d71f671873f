/*
 * Hands a test's edit a StateAccess that lives only while the engine lock is held.
 */
#include "engine/testing/state_access.h"

#include <stdexcept>

namespace tarnwick::engine::testing {

void StateAccess::with_state_for_testing(IBApp& app, const std::function<void(StateAccess&)>& edit) {
  auto lock = app.lock_state();
  StateAccess access(app);
  edit(access);
}

PositionState& StateAccess::position_state(const PositionKey& position_key) {
  PositionState* state = app_.position_states_.find(position_key);
  // A missing key throws here rather than adding an empty state.
  if (!state) throw std::logic_error("no strategy state for " + position_key);
  return *state;
}

}  // namespace tarnwick::engine::testing
