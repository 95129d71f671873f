// The hedge cycle's fills: an entry's fill moves the strategy to its stop-loss, a stop-loss's fill
// to a new entry, each as the fill decision answers from the evidence the strategy's records give.
#include "engine/hedge_cycle.h"

#include <cmath>
#include <optional>
#include <string>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

// Routes a fill by comparing its order id with the two ids the strategy currently holds, the
// entry's first. An id that matches neither, or a position with no state, is dropped without a
// line. The handlers below look the state up again and use it unchecked, so they rely on the null
// test made here.
void HedgeCycle::handle_order_fill(const PositionKey& position_key, OrderId order_id, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (!state) return;
  if (state->entry_order_id() == order_id) on_entry_filled(position_key, fill_price);
  else if (state->exit_order_id() == order_id) on_exit_filled(position_key, fill_price);
}

// The index falls back to -1 when the book has no owner for the position, so a fill is still
// handled then, and code that receives the index has to cope with -1.
std::optional<HedgeCycle::ListedForFill> HedgeCycle::listed_for_fill(const PositionKey& position_key) {
  // A fill is the strategy's evidence: it is acted on whether or not the window has built the
  // position's panel yet.
  PositionRecord made;
  // The right is taken out within this statement, while the local record lent to strategy_position
  // is still alive.
  return ListedForFill{book_.owner_of(position_key).value_or(-1),
                       strategy_position(position_key, book_, account_, made).right};
}

// The form the fill handlers use. It passes the address of a real record, so the evidence says
// listed, and no prepared order, so the settings are checked afresh.
FillEvidence HedgeCycle::fill_evidence(const PositionKey& position_key, const PositionState& state,
                                       bool entry) const {
  PositionRecord made;
  return fill_evidence(state, entry, &strategy_position(position_key, book_, account_, made), nullptr);
}

// Gathers what decide_fill needs without changing any state. send_ahead_of_fill and the fill
// handlers both go through here, so a new piece of evidence reaches both and their answers stay in
// step. A prepared order is passed only after its config compared equal to the strategy's, which
// is why the checks and builds that gave it are skipped. With no shown record, only entry, paused
// and listed are set.
FillEvidence HedgeCycle::fill_evidence(const PositionState& state, bool entry, const PositionRecord* shown,
                                       const NextOrder* prepared) const {
  FillEvidence e;
  e.entry = entry;
  e.paused = state.paused;
  e.listed = shown != nullptr;
  if (!shown) return e;
  const HedgeSide side = hedge_side_of_right(shown->right);
  e.stop_loss_held = state.exit_order_id().has_value();
  e.entry_action_fits = state.entry_action == entry_action_of(side);
  if (!entry) {
    // (Settings that gave both orders of the cycle have no problem.)
    if (!prepared) e.settings_problem = hedge_settings_problem(state.config);
    // Both counts are taken against the stop-loss that filled, so they have to be read while the
    // state still holds its id.
    if (state.exit_order_id()) {
      e.shares_left = state.ledger.shares_left_after(*state.exit_order_id());
      e.shares_beyond = state.ledger.shares_beyond(*state.exit_order_id());
    }
  }
  // The order builders throw ConfigError when the settings give no order. It is caught here and
  // kept as text, so the caller gets a decision to act on instead of an exception.
  try {
    if (entry) {
      const long long size =
          prepared ? prepared->ledger_order.shares : order_shares(build_exit_order(state.config, side));
      // The entry's size changed in TWS: its fills are the strategy's shares.
      std::optional<long long> held =
          state.entry_order_id() ? state.ledger.shares_after_entry_fill(*state.entry_order_id()) : std::nullopt;
      // An earlier run's entry, which the ledger never sent: filled whole, at the size the
      // broker reports for it.
      if (state.entry_order_id() &&
          (!state.ledger.order(*state.entry_order_id()) || state.ledger.order(*state.entry_order_id())->found))
        if (const OrderInfo* info = active_orders_.find(*state.entry_order_id()); info && info->totalQuantity > 0.5)
          held = std::llround(info->totalQuantity);
      // Set only when the filled size differs from what the settings give. With settings for 100
      // shares and an entry filled at 150, shares_filled becomes 150; filled at 100, it is left
      // alone and the stop-loss takes its size from the settings. The 0.5 floor above keeps a
      // broker quantity from rounding to zero.
      if (held && *held > 0 && *held != size) e.shares_filled = *held;
    } else if (!prepared) {
      // Built only to see whether it throws; the order itself is discarded.
      build_entry_order(state.config, side);
    }
  } catch (const ConfigError& error) {
    e.order_problem = error.what();
  }
  return e;
}

