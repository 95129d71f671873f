// The transitions of a strategy's state: the one place its members are written.
#include "engine/records.h"

namespace tarnwick::engine {

void PositionState::restored(std::string action, std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  shares_before_entry = shares_before;
}

void PositionState::shares_before_entry_recorded(double shares) {
  if (!shares_before_entry.get()) shares_before_entry = std::optional(shares);
}

void PositionState::entry_placed(OrderId id, std::string action) {
  entry_order_id = std::optional(id);
  entry_action = std::optional(std::move(action));
  held_reason = std::nullopt;
}

void PositionState::entry_linked(OrderId id) {
  entry_order_id = std::optional(id);
}

void PositionState::exit_linked(OrderId id) {
  exit_order_id = std::optional(id);
  if (!current_position.get()) current_position = entry_action.get();
}

void PositionState::later_entry_linked(OrderId id) {
  entry_order_id = std::optional(id);
  if (exit_order_id.get()) {
    exit_order_id = std::nullopt;
    current_position = std::nullopt;
    entry_price = std::nullopt;
    held_shares = std::nullopt;
  }
}

void PositionState::order_named(OrderLeg leg, OrderId id) {
  (leg == OrderLeg::kEntry ? entry_order_id : exit_order_id) = std::optional(id);
}

void PositionState::entry_filled(double price) {
  current_position = entry_action.get();
  entry_price = std::optional(price);
}

void PositionState::entry_part_filled(long long shares, double price) {
  entry_order_id = std::nullopt;
  held_shares = std::optional(shares);
  current_position = entry_action.get();
  entry_price = std::optional(price);
}

void PositionState::protecting_shares(std::optional<std::string> action, std::optional<double> price) {
  if (!entry_action.get() && action) entry_action = std::move(action);
  current_position = entry_action.get();
  if (price) entry_price = price;
  exit_order_id = std::nullopt;
}

void PositionState::shares_taken_up(std::string action, std::optional<double> price,
                                    std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  current_position = entry_action.get();
  entry_price = price;
  shares_before_entry = shares_before;
}

void PositionState::shares_kept(std::optional<long long> shares) {
  current_position = entry_action.get();
  if (shares) held_shares = shares;
}

void PositionState::exit_placed(OrderId id, double price, std::optional<long long> shares) {
  exit_order_id = std::optional(id);
  current_position = entry_action.get();
  entry_price = std::optional(price);
  held_reason = std::nullopt;
  held_shares = shares;
}

void PositionState::exit_filled_while_paused() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  held_shares = std::nullopt;
}

void PositionState::cycle_closed() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  held_shares = std::nullopt;
  exit_order_id = std::nullopt;
  entry_order_id = std::nullopt;
}

void PositionState::cycle_closed_beyond(double moved) {
  if (shares_before_entry.get()) shares_before_entry = std::optional(*shares_before_entry.get() + moved);
  cycle_closed();
}

void PositionState::order_ended(OrderLeg leg) {
  (leg == OrderLeg::kEntry ? entry_order_id : exit_order_id) = std::nullopt;
}

void PositionState::paused_by_user() {
  paused = true;
  held_reason = std::nullopt;
}

void PositionState::resumed() {
  paused = false;
  entry_order_id = std::nullopt;
  exit_order_id = std::nullopt;
}

void PositionState::held(std::string reason) { held_reason = std::optional(std::move(reason)); }

void PositionState::hold_lifted() { held_reason = std::nullopt; }

}  // namespace tarnwick::engine
