// The orders and the contract of a hedge: stop-limit orders on the option's underlying
// stock. A CALL position is hedged by buying the stock (entry BUY, stop-loss SELL), a PUT
// position by selling it short (entry SELL, stop-loss BUY).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "broker/records.h"
#include "engine/strategy_config.h"

namespace tarnwick::engine {

enum class HedgeSide { kCall, kPut };

// "C" is a call; every other right is hedged as a put.
HedgeSide hedge_side_of_right(std::string_view right);
// "CALL" / "PUT".
const char* side_name(HedgeSide side);
// The entry's action: "BUY" for a call, "SELL" for a put; the stop-loss takes the other.
const char* entry_action_of(HedgeSide side);
const char* exit_action_of(HedgeSide side);

// A US stock routed by smart routing: symbol as given, "STK", "SMART", "USD".
broker::Contract create_stock_contract(const std::string& symbol);

// The entry order: STP LMT for position_size x 100 shares, stop entry_trigger, limit
// entry_exec, bid/ask trigger method, GTC, outside regular hours. Throws ConfigError for a
// setting that is missing or is no number.
broker::Order build_entry_order(const StrategySettings& config, HedgeSide side);
// The stop-loss order: the same form, the other action, stop sl_trigger, limit sl_exec.
broker::Order build_exit_order(const StrategySettings& config, HedgeSide side);

// Why these settings cannot give the entry and the stop-loss (the first refusal either order's
// building would meet), or none when they can; builds no order.
std::optional<std::string> hedge_settings_problem(const StrategySettings& config);

// Why these settings cannot give the stop-loss of a position holding `contracts_held`
// option contracts (a setting missing or no number, a size below 1 or above the contracts
// held), or none when they can.
std::optional<std::string> stop_loss_problem(const StrategySettings& config, double contracts_held);

// The whole number of shares an order built here carries.
long long order_shares(const broker::Order& order);

}  // namespace tarnwick::engine
