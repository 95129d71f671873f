#include "engine/duplicate_order_ids.h"

#include <string>

#include "base/position_key.h"
#include "engine/hedge_orders.h"
#include "engine/order_ref.h"

namespace tarnwick::engine {

namespace {

// "BUY 200 AAPL": the order as the strategy placed it, as far as its settings tell.
std::string order_words(const PositionState& state, OrderLeg leg, HedgeSide side, const std::string& symbol) {
  std::string words = leg == OrderLeg::kEntry ? entry_action_of(side) : exit_action_of(side);
  try {
    const broker::Order order =
        leg == OrderLeg::kEntry ? build_entry_order(state.config, side) : build_exit_order(state.config, side);
    long long shares = order_shares(order);
    if (leg == OrderLeg::kExit && state.held_shares() && *state.held_shares() > 0 && *state.held_shares() < shares)
      shares = *state.held_shares();
    words += " " + std::to_string(shares);
  } catch (const ConfigError&) {
  }
  return words + " " + symbol;
}

}  // namespace

void DuplicateOrderIds::on_refused(OrderId order_id) {
  auto* strategy = strategy_of_order(position_states_, order_id);
  if (!strategy) return;
  const PositionKey position_key = strategy->first;
  PositionState* state = &strategy->second;
  const std::optional<OrderLeg> current_leg = state->ledger.current_leg_of(order_id);
  if (!current_leg) {
    // Not the cycle's current order (the cycle moved on): refused, it never reached the book;
    // nothing of the cycle waits for it.
    state->ledger.order_ended_by_broker(order_id, LedgerOrderState::kRejected, "duplicate order id (error 103)");
    session_.note_order_id_seen(order_id);
    return;
  }
  const OrderLeg leg = *current_leg;
  const std::string symbol = base::symbol_of_key(position_key);
  // The strategy's position, whether or not the window has built its panel yet.
  const int pos_index = book_.owner_of(position_key).value_or(-1);
  PositionRecord made;
  const std::string right = strategy_position(position_key, book_, account_, made).right;
  const HedgeSide side = hedge_side_of_right(right);
  const std::string what = std::string(leg == OrderLeg::kEntry ? "Entry" : "Stop-loss") + " order " +
                           std::to_string(order_id) + " (" + order_words(*state, leg, side, symbol) + ")";
  const std::string refused = what + " refused by IB: duplicate order id (error 103)";
  // The refused order never reached the broker's book: the strategy holds no order of that leg,
  // and its ledger ends it (the order placed again is entered as its own before it goes out).
  state->ledger.order_ended_by_broker(order_id, LedgerOrderState::kRejected, "duplicate order id (error 103)");
  state->ledger.current_order_over(leg);
  session_.note_order_id_seen(order_id);

  const auto tell = [&](const char* mark, const std::string& line) {
    window_.say(std::string(mark) + " " + position_key + ": " + line);
    window_.log_line(position_key, std::string(mark) + " " + line);
    window_.tell(window_event::StatusIndicator{position_key});
  };
  if (placed_again_.erase(order_id) > 0) {
    const std::string reason = refused + " again - not placed a third time; use Resume to place it";
    state->held(reason);
    tell("❌", reason);
    return;
  }
  if (state->paused) {
    tell("⚠️", refused + " - the strategy is paused, nothing placed");
    return;
  }
  tell("⚠️", refused + " - placing it again under a new id");
  try {
    PlacementOutcome outcome;
    if (leg == OrderLeg::kEntry) {
      const StrategySettings settings = state->config;
      outcome = hedge_.place_entry_order(pos_index, settings, position_key, side);
    } else {
      state->protecting_shares(std::nullopt, std::nullopt);
      outcome = hedge_.place_exit_order(position_key, state->entry_price.value_or(0.0), side, state->held_shares());
    }
    if (outcome == PlacementOutcome::kNotSent) owed_orders_[position_key] = leg;
    const PositionState* after = position_states_.find(position_key);
    if (outcome == PlacementOutcome::kPlaced && after) {
      const auto placed = leg == OrderLeg::kEntry ? after->entry_order_id() : after->exit_order_id();
      if (placed) placed_again_.insert(*placed);
    }
  } catch (const ConfigError& e) {
    hedge_.report_unplaceable(position_key, pos_index, leg == OrderLeg::kEntry ? "Entry order" : "Stop-loss order",
                              e);
  }
}

}  // namespace tarnwick::engine
