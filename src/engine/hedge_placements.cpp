// The hedge cycle's placements: a strategy's entry and stop-loss orders sent, and the lines of
// an order that could not be sent or placed.
#include "engine/hedge_cycle.h"

#include <optional>
#include <string>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
// "trigger $150.00, limit $150.50": a stop-limit order's prices as the logs show them.
std::string prices_text(const broker::Order& order) {
  return "trigger " + dollars(order.auxPrice) + ", limit " + dollars(order.lmtPrice);
}
}  // namespace

PlacementOutcome HedgeCycle::place_entry_order(int pos_index, const StrategySettings& config,
                                               const PositionKey& position_key, HedgeSide side,
                                               LinesBefore* lines_before) {
  auto lock = engine_.lock_state();
  // Only the record's texts are needed; the whole record is not copied on the way to a send.
  // (The position is the key's, whether or not its panel, `pos_index`, is built yet.)
  PositionRecord made;
  const struct { std::string symbol; } record{strategy_position(position_key, book_, account_, made).symbol};
  broker::Order order = build_entry_order(config, side);
  const char* name = side_name(side);
  OrderId entry_order_id = 0;
  // Before the entry enters the ledger: a strategy that has placed nothing yet may take the stock.
  const std::optional<double> account_own = account_own_shares_for(position_key, record.symbol);
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kEntry, entry_order_id);
  if (lines_before) lines_before->write();
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " entry order for " + record.symbol,
                    std::string(name) + " ENTRY ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  window_.say(std::string("Placing ") + name + " entry STP LMT order: " + std::to_string(entry_order_id) +
      " for " + record.symbol + " @ " + prices);
  PositionState& state = *position_states_.find(position_key);
  state.entry_placed(entry_order_id, entry_action_of(side));
  // The account's own shares do not change through the cycle: recorded when first armed.
  if (!state.shares_before_entry && account_own) state.shares_before_entry_recorded(*account_own);
  owed_orders_.erase(position_key);
  window_.log_line(position_key, std::string(name) + " ENTRY ORDER PLACED: " + entry_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  window_.log_line(position_key, "State: entry_action=" + text_or_none(state.entry_action) +
                                    ", entry_order_id=" + std::to_string(entry_order_id));
  window_.say(std::string("📝 ") + name + " ENTRY: Set entry_action='" + entry_action_of(side) +
      "' for position " + position_key);
  prepare_next_order(position_key, entry_order_id, record.symbol, side, config, OrderLeg::kExit);
  return PlacementOutcome::kPlaced;
}

PlacementOutcome HedgeCycle::place_exit_order(const PositionKey& position_key, double entry_price,
                                              HedgeSide side, std::optional<long long> shares,
                                              LinesBefore* lines_before) {
  auto lock = engine_.lock_state();
  const char* name = side_name(side);
  // The stock the strategy holds is protected whether or not the window has built its panel.
  const std::optional<int> pos_index = book_.owner_of(position_key);
  PositionRecord made;
  const struct { std::string symbol; } record{strategy_position(position_key, book_, account_, made).symbol};
  PositionState* state = position_states_.find(position_key);
  const std::string expected = entry_action_of(side);
  if (state->entry_action != expected) {
    if (lines_before) lines_before->write();
    const std::string critical = std::string("❌ CRITICAL: ") + name + " exit but entry_action=" +
                                 text_or_none(state->entry_action) + " (expected " + expected + ")";
    window_.say(critical);
    window_.log_line(position_key, critical);
  }
  broker::Order order = build_exit_order(state->config, side);
  const long long settings_size = order_shares(order);
  // Exactly the strategy's shares where they are not the settings' size.
  if (shares && *shares > 0) order.totalQuantity = static_cast<double>(*shares);
  // Never a share sold that the account does not hold (an order sent ahead of its fill's
  // report was looked at before it went).
  const bool sent_ahead = sent_ahead_.held && sent_ahead_.position_key == position_key &&
                          sent_ahead_.leg == OrderLeg::kExit;
  if (!sent_ahead)
    if (auto refusal = stop_loss_refusal_for(position_key, *state, record.symbol, side, order_shares(order))) {
      if (lines_before) lines_before->write();
      hold_stop_loss_unsent(position_key, *refusal);
      return PlacementOutcome::kHeld;
    }
  OrderId exit_order_id = 0;
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kExit, exit_order_id);
  if (lines_before) lines_before->write();
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " exit order for " + record.symbol,
                    std::string(name) + " EXIT ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  state = position_states_.find(position_key);
  window_.say(std::string("Placing ") + name + " EXIT order: " + std::to_string(exit_order_id) + " for " +
      record.symbol + " - " + exit_action_of(side) + " @ " + prices);
  window_.say(std::string("📝 ") + name + " EXIT: entry_action=" + text_or_none(state->entry_action) +
      ", exit_action=" + exit_action_of(side) + ", position_key=" + position_key);
  state->exit_placed(exit_order_id, entry_price,
                     order_shares(order) != settings_size ? std::optional<long long>(order_shares(order))
                                                          : std::nullopt);
  owed_orders_.erase(position_key);
  window_.log_line(position_key, std::string(name) + " EXIT ORDER PLACED: " + exit_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  window_.log_line(position_key, "State: entry_action=" + text_or_none(state->entry_action) +
                                    ", exit_order_id=" + std::to_string(exit_order_id) +
                                    ", entry_price=" + dollars(entry_price));
  prepare_next_order(position_key, exit_order_id, record.symbol, side, state->config, OrderLeg::kEntry);
  return PlacementOutcome::kPlaced;
}

void HedgeCycle::report_not_sent(const PositionKey& position_key, std::optional<int> pos_index,
                            const std::string& order_text, const std::string& log_prefix,
                            const std::string& reason) {
  window_.say("⛔ " + order_text + " NOT SENT: " + reason);
  window_.log_line(position_key, log_prefix + ": " + reason + " - use Resume to place it again");
  (void)pos_index;  // (a panel built later draws its controls from the strategy)
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
}

void HedgeCycle::protect_held_shares(const PositionKey& position_key, long long shares,
                                std::optional<double> fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  PositionRecord made;
  const HedgeSide side = hedge_side_of_right(strategy_position(position_key, book_, account_, made).right);
  state->protecting_shares(entry_action_of(side), fill_price);
  state->hold_lifted();
  try {
    if (place_exit_order(position_key, state->entry_price.value_or(0.0), side, shares) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kExit;
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, book_.owner_of(position_key).value_or(-1), "Stop-loss order", e);
  }
}

void HedgeCycle::report_unplaceable(const PositionKey& position_key, int pos_index, const char* what,
                               const std::exception& e) {
  window_.say("❌ " + position_key + ": " + what + " not placed - " + e.what());
  window_.log_line(position_key, std::string(what) + " not placed - " + e.what() +
                                    "; check the settings, then Resume");
  (void)pos_index;
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
}

}  // namespace tarnwick::engine
