// The order reference (the broker's orderRef) the engine writes on every order it places: it
// names the strategy (position key) and the leg, so that the engine recognises its own orders
// at the broker even when their permanent ids were never saved. Printable ASCII only; the
// order id makes each reference unique.
//
//   "tarnwick:AAPL_C_150.00_20250117:entry:501"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "engine/strategy_ledger.h"

namespace tarnwick::engine {

// "entry" / "exit", as the strategy file names the two records.
const char* leg_name(OrderLeg leg);

struct OrderRef {
  PositionKey position_key;
  OrderLeg leg = OrderLeg::kEntry;
  OrderId order_id = 0;
  bool operator==(const OrderRef&) const = default;
};

std::string make_order_ref(const PositionKey& position_key, OrderLeg leg, OrderId order_id);
// The reference up to its order id (make_order_ref is this followed by the id).
std::string order_ref_before_id(const PositionKey& position_key, OrderLeg leg);
// None for a reference the engine did not write (the user's own orders, other programs').
std::optional<OrderRef> parse_order_ref(std::string_view text);

}  // namespace tarnwick::engine
