// The transitions of a strategy's state: the one place its members are written.
#include "engine/records.h"

namespace tarnwick::engine {

const char* hedge_phase_name(HedgePhase phase) {
  switch (phase) {
    case HedgePhase::kIdle: return "idle";
    case HedgePhase::kEntryPlaced: return "entry placed";
    case HedgePhase::kSharesHeld: return "shares held";
    case HedgePhase::kHedged: return "hedged";
  }
  return "?";
}

void PositionState::restored(std::string action, std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  shares_before_entry = shares_before;
  phase_ = HedgePhase::kIdle;
}

void PositionState::shares_before_entry_recorded(double shares) {
  if (!shares_before_entry.get()) shares_before_entry = std::optional(shares);
}

void PositionState::entry_placed(OrderId id, std::string action) {
  entry_order_id = std::optional(id);
  entry_action = std::optional(std::move(action));
  held_reason = std::nullopt;
  phase_ = HedgePhase::kEntryPlaced;
}

void PositionState::entry_linked(OrderId id) {
  entry_order_id = std::optional(id);
  if (phase_ == HedgePhase::kIdle) phase_ = HedgePhase::kEntryPlaced;
}

void PositionState::exit_linked(OrderId id) {
  exit_order_id = std::optional(id);
  if (!current_position.get()) current_position = entry_action.get();
  phase_ = HedgePhase::kHedged;
}

void PositionState::later_entry_linked(OrderId id) {
  entry_order_id = std::optional(id);
  if (exit_order_id.get()) {
    exit_order_id = std::nullopt;
    current_position = std::nullopt;
    entry_price = std::nullopt;
    held_shares = std::nullopt;
  }
  phase_ = HedgePhase::kEntryPlaced;
}

void PositionState::order_named(OrderLeg leg, OrderId id) {
  (leg == OrderLeg::kEntry ? entry_order_id : exit_order_id) = std::optional(id);
  settle_phase();
}

void PositionState::entry_filled(double price) {
  current_position = entry_action.get();
  entry_price = std::optional(price);
  phase_ = HedgePhase::kSharesHeld;
}

void PositionState::entry_part_filled(long long shares, double price) {
  entry_order_id = std::nullopt;
  held_shares = std::optional(shares);
  current_position = entry_action.get();
  entry_price = std::optional(price);
  phase_ = HedgePhase::kSharesHeld;
}

void PositionState::protecting_shares(std::optional<std::string> action, std::optional<double> price) {
  if (!entry_action.get() && action) entry_action = std::move(action);
  current_position = entry_action.get();
  if (price) entry_price = price;
  exit_order_id = std::nullopt;
  phase_ = HedgePhase::kSharesHeld;
}

void PositionState::shares_taken_up(std::string action, std::optional<double> price,
                                    std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  current_position = entry_action.get();
  entry_price = price;
  shares_before_entry = shares_before;
  phase_ = HedgePhase::kSharesHeld;
}

void PositionState::shares_kept(std::optional<long long> shares) {
  current_position = entry_action.get();
  if (shares) held_shares = shares;
  settle_phase();
}

void PositionState::exit_placed(OrderId id, double price, std::optional<long long> shares) {
  exit_order_id = std::optional(id);
  current_position = entry_action.get();
  entry_price = std::optional(price);
  held_reason = std::nullopt;
  held_shares = shares;
  phase_ = HedgePhase::kHedged;
}

void PositionState::exit_filled_while_paused() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  held_shares = std::nullopt;
  phase_ = HedgePhase::kIdle;
}

void PositionState::cycle_closed() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  held_shares = std::nullopt;
  exit_order_id = std::nullopt;
  entry_order_id = std::nullopt;
  phase_ = HedgePhase::kIdle;
}

void PositionState::cycle_closed_beyond(double moved) {
  if (shares_before_entry.get()) shares_before_entry = std::optional(*shares_before_entry.get() + moved);
  cycle_closed();
}

void PositionState::order_ended(OrderLeg leg) {
  (leg == OrderLeg::kEntry ? entry_order_id : exit_order_id) = std::nullopt;
  settle_phase();
}

void PositionState::paused_by_user() {
  paused = true;
  held_reason = std::nullopt;
}

void PositionState::resumed() {
  paused = false;
  entry_order_id = std::nullopt;
  exit_order_id = std::nullopt;
  settle_phase();
}

void PositionState::held(std::string reason) { held_reason = std::optional(std::move(reason)); }

void PositionState::hold_lifted() { held_reason = std::nullopt; }

void PositionState::settle_phase() {
  // After a transition that leaves a leg as it was: the orders and shares it still holds.
  if (exit_order_id.get()) phase_ = HedgePhase::kHedged;
  else if (current_position.get()) phase_ = HedgePhase::kSharesHeld;
  else if (entry_order_id.get()) phase_ = HedgePhase::kEntryPlaced;
  else phase_ = HedgePhase::kIdle;
}

}  // namespace tarnwick::engine
