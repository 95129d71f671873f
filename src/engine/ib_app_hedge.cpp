// Arming a position (Start), over an earlier strategy or an earlier run's shares, and new
// settings for a paused one; the cycle itself runs in HedgeCycle (hedge_cycle.h).
#include <cmath>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
std::string ids_text(const std::vector<OrderId>& ids) {
  // Written through text::Value so that the ids read like the other lists on the console, such as
  // the position keys printed after a Start.
  std::vector<text::Value> values;
  for (OrderId id : ids) values.emplace_back(static_cast<long long>(id));
  return text::Value(text::Value::List(values)).str();
}
}  // namespace

std::vector<OrderId> IBApp::unheld_orders_referencing(const PositionKey& position_key) const {
  // Takes no lock itself; initialize_position_trading calls it with the lock held. Without a
  // strategy state is null, and every order still open under the key's reference counts as unheld.
  const PositionState* state = position_states_.find(position_key);
  std::vector<OrderId> found;
  for (const auto& [order_id, info] : active_orders_) {
    if (is_final_status(info.status)) continue;
    const auto ref = parse_order_ref(info.order.orderRef);
    if (!ref || ref->position_key != position_key) continue;
    // The strategy's own entry and stop-loss are left out: with orders 7 and 8 referring to the
    // key and the strategy holding 8, only 7 is returned.
    if (state && (state->entry_order_id == order_id || state->exit_order_id == order_id)) continue;
    found.push_back(order_id);
  }
  return found;
}

std::optional<PlacementOutcome> IBApp::start_over_earlier_entry(const PositionKey& position_key,
                                                                const std::string& symbol,
                                                                const StrategyConfig& config, HedgeSide side) {
  // An empty result tells the caller to go on to a new entry; any outcome returned means that the
  // Start has been dealt with here.
  const auto earlier = reconciliation_.earlier_runs_last_fill_was_entry(position_key);
  if (!earlier) return std::nullopt;
  const std::string id = std::to_string(earlier->order_id);
  const std::string shares = std::to_string(earlier->shares);
  // Brings both sides to a positive count: shares bought count as they are, shares sold short are
  // negative in the account and are turned round.
  const double sign = entry_action_of(side) == std::string("BUY") ? 1.0 : -1.0;
  const auto account = account_.account_shares(symbol, false);
  // What the account holds apart from the other strategies. With 300 in the account and 200
  // belonging to others, 100 remain and cover an earlier entry of 100; with 250 in the account,
  // the 50 left do not. For a sold entry, -100 times -1 gives the 100 to compare.
  const double beside = account ? *account - hedge_.other_strategies_shares(position_key, symbol) : 0.0;
  if (!account || sign * beside < static_cast<double>(earlier->shares)) {
    say("⚠️  " + position_key + ": entry order " + id + " of an earlier run filled " + shares +
        " shares today, and the account no longer holds them - starting with a new entry");
    return std::nullopt;
  }
  say("🛡️ EARLIER RUN'S SHARES HELD: " + position_key + " - entry order " + id + " of an earlier run filled " +
      shares + " shares today and no stop-loss followed; the account holds " + text::float_text(*account) +
      " - placing their stop-loss instead of a new entry");
  PositionState state;
  state.config = config;
  // From here the state is filled in as if this strategy's own entry had just filled, though it
  // has no entry order id.
  state.entry_action = entry_action_of(side);
  state.current_position = state.entry_action;
  state.entry_price = earlier->price;
  // Works back to the holding before the earlier entry: 150 now after buying 100 gives 50, and
  // -100 now after selling 100 gives 0.
  state.shares_before_entry = beside - sign * static_cast<double>(earlier->shares);
  // Stored before the stop-loss is placed, as place_exit_order is given the key and not the state.
  position_states_.insert_or_assign(position_key, std::move(state));
  owed_orders_.erase(position_key);
  log_to_position(position_key, std::string("Trading initialized for ") + side_name(side) +
                                    " hedge - entry order " + id + " of an earlier run filled " + shares +
                                    " shares, placing their stop-loss");
  return hedge_.place_exit_order(position_key, earlier->price.value_or(0.0), side, earlier->shares);
}

// ---------------------------------------------------------------- arming and entries

