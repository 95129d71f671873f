// The simulated broker told which strategy each of the program's orders belongs to, from the
// order's reference, so that it counts each strategy's fills apart (sim::SimBroker::set_hedge_of):
// a call's hedge buys first, a put's sells first. For the live tests of the engine and the window.
#pragma once

#include <optional>
#include <string>

#include "engine/order_ref.h"
#include "sim/sim_broker.h"

namespace tarnwick::testing {

inline void name_hedges_by_reference(sim::SimBroker& sim) {
  sim.set_hedge_of([](const std::string& order_ref) -> std::optional<sim::HedgeOf> {
    const auto ref = engine::parse_order_ref(order_ref);
    if (!ref) return std::nullopt;
    // The key ends in "_{right}_{strike}_{expiry}".
    const std::string& key = ref->position_key;
    const auto expiry = key.rfind('_');
    const auto strike = expiry == std::string::npos || expiry == 0 ? std::string::npos : key.rfind('_', expiry - 1);
    if (strike == std::string::npos || strike < 2 || key[strike - 2] != '_') return std::nullopt;
    const char right = key[strike - 1];
    if (right != 'C' && right != 'P') return std::nullopt;
    return sim::HedgeOf{key, right == 'C'};
  });
}

}  // namespace tarnwick::testing
