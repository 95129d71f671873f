// Strategy control from the window (pause, resume, cancel all), the release of a position
// that is gone, a position's status and its order log.
#include <set>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

// ---------------------------------------------------------------- pause, resume, cancel all

void IBApp::pause_position(int pos_index) {
  auto lock = lock_state();
  const auto position_key = owned_key_at(pos_index);
  if (!position_key || !position_states_.contains(*position_key)) return;
  hedge_.pause_strategy(*position_key);
}

PlacementOutcome IBApp::resume_position(int pos_index) {
  auto lock = lock_state();
  const auto position_key = owned_key_at(pos_index);
  if (!position_key) return PlacementOutcome::kInvalidIndex;
  PositionState* state = position_states_.find(*position_key);
  if (!state) return PlacementOutcome::kInvalidIndex;
  log_to_position(*position_key, "RESUME requested - restarting trading");
  const PositionRecord record = *window_record(pos_index);
  const HedgeSide side = hedge_side_of_right(record.right);
  const StrategyDecision decision =
      decide_strategy(reconciliation_.evidence_for(*position_key, *state, DecisionMoment::kResume));
  reconciliation_.write_decision_lines(*position_key, decision);
  PlacementOutcome outcome = PlacementOutcome::kNotSent;
  if (decision.kind == ActionKind::kCancelAgain) {
    // An earlier order still works: nothing is placed beside it; its cancellation goes again.
    const OrderId id = *decision.order_id;
    if (const auto reason = session_.send_cancel(id))
      log_to_position(*position_key, "Cancellation of order " + std::to_string(id) + " NOT SENT - " + *reason);
    else
      log_to_position(*position_key, "Cancelled order " + std::to_string(id));
  } else if (decision.kind == ActionKind::kWait) {
    // Its cancellation went out: Resume is clicked again once the broker confirms it.
  } else if (decision.kind == ActionKind::kHold) {
    state->held_reason = decision.console.empty() ? std::string("held") : decision.console.front();
  } else {
    state->paused = false;
    state->entry_order_id.reset();
    state->exit_order_id.reset();
    owed_orders_.erase(*position_key);
    if (decision.kind == ActionKind::kProtectShares) {
      if (!state->entry_action) state->entry_action = entry_action_of(side);
      state->current_position = state->entry_action;
      const double entry_price = state->entry_price.value_or(0.0);
      log_to_position(*position_key, "Placing new exit order (entry was @ " + dollars(entry_price) + ")");
      outcome = hedge_.place_exit_order(*position_key, entry_price, side, decision.shares);
    } else {
      log_to_position(*position_key, std::string("Placing new ") + side_name(side) + " entry order");
      const StrategyConfig config = state->config;
      outcome = hedge_.place_entry_order(pos_index, config, *position_key, side);
    }
  }
  if (outcome != PlacementOutcome::kPlaced) {
    // Nothing went out: the panel keeps offering Resume.
    window_.tell(window_event::BulkButtons{});
    window_.tell(window_event::StatusIndicator{*position_key});
    return outcome;
  }
  window_.tell(window_event::BulkButtons{});
  log_to_position(*position_key, "Position RESUMED - trading reactivated");
  window_.tell(window_event::Controls{*position_key, false});
  window_.tell(window_event::StatusIndicator{*position_key});
  return outcome;
}

void IBApp::cancel_all_orders() {
  auto lock = lock_state();
  std::set<OrderId> held;
  for (const auto& [key, state] : position_states_)
    for (const auto& id : {state.entry_order_id, state.exit_order_id})
      if (id) held.insert(*id);
  int cancelled_count = 0;
  int left_count = 0;
  std::set<OrderId> sent;
  for (OrderId order_id : active_orders_.keys()) {
    if (held.count(order_id)) {
      if (const auto reason = session_.send_cancel(order_id)) {
        log_message("Cancellation of app order " + std::to_string(order_id) + " NOT SENT - " +
                    *reason);
      } else {
        log_message("Cancelled app order " + std::to_string(order_id));
        sent.insert(order_id);
        ++cancelled_count;
      }
    } else {
      log_message("Skipped external order " + std::to_string(order_id) + " (not created by app)");
      ++left_count;
    }
  }
  log_message("Cancelled " + std::to_string(cancelled_count) + " app orders, left " +
              std::to_string(left_count) + " external orders untouched");
  for (OrderId order_id : sent) active_orders_.erase(order_id);
}

// ---------------------------------------------------------------- a position that is gone

