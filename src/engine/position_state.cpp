// The transitions of a strategy's state: the one place its members are written. The cycle's
// current orders and the shares held beside the size are written to its ledger.
#include "engine/records.h"

namespace tarnwick::engine {

// None without a position. A config whose share count can't be read passes size 0 to the ledger
// instead of failing the caller.
std::optional<long long> PositionState::held_shares() const {
  if (!current_position.get()) return std::nullopt;
  long long size = 0;
  try {
    size = config.shares();
  } catch (const ConfigError&) {
  }
  return ledger.held_shares(size);
}

void PositionState::restored(std::string action, std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  shares_before_entry = shares_before;
}

// The first figure of shares before the entry stands; a later call changes nothing until another
// transition replaces it.
void PositionState::shares_before_entry_recorded(double shares) {
  if (!shares_before_entry.get()) shares_before_entry = std::optional(shares);
}

// Placing an entry opens no position: current_position is set from entry_action only once a fill
// or held shares are reported.
void PositionState::entry_placed(OrderId id, std::string action) {
  ledger.current_order_is(OrderLeg::kEntry, id);
  entry_action = std::optional(std::move(action));
  held_reason = std::nullopt;
}

void PositionState::exit_linked(OrderId id) {
  ledger.current_order_is(OrderLeg::kExit, id);
  // A position already known is kept; otherwise the exit order implies one, on the side of the
  // entry.
  if (!current_position.get()) current_position = entry_action.get();
}

void PositionState::later_entry_linked(OrderId id) {
  ledger.current_order_is(OrderLeg::kEntry, id);
  // An exit order still current belongs to the cycle before this entry, so its position, price and
  // held shares go with it.
  if (exit_order_id()) {
    ledger.current_order_over(OrderLeg::kExit);
    current_position = std::nullopt;
    entry_price = std::nullopt;
    ledger.held_shares_are(std::nullopt);
  }
}

void PositionState::entry_filled(double price) {
  current_position = entry_action.get();
  entry_price = std::optional(price);
}

// The entry order is over with only part of it filled, so the ledger is given the actual count to
// hold in place of the configured size.
void PositionState::entry_part_filled(long long shares, double price) {
  ledger.current_order_over(OrderLeg::kEntry);
  ledger.held_shares_are(shares);
  current_position = entry_action.get();
  entry_price = std::optional(price);
}

void PositionState::protecting_shares(std::optional<std::string> action, std::optional<double> price) {
  // The given action only fills a gap; a recorded entry action wins. Likewise, a missing price
  // leaves the known one.
  if (!entry_action.get() && action) entry_action = std::move(action);
  current_position = entry_action.get();
  if (price) entry_price = price;
  ledger.current_order_over(OrderLeg::kExit);
}

void PositionState::shares_taken_up(std::string action, std::optional<double> price,
                                    std::optional<double> shares_before) {
  entry_action = std::optional(std::move(action));
  current_position = entry_action.get();
  // Assigned even when none, so that an earlier entry's price doesn't stay with these shares.
  entry_price = price;
  shares_before_entry = shares_before;
}

void PositionState::shares_kept(std::optional<long long> shares) {
  current_position = entry_action.get();
  // Without a count, the ledger's held shares stay as they were.
  if (shares) ledger.held_shares_are(shares);
}

void PositionState::exit_placed(OrderId id, double price, std::optional<long long> shares) {
  ledger.current_order_is(OrderLeg::kExit, id);
  current_position = entry_action.get();
  entry_price = std::optional(price);
  held_reason = std::nullopt;
  // Unlike in shares_kept, none is passed on too and replaces an earlier count.
  ledger.held_shares_are(shares);
}

// The current orders stay in the ledger here; resumed() ends them.
void PositionState::exit_filled_while_paused() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  ledger.held_shares_are(std::nullopt);
  ledger.cycle_over();
}

// entry_action and shares_before_entry outlive the cycle.
void PositionState::cycle_closed() {
  current_position = std::nullopt;
  entry_price = std::nullopt;
  ledger.held_shares_are(std::nullopt);
  ledger.cycle_over();
  ledger.current_order_over(OrderLeg::kExit);
  ledger.current_order_over(OrderLeg::kEntry);
}

// Shifts the count before the entry by the signed extra: 100 with moved -20 becomes 80. An unknown
// count stays unknown.
void PositionState::cycle_closed_beyond(double moved) {
  if (shares_before_entry.get()) shares_before_entry = std::optional(*shares_before_entry.get() + moved);
  cycle_closed();
}

void PositionState::paused_by_user() {
  paused = true;
  held_reason = std::nullopt;
}

// Both orders end here, so the strategy starts again without a current entry or exit.
void PositionState::resumed() {
  paused = false;
  ledger.current_order_over(OrderLeg::kEntry);
  ledger.current_order_over(OrderLeg::kExit);
}

// A hold is separate from the pause: it leaves paused alone, and placing an order or a pause by
// the user clears its reason.
void PositionState::held(std::string reason) { held_reason = std::optional(std::move(reason)); }

void PositionState::hold_lifted() { held_reason = std::nullopt; }

}  // namespace tarnwick::engine
