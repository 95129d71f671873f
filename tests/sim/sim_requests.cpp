// The requests the simulated broker receives: their names and known-good field counts.
#include <algorithm>

#include "broker/wire.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {

// An index past the end gives an empty view, so a short request reads as having empty fields
// instead of failing. The view points into fields and holds only while those strings stay
// unchanged.
std::string_view Request::field(size_t i) const {
  return i < fields.size() ? std::string_view(fields[i]) : std::string_view();
}
int Request::int_field(size_t i) const { return broker::parse_int(field(i)); }
double Request::double_field(size_t i) const { return broker::parse_double(field(i)); }

// handle_frame stores this text as the request's name and looks it up in held_names_, so a changed
// spelling also changes which requests are held. Ids without a case share one name.
std::string_view request_name(int msg_id) {
  switch (msg_id) {
    case 1: return "reqMktData";
    case 2: return "cancelMktData";
    case 3: return "placeOrder";
    case 4: return "cancelOrder";
    case 5: return "reqOpenOrders";
    case 6: return "reqAccountUpdates";
    case 7: return "reqExecutions";
    case 8: return "reqIds";
    case 15: return "reqAutoOpenOrders";
    case 16: return "reqAllOpenOrders";
    case 17: return "reqManagedAccts";
    case 49: return "reqCurrentTime";
    case 59: return "reqMarketDataType";
    case 61: return "reqPositions";
    case 64: return "cancelPositions";
    case 71: return "startApi";
    case 99: return "reqCompletedOrders";
    default: return "unknown";
  }
}

namespace {

// placeOrder at 151: 110 fields, more where its conditional groups are present.
std::optional<size_t> place_order_field_count(const std::vector<std::string>& fields) {
  auto f = [&](size_t i) { return i < fields.size() ? std::string_view(fields[i]) : std::string_view(); };
  if (f(4) == "BAG") return std::nullopt;
  size_t i = 65;  // deltaNeutralOrderType
  // With no optional group present the walk goes 67, 73, 77, 82, 90 and ends at 110. A filled
  // deltaNeutralOrderType adds 8 fields, which makes 118.
  i = 67 + (f(65).empty() ? 0 : 8);
  i += 6;  // continuousUpdate .. scaleSubsLevelSize; now at scalePriceIncrement
  double increment = broker::parse_double(f(i), broker::UNSET_DOUBLE);
  // An increment of zero, below zero or equal to UNSET_DOUBLE brings no further scale fields.
  i += 1 + (increment > 0 && increment < broker::UNSET_DOUBLE ? 7 : 0);
  i += 3;  // scaleTable, activeStartTime, activeStopTime; now at hedgeType
  i += 1 + (f(i).empty() ? 0 : 1);
  i += 4;  // optOutSmartRouting .. notHeld; now at the delta-neutral contract flag
  i += 1 + (broker::parse_int(f(i)) != 0 ? 3 : 0);
  bool algo = !f(i).empty();
  i += 1;
  // The parameter count is followed by two fields per parameter, so 2 parameters add 1 + 4.
  // Clamping at zero keeps a negative count from wrapping to a huge size_t.
  if (algo) i += 1 + 2 * static_cast<size_t>(std::max(0, broker::parse_int(f(i))));
  i += 6;  // algoId, whatIf, orderMiscOptions, solicited, randomizeSize, randomizePrice
  if (f(18) == "PEG BENCH") i += 5;
  if (broker::parse_int(f(i)) > 0) return std::nullopt;  // order conditions
  i += 1;
  i += 19;  // adjustedOrderType .. usePriceMgmtAlgo
  return i;
}

}  // namespace

// An empty result means that the length cannot be judged, and handle_frame then passes the request
// on unchecked. This covers unknown ids, BAG contracts and orders with conditions.
std::optional<size_t> expected_field_count(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  auto f = [&](size_t i) { return i < fields.size() ? std::string_view(fields[i]) : std::string_view(); };
  switch (broker::parse_int(fields[0])) {
    case 1:
      if (f(5) == "BAG") return std::nullopt;
      return 20 + (broker::parse_int(f(15)) != 0 ? 3 : 0);
    case 3: return place_order_field_count(fields);
    case 2: case 4: case 8: case 15: case 59: return 3;
    case 5: case 16: case 17: case 49: case 61: case 64: case 99: return 2;
    case 6: case 71: return 4;
    case 7: return 10;
    default: return std::nullopt;
  }
}

}  // namespace tarnwick::sim