// Evidence and decision are taken before entry_filled changes the state, since they read the order
// ids and entry action as they stood when the fill arrived.
void HedgeCycle::on_entry_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  const FillEvidence evidence = fill_evidence(position_key, *state, true);
  const FillDecision decision = decide_fill(evidence);
  if (decision.action == FillAction::kRecordPaused) {
    window_.log_line(position_key, "Order fill ignored - position is paused");
    // The stock is held whatever the pause: a resume must protect it with a stop-loss.
    if (!state->exit_order_id()) state->entry_filled(fill_price);
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  if (decision.action == FillAction::kRepeated) {
    window_.log_line(position_key, "Entry fill processed multiple times - exit order " +
                                      std::to_string(*state->exit_order_id()) + " already exists");
    return;
  }
  // The lines are held back so that placing the order need not wait for them. The entry action is
  // copied now because entry_filled runs before they are written.
  LinesBefore fill_lines([this, &position_key, fill_price, right = right, action = state->entry_action] {
    window_.log_line(position_key, "Entry filled @ " + dollars(fill_price) + " - placing stop-loss order");
    window_.log_line(position_key, "Current state: entry_action=" + text_or_none(action) + ", option_type=" + right);
    window_.say("📊 ENTRY FILLED for " + position_key + ": entry_action=" + text_or_none(action) +
                ", option_type=" + right + ", fill_price=" + dollars(fill_price));
  });
  // Recorded before any attempt at a stop-loss, so the held stock is known even when the order
  // turns out to be unplaceable or is not sent.
  state->entry_filled(fill_price);
  if (decision.action == FillAction::kUnplaceable) {
    fill_lines.write();
    report_unplaceable(position_key, index, "Stop-loss order", ConfigError(evidence.order_problem.value_or("")));
    return;
  }
  // The entry's size changed in TWS: said with the fill's lines.
  LinesBefore lines([&] {
    fill_lines.write();
    if (decision.shares > 0)
      window_.log_line(position_key, "Entry filled " + std::to_string(decision.shares) +
                                         " shares (its size was changed in TWS) - the stop-loss covers all " +
                                         std::to_string(decision.shares));
  });
  try {
    // An empty size leaves the settings to decide it. A stop-loss that was not sent is noted as
    // owed, so the need for it outlives this call.
    if (place_exit_order(position_key, fill_price, hedge_side_of_right(right),
                         decision.shares > 0 ? std::optional(decision.shares) : std::nullopt, &lines) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kExit;
  } catch (const ConfigError& e) {
    lines.write();
    report_unplaceable(position_key, index, "Stop-loss order", e);
  }
  lines.write();
}

void HedgeCycle::on_entry_part_filled(const PositionKey& position_key, long long shares, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  state->entry_part_filled(shares, fill_price);
  window_.say("🧩 ENTRY PART FILLED for " + position_key + ": " + std::to_string(shares) + " shares @ " +
      dollars(fill_price) + ", the rest cancelled" +
      (state->paused ? " - paused: Resume places their stop-loss" : " - placing a stop-loss for them"));
  window_.log_line(position_key, "Entry part filled: " + std::to_string(shares) + " shares @ " + dollars(fill_price) +
                                    (state->paused ? " - Resume places their stop-loss" : " - placing their stop-loss"));
  // The shares are already recorded above, so a paused strategy stops here with its holding known
  // and no order placed.
  if (state->paused) return;
  protect_held_shares(position_key, shares, fill_price);
}

void HedgeCycle::on_exit_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  const FillEvidence evidence = fill_evidence(position_key, *state, false);
  const FillDecision decision = decide_fill(evidence);
  if (decision.action == FillAction::kRecordPaused) {
    window_.log_line(position_key, "Order fill ignored - position is paused");
    // The stock is no longer held: a resume opens a new entry.
    state->exit_filled_while_paused();
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  // Returns before cycle_closed: with shares still held the cycle is not over, and a new entry
  // would add to them.
  if (decision.action == FillAction::kProtectRest) {
    const std::string rest = std::to_string(evidence.shares_left);
    window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - " + rest +
                                       " shares still held (its size was changed in TWS), placing their stop-loss");
    window_.say("🛡️ STOP-LOSS FILLED, SHARES LEFT: " + position_key + " - " + rest +
                " shares still held - placing their stop-loss, no new entry");
    // The filled stop-loss is closed in the ledger before another is requested for the remaining
    // shares.
    state->ledger.current_order_over(OrderLeg::kExit);
    protect_held_shares(position_key, evidence.shares_left, std::nullopt);
    return;
  }
  if (decision.action == FillAction::kHoldBeyond) {
    hold_after_fill_beyond(position_key, fill_price, evidence.shares_beyond);
    return;
  }
  LinesBefore fill_lines([this, &position_key, fill_price, right = right, action = state->entry_action] {
    window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - placing new entry order");
    window_.log_line(position_key, "Cycle complete: option_type=" + right +
                                       ", previous entry_action=" + text_or_none(action));
    window_.say("🔄 EXIT FILLED for " + position_key + ": Restarting cycle for " + right + " option");
    window_.tell(window_event::NewCycle{position_key});
  });
  // Closed before the branches below, so a hold for settings or an unplaceable entry also leaves
  // the finished cycle behind it.
  state->cycle_closed();
  const StrategySettings& config = state->config;
  if (decision.action == FillAction::kHoldForSettings) {
    const auto problem = hedge_settings_problem(config);
    fill_lines.write();
    // Settings that cannot give the next entry (a file of an earlier version kept only the
    // stop-loss's): the strategy is held paused, its form open, until they are fixed.
    state->paused_by_user();
    // An order still owed is dropped along with the pause, so it does not linger while the
    // settings are being fixed.
    owed_orders_.erase(position_key);
    window_.say("⚠️  " + position_key + ": the next entry cannot be placed: " + *problem +
        " - held until its settings are fixed");
    window_.log_line(position_key, "New entry order not placed - " + *problem + "; check the settings, then Resume");
    window_.tell(window_event::Controls{position_key, true});
    window_.tell(window_event::StatusIndicator{position_key});
    window_.tell(window_event::BulkButtons{});
    return;
  }
  if (decision.action == FillAction::kUnplaceable) {
    fill_lines.write();
    report_unplaceable(position_key, index, "New entry order", ConfigError(evidence.order_problem.value_or("")));
    return;
  }
  try {
    if (place_entry_order(index, config, position_key, hedge_side_of_right(right), &fill_lines) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kEntry;
  } catch (const ConfigError& e) {
    fill_lines.write();
    report_unplaceable(position_key, index, "New entry order", e);
  }
  // Covers the paths on which placing the entry returned without writing the lines.
  fill_lines.write();
}

}  // namespace tarnwick::engine