int IBApp::cleanup_orphaned_position_state(const PositionKey& position_key, const std::string& reason) {
  auto lock = lock_state();
  PositionState* state = position_states_.find(position_key);
  if (!state) return 0;
  const std::string rule(70, '=');
  say("");
  say(rule);
  say("🧹 CLEANING UP ORPHANED STATE: " + position_key);
  say("   Reason: " + reason);
  const auto entry_order_id = state->entry_order_id;
  const auto exit_order_id = state->exit_order_id;
  int orders_cancelled = 0;
  const auto cancel = [&](const std::optional<OrderId>& id, const char* kind) {
    if (!id || !active_orders_.contains(*id)) return;
    say(std::string("   Cancelling ") + kind + " order " + std::to_string(*id));
    if (session_.send_cancel(*id)) return;  // not sent: still open at the broker, so kept
    active_orders_.erase(*id);
    ++orders_cancelled;
  };
  cancel(entry_order_id, "entry");
  cancel(exit_order_id, "exit");
  try {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
      const auto sep = position_key.find('_', start);
      parts.push_back(position_key.substr(start, sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    if (parts.size() == 4) {
      const double strike_price = price_from_text(parts[2]);
      persistence_.remove_entry_order(parts[0], parts[1], strike_price, parts[3]);
      persistence_.remove_exit_order(parts[0], parts[1], strike_price, parts[3]);
      say("   Removed persistence entries for " + parts[0] + " " + parts[1] + " $" +
          text::float_text(strike_price));
    }
  } catch (const std::exception& e) {
    say(std::string("   Warning: Could not parse position_key for persistence cleanup: ") + e.what());
  }
  position_states_.erase(position_key);
  owed_orders_.erase(position_key);
  say("   Removed from position_states");
  if (order_logs_.erase(position_key)) say("   Removed from order_logs");
  say("✅ CLEANUP COMPLETE: Cancelled " + std::to_string(orders_cancelled) + " orders");
  say(rule + "\n");
  release_symbol_if_unfollowed(position_key.substr(0, position_key.find('_')));
  return orders_cancelled;
}

// ---------------------------------------------------------------- status and order log

PositionStatus IBApp::get_position_status(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  if (!state) return {"⚪", "No strategy"};
  if (state->paused) return {"⚪", "Paused"};
  if (state->held_reason && !hedge_.order_is_working(state->exit_order_id))
    return {"🔴", "Held - nothing placed, see the order log"};
  if (hedge_.order_is_working(state->exit_order_id)) return {"🟡", "Position hedged - stop-loss active"};
  if (hedge_.order_is_working(state->entry_order_id)) return {"🟢", "Entry order pending"};
  return {"🔴", "No active orders - unhedged"};
}

// ---------------------------------------------------------------- single records, read under the lock

std::optional<PositionState> IBApp::position_state(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  return state ? std::optional(*state) : std::nullopt;
}

bool IBApp::has_position_state(const PositionKey& position_key) const {
  auto lock = lock_state();
  return position_states_.contains(position_key);
}

std::size_t IBApp::position_state_count() const {
  auto lock = lock_state();
  return position_states_.size();
}

bool IBApp::has_active_order(OrderId order_id) const {
  auto lock = lock_state();
  return active_orders_.contains(order_id);
}

std::vector<OrderLogLine> IBApp::order_log(const PositionKey& position_key) const {
  auto lock = lock_state();
  const auto found = order_logs_.find(position_key);
  return found != order_logs_.end() ? found->second : std::vector<OrderLogLine>{};
}

std::optional<StockPositionRecord> IBApp::stock_position(const std::string& symbol) const {
  auto lock = lock_state();
  const auto found = account_.stock_positions().find(symbol);
  if (found == account_.stock_positions().end()) return std::nullopt;
  return found->second;
}

std::optional<store::SavedStrategy> IBApp::saved_strategy(const std::string& symbol,
                                                          const std::string& option_type,
                                                          double strike_price,
                                                          const std::string& expiry) const {
  auto lock = lock_state();
  return persistence_.get_strategy(symbol, option_type, strike_price, expiry);
}

bool IBApp::has_saved_active_strategy(const std::string& symbol, const std::string& option_type,
                                      double strike_price, const std::string& expiry) const {
  auto lock = lock_state();
  return persistence_.has_active_strategy(symbol, option_type, strike_price, expiry);
}

namespace {
std::optional<std::string> status_of(const OrderedMap<OrderId, OrderInfo>& orders, std::optional<OrderId> id) {
  if (!id || *id == 0) return std::nullopt;
  const OrderInfo* info = orders.find(*id);
  if (!info) return std::nullopt;
  return info->status;
}
}  // namespace

std::vector<IBApp::StrategySnapshot> IBApp::strategy_snapshots() const {
  auto lock = lock_state();
  std::vector<StrategySnapshot> out;
  out.reserve(position_states_.size());
  for (const auto& [key, state] : position_states_)
    out.push_back({key, state, status_of(active_orders_, state.entry_order_id),
                   status_of(active_orders_, state.exit_order_id)});
  return out;
}

std::optional<IBApp::StrategySnapshot> IBApp::strategy_snapshot(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  if (!state) return std::nullopt;
  return StrategySnapshot{position_key, *state, status_of(active_orders_, state->entry_order_id),
                          status_of(active_orders_, state->exit_order_id)};
}

void IBApp::log_to_position(const PositionKey& position_key, const std::string& message) {
  auto lock = lock_state();
  window_.log_line(position_key, message);
}

}  // namespace tarnwick::engine
