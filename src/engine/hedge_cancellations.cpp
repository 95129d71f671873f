// The hedge cycle's cancellations: an order cancelled in the broker's platform or by the program,
// the broker's answer to a cancellation request, and the pause that cancels a strategy's orders.
#include "engine/hedge_cycle.h"

#include <optional>
#include <string>
#include <vector>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"
#include "engine/ledger_record.h"

namespace tarnwick::engine {

void HedgeCycle::handle_order_cancellation(const PositionKey& key, OrderId order_id) {
  PositionState* state = position_states_.find(key);
  if (!state) return;
  const std::optional<PositionKey> position_key = key;  // (its lines name it)
  PositionRecord made;
  const PositionRecord record = strategy_position(key, book_, account_, made);
  const bool was_entry_order = state->entry_order_id() == order_id;
  const bool was_exit_order = state->exit_order_id() == order_id;
  // A strategy held for settings that cannot give its orders keeps its records: they are what
  // the user fixes and resumes.
  const bool held_for_settings =
      state->paused && (hedge_settings_problem(state->config) ||
                        stop_loss_problem(state->config, record.position));
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kCancelled;
  if (was_entry_order) evidence.leg = OrderLeg::kEntry;
  else if (was_exit_order) evidence.leg = OrderLeg::kExit;
  evidence.paused = state->paused;
  // The program's own cancellations (a pause, a cancellation sent again) are not the user's.
  evidence.by_us = state->paused || session_.cancels_sent_on_connection().contains(order_id);
  evidence.other_order_working = (!was_entry_order && order_is_working(state->entry_order_id())) ||
                                 (!was_exit_order && order_is_working(state->exit_order_id()));
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  const char* by = evidence.by_us ? " by Tarnwick" : " in TWS";
  if (decision.ends_leg && was_entry_order) {
    state->ledger.current_order_over(OrderLeg::kEntry);
    if (!held_for_settings)
      remove_entry_record_keeping_settings(persistence_, record.symbol, record.right, record.strikePrice, record.expiry);
    window_.log_line(*position_key, std::string("Entry order cancelled") + by);
  } else if (decision.ends_leg) {
    state->ledger.current_order_over(OrderLeg::kExit);
    if (!held_for_settings) {
      persistence_.remove_exit_order(record.symbol, record.right, record.strikePrice, record.expiry);
      // The stop-loss's record carried the strategy's shares: they stay held, so the entry's
      // record that is left carries them now, or a restart would take the strategy for flat.
      if (evidence.own_shares > 0) keep_shares_in_entry_record(*state, record);
    }
    window_.log_line(*position_key, std::string("Exit order cancelled") + by);
  }
  if (decision.holds) hold_bare_shares(*position_key, order_id, decision.bare_shares);
  if (!state->paused) {
    if (decision.offers_resume) {
      // Nothing is cleaned up while the strategy's shares are held: its lines say so.
      if (!decision.holds && !state->held_reason && evidence.own_shares == 0)
        window_.log_line(*position_key, "No active orders - Strategy will be cleaned up automatically");
      window_.tell(window_event::ControlsAfterCancellation{*position_key, decision.cancelled_in_tws});
    } else {
      window_.log_line(*position_key, "Some orders still active");
    }
  } else {
    window_.log_line(*position_key, "Position is paused - button states unchanged");
    // The pause took the stop-loss of shares the strategy holds: said where the user looks.
    if (was_exit_order && decision.ends_leg && evidence.own_shares > 0)
      tell_paused_shares_bare(*position_key, evidence.own_shares);
  }
}

void HedgeCycle::keep_shares_in_entry_record(const PositionState& state, const PositionRecord& record) {
  const auto saved = persistence_.get_strategy(record.symbol, record.right, record.strikePrice, record.expiry);
  if (!saved || !saved->entry || !saved->entry->perm_id) return;
  // The entry whose fills the shares are: the strategy's current one, else its latest.
  std::optional<OrderId> entry = state.entry_order_id();
  if (!entry)
    for (const LedgerOrder& o : state.ledger.orders())
      if (o.leg == OrderLeg::kEntry) entry = o.id;
  const StrategyConfig config = with_ledger_members(saved->entry->config, state.ledger, entry);
  if (config == saved->entry->config) return;
  persistence_.save_entry_order(record.symbol, record.right, record.strikePrice, record.expiry, *saved->entry->perm_id,
                                config, entry ? std::optional<std::int64_t>(*entry) : std::nullopt);
}

void HedgeCycle::cancel_answered(const PositionKey& position_key, OrderId order_id, int code,
                                 const std::string& text) {
  PositionState* state = position_states_.find(position_key);
  const bool filled = code == 10148 && text.find("Filled") != std::string::npos;
  if (filled) state->ledger.cancel_answered_filled(order_id);
  else state->ledger.cancel_answered_gone(order_id);
  const std::string id = std::to_string(order_id);
  window_.say("⚠️  " + position_key + ": the cancellation of order " + id + " was answered " +
              std::to_string(code) + ": " + text);
  window_.log_line(position_key, "Order " + id + " was not cancelled - " +
                                     (filled ? std::string("it has filled")
                                             : code == 10147 ? std::string("IB does not know it")
                                                             : "it has already ended (" + text + ")"));
  const bool current = state->entry_order_id() == order_id || state->exit_order_id() == order_id;
  if (!current) return;
  if (filled) {
    // Its fill is taken as its status would have brought it (a paused strategy records it).
    if (OrderInfo* info = active_orders_.find(order_id)) info->status = "Filled";
    const double price = state->ledger.average_price(order_id).value_or(state->entry_price.value_or(0.0));
    handle_order_fill(position_key, order_id, price);
    window_.tell(window_event::StatusIndicator{position_key});
    return;
  }
  // Nothing of it works at IB: the strategy no longer waits for it.
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kGone;
  evidence.leg = state->entry_order_id() == order_id ? OrderLeg::kEntry : OrderLeg::kExit;
  evidence.paused = state->paused;
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  if (decision.ends_leg) state->ledger.current_order_over(*evidence.leg);
  active_orders_.erase(order_id);
  next_orders_.erase(order_id);
  if (decision.offers_resume)
    window_.tell(window_event::ControlsAfterCancellation{position_key, decision.cancelled_in_tws});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

void HedgeCycle::tell_paused_shares_bare(const PositionKey& position_key, long long shares) {
  const std::string line =
      std::to_string(shares) + " " + base::symbol_of_key(position_key) + " shares without a stop-loss - Resume protects them";
  window_.say("⚠️  " + position_key + ": " + line);
  window_.log_line(position_key, line);
  window_.tell(window_event::Status{line});
}

void HedgeCycle::pause_strategy(const PositionKey& position_key) {
  PositionState* state = position_states_.find(position_key);
  window_.log_line(position_key, "PAUSE requested - cancelling orders");
  state->paused_by_user();
  owed_orders_.erase(position_key);
  const std::vector<OrderId> to_cancel = orders_to_cancel(position_key);
  if (to_cancel.empty()) window_.log_line(position_key, "No active orders to cancel");
  for (OrderId id : to_cancel) {
    if (const auto reason = session_.send_cancel(id)) {
      window_.log_line(position_key, "Cancellation of order " + std::to_string(id) +
                                        " NOT SENT - " + *reason);
    } else {
      position_states_.find(position_key)->ledger.cancel_requested(id);
      window_.log_line(position_key, "Cancelled order " + std::to_string(id));
    }
  }
  window_.log_line(position_key, "Position PAUSED - trading suspended");
  window_.tell(window_event::Controls{position_key, true});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

}  // namespace tarnwick::engine
