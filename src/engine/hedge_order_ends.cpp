// An order ended by the broker (a rejection, Inactive, a cancellation by the system): the ledger
// takes it, and the strategy whose current order it was is held with the reason.
#include "engine/hedge_cycle.h"

#include <cmath>
#include <optional>
#include <string>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
// What the broker did to an order, as the lines say it.
const char* ending_text(LedgerOrderState how) {
  switch (how) {
    case LedgerOrderState::kRejected: return "rejected by IB";
    case LedgerOrderState::kInactive: return "made inactive by IB";
    default: return "cancelled by IB";
  }
}
// "Order rejected - reason:no margin" -> "no margin"; a text without a reason stays whole.
std::string reason_of(const std::string& text) {
  const auto at = text.find("reason:");
  if (at == std::string::npos) return text;
  std::string reason = text.substr(at + 7);
  return reason.empty() ? text : reason;
}
// An order refused: rejected (201, 10268), or a price off the contract's tick (110).
bool is_order_rejection(int code) { return code == 201 || code == 10268 || code == 110; }
}  // namespace

bool HedgeCycle::order_error(OrderId order_id, int code, const std::string& text) {
  const auto position_key = strategy_of_order(order_id);
  if (!position_key) return false;
  if (is_order_rejection(code)) {
    end_order(*position_key, order_id, LedgerOrderState::kRejected, text);
  } else if (code == 202) {
    // A cancellation of ours, or the user's in TWS, is handled when its status comes; one the
    // system made says why.
    const LedgerOrder* order = position_states_.find(*position_key)->ledger.order(order_id);
    const auto at = text.find("reason:");
    const bool with_reason = at != std::string::npos && at + 7 < text.size();
    if (order && !order->cancel_requested && with_reason)
      end_order(*position_key, order_id, LedgerOrderState::kCancelled, text);
  } else if (code == 10147 || code == 10148) {
    cancel_answered(*position_key, order_id, code, text);
  } else {
    return false;
  }
  return true;
}

void HedgeCycle::order_made_inactive(OrderId order_id) {
  if (const auto position_key = strategy_of_order(order_id))
    end_order(*position_key, order_id, LedgerOrderState::kInactive, "Inactive");
}

void HedgeCycle::end_order(const PositionKey& position_key, OrderId order_id, LedgerOrderState how,
                           const std::string& reason) {
  PositionState* state = position_states_.find(position_key);
  state->ledger.order_ended_by_broker(order_id, how, reason);
  const bool entry = state->entry_order_id() == order_id;
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kEndedByBroker;
  if (entry) evidence.leg = OrderLeg::kEntry;
  else if (state->exit_order_id() == order_id) evidence.leg = OrderLeg::kExit;
  evidence.paused = state->paused;
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  if (!decision.ends_leg) return;  // not its current order (or ended already)
  state->ledger.current_order_over(*evidence.leg);
  next_orders_.erase(order_id);
  owed_orders_.erase(position_key);
  const std::string symbol = base::symbol_of_key(position_key);
  const long long shares = decision.bare_shares;
  const std::string bare = shares > 0 ? std::to_string(shares) + " " + symbol + " shares without a stop-loss"
                                      : "no shares held";
  const std::string what = std::string(entry ? "entry" : "stop-loss") + " order " + std::to_string(order_id);
  const std::string why = what + " for " + symbol + " " + ending_text(how) + " (" + reason_of(reason) + ") - " +
                          bare + "; nothing placed - use Resume to place it again";
  state->held(why);
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, std::string(entry ? "Entry" : "Stop-loss") + " order " + std::to_string(order_id) + " " +
                                     ending_text(how) + ": " + reason_of(reason) + " - " + bare +
                                     " - use Resume to place it again");
  if (decision.offers_resume)
    window_.tell(window_event::ControlsAfterCancellation{position_key, decision.cancelled_in_tws});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

std::optional<std::string> HedgeCycle::ended_by_broker_status(const PositionState& state) const {
  if (!state.held_reason || state.ledger.orders().empty()) return std::nullopt;
  const LedgerOrder& last = state.ledger.orders().back();
  const bool ended = last.state == LedgerOrderState::kRejected || last.state == LedgerOrderState::kInactive ||
                     (last.state == LedgerOrderState::kCancelled && last.end_reason);
  if (!ended || order_is_working(state.entry_order_id()) || order_is_working(state.exit_order_id())) return std::nullopt;
  const long long shares = std::llround(std::abs(state.ledger.shares()));
  return std::string(last.leg == OrderLeg::kEntry ? "Entry" : "Stop-loss") + " order " + ending_text(last.state) +
         ": " + reason_of(last.end_reason.value_or("")) +
         (shares > 0 ? " - " + std::to_string(shares) + " shares without a stop-loss" : std::string());
}

}  // namespace tarnwick::engine