PlacementOutcome IBApp::initialize_position_trading(int pos_index, const StrategyConfig& config) {
  // Held from the checks to the placing, so that no order report can change the strategy between
  // the decision and the order that follows from it.
  auto lock = lock_state();
  say("Initializing trading for position " + std::to_string(pos_index) +
      " with config: " + config_value(config).str());
  const auto position_key = owned_key_at(pos_index);
  if (!position_key) {
    // A duplicate's key belongs to the record listed first: nothing is armed for it.
    say("Error: Invalid position index " + std::to_string(pos_index));
    return PlacementOutcome::kInvalidIndex;
  }
  say("Using position key: " + *position_key);
  // Orders of the earlier strategy that the broker still works would be left unmanaged.
  if (const PositionState* old = position_states_.find(*position_key)) {
    // Only working orders stand in the way. An earlier strategy whose orders have all ended passes
    // on to the evidence check further down.
    std::vector<OrderId> working;
    for (const auto& id : {old->entry_order_id, old->exit_order_id})
      if (hedge_.order_is_working(id)) working.push_back(*id);
    if (!working.empty()) {
      say("⚠️  Start refused for " + *position_key +
          ": its strategy still has orders at the broker " + ids_text(working) +
          " - pause it before starting again");
      log_to_position(*position_key, "Start refused - orders " + ids_text(working) +
                                         " are still active at the broker; pause first");
      return PlacementOutcome::kRefused;
    }
  }
  // Orders the broker still works under this strategy's reference that no strategy holds: an
  // earlier run's, whose record is gone (a strategy file lost or unreadable). A new entry
  // beside them would double the hedge.
  if (const std::vector<OrderId> left = unheld_orders_referencing(*position_key); !left.empty()) {
    say("⚠️  Start refused for " + *position_key + ": the broker still works orders " + ids_text(left) +
        " placed for this position by an earlier run - cancel them in TWS before starting again");
    log_to_position(*position_key, "Start refused - orders " + ids_text(left) +
                                       " of an earlier run are still active at the broker; cancel them in TWS first");
    return PlacementOutcome::kRefused;
  }
  // Dereferenced without a test, so it relies on the index having been accepted by owned_key_at
  // above.
  const PositionRecord record = *window_record(pos_index);
  const HedgeSide side = hedge_side_of_right(record.right);
  // The texts are read before anything is stored, so that settings no order can carry
  // leave no running strategy without orders behind.
  if (const auto problem = hedge_.settings_problem(config, side)) {
    say("❌ Start refused for " + *position_key + ": " + *problem);
    log_to_position(*position_key, "Start refused - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  // Only a key without a strategy is checked against an earlier run's fill; where a strategy
  // exists, its own evidence decides below.
  if (!position_states_.find(*position_key))
    if (const auto outcome = start_over_earlier_entry(*position_key, record.symbol, config, side)) return *outcome;
  PositionState state;
  state.config = config;
  if (const PositionState* old = position_states_.find(*position_key)) {
    // Over an existing strategy: its shares, where held, are protected before any entry.
    StrategyEvidence evidence = reconciliation_.evidence_for(*position_key, *old, DecisionMoment::kStart);
    // A hold refuses the Start, shares found held get a stop-loss, and any other decision falls
    // through to a new entry.
    const StrategyDecision decision = decide_strategy(evidence);
    if (decision.kind == ActionKind::kHold) {
      reconciliation_.write_decision_lines(*position_key, decision);
      say("⚠️  Start refused for " + *position_key + ": its shares may be held");
      // The old strategy stays in place and takes the first console line as its hold reason, so
      // decision.console must not be empty here. A set reason is what get_position_status shows as
      // "Held".
      position_states_.find(*position_key)->held_reason = decision.console.front();
      return PlacementOutcome::kRefused;
    }
    // Carried over for both ways on, the stop-loss and the new entry, so that the count from
    // before the old strategy's entry is not lost.
    state.shares_before_entry = old->shares_before_entry;
    if (decision.kind == ActionKind::kProtectShares) {
      reconciliation_.write_decision_lines(*position_key, decision);
      state.entry_action = entry_action_of(side);
      state.current_position = state.entry_action;
      // Read before the insert below, which overwrites the state that old points to.
      state.entry_price = old->entry_price;
      position_states_.insert_or_assign(*position_key, std::move(state));
      owed_orders_.erase(*position_key);
      log_to_position(*position_key, std::string("Trading initialized for ") + side_name(side) +
                                         " hedge - its shares are held, placing their stop-loss");
      // Read back from the map, because the local state was moved from. A price that is not known
      // is passed as 0.0.
      const double entry_price = position_states_.find(*position_key)->entry_price.value_or(0.0);
      // Sized by the shares the decision found held, not by the new settings.
      return hedge_.place_exit_order(*position_key, entry_price, side, decision.shares);
    }
  }
  // Replaces any earlier strategy whole: only the new settings and, where there was one, its
  // shares_before_entry carry over.
  position_states_.insert_or_assign(*position_key, std::move(state));
  // Whatever was still owed under this key belonged to the strategy just replaced.
  owed_orders_.erase(*position_key);
  log_to_position(*position_key, std::string("Trading initialized for ") + side_name(side) + " hedge");
  say(std::string("Initialized trading for ") + side_name(side) + " hedge on " + record.symbol);
  say("Position states now contains: " + text::Value(position_states_.keys()).str());
  return hedge_.place_entry_order(pos_index, config, *position_key, side);
}

PlacementOutcome IBApp::replace_strategy_config(int pos_index, const StrategyConfig& config) {
  auto lock = lock_state();
  const auto position_key = owned_key_at(pos_index);
  PositionState* state = position_key ? position_states_.find(*position_key) : nullptr;
  // Covers both an index without a key of its own and a position without a strategy.
  if (!state) return PlacementOutcome::kInvalidIndex;
  // Settings are exchanged only while paused; a running strategy keeps the ones it was started
  // with.
  if (!state->paused) return PlacementOutcome::kRefused;
  const HedgeSide side = hedge_side_of_right(window_record(pos_index)->right);
  // Checked before the assignment, so that unusable settings leave the old ones in force.
  if (const auto problem = hedge_.settings_problem(config, side)) {
    log_to_position(*position_key, "Settings not taken - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  state->config = config;
  say("Settings of " + *position_key + " replaced: " + config_value(config).str());
  log_to_position(*position_key, "Settings updated: " + config_value(config).str());
  // Here kPlaced only means that the settings were taken; no order is sent.
  return PlacementOutcome::kPlaced;
}

// ---------------------------------------------------------------- stop-loss orders

// ---------------------------------------------------------------- fills and cancellations

}  // namespace tarnwick::engine
