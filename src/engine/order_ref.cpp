#include "engine/order_ref.h"

#include <charconv>

namespace tarnwick::engine {

namespace {
constexpr std::string_view kPrefix = "tarnwick:";
}

const char* leg_name(OrderLeg leg) { return leg == OrderLeg::kEntry ? "entry" : "exit"; }

std::string order_ref_before_id(const PositionKey& position_key, OrderLeg leg) {
  std::string ref(kPrefix);
  // The broker takes printable ASCII only; anything else in a symbol becomes '?', which still
  // names the strategy well enough to be told apart from the user's orders.
  for (char c : position_key) ref += (c >= 0x20 && c < 0x7f) ? c : '?';
  ref += ':';
  ref += leg_name(leg);
  ref += ':';
  return ref;
}

std::string make_order_ref(const PositionKey& position_key, OrderLeg leg, OrderId order_id) {
  return order_ref_before_id(position_key, leg) + std::to_string(order_id);
}

std::optional<OrderRef> parse_order_ref(std::string_view text) {
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // The key may hold ':' itself: the leg and the id are read from the end.
  const auto id_sep = text.rfind(':');
  if (id_sep == std::string_view::npos || id_sep == 0) return std::nullopt;
  const auto leg_sep = text.rfind(':', id_sep - 1);
  if (leg_sep == std::string_view::npos || leg_sep == 0) return std::nullopt;
  const std::string_view id_text = text.substr(id_sep + 1);
  const std::string_view leg_text = text.substr(leg_sep + 1, id_sep - leg_sep - 1);
  OrderRef ref;
  ref.position_key = std::string(text.substr(0, leg_sep));
  if (leg_text == "entry") ref.leg = OrderLeg::kEntry;
  else if (leg_text == "exit") ref.leg = OrderLeg::kExit;
  else return std::nullopt;
  long long id = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id_text.empty()) return std::nullopt;
  ref.order_id = static_cast<OrderId>(id);
  return ref;
}

}  // namespace tarnwick::engine
