/*
 * Turns a strategy's settings into the stop-limit stock orders that hedge an option position, and
 * checks beforehand whether they can. Both builders read size, stop and limit through a settings
 * reader, then fill the same form in stop_limit; only the prices and the action differ. The two
 * checks go through the same readers, so a ConfigError comes back as text instead of an exception.
 * Nothing here keeps state or sends an order.
 */
#include "engine/hedge_orders.h"

#include <cmath>
#include <string_view>

#include "base/text_format.h"

namespace tarnwick::engine {

namespace {
// The broker's numbering of the bid/ask trigger method.
constexpr int kTriggerBidAsk = 4;

// What a stop-limit order of the hedge takes from the settings.
struct StopLimitSettings {
  long long shares;
  double stop;
  double limit;
};

broker::Order stop_limit(const char* action, const StopLimitSettings& settings) {
  broker::Order order;
  order.action = action;
  order.orderType = "STP LMT";
  order.totalQuantity = static_cast<double>(settings.shares);
  // For a stop-limit order the broker takes the trigger price from auxPrice and the limit from
  // lmtPrice.
  order.auxPrice = settings.stop;
  order.lmtPrice = settings.limit;
  order.triggerMethod = kTriggerBidAsk;
  // A day order would lapse at the close and leave the hedge without it overnight.
  order.tif = "GTC";
  order.outsideRth = true;
  order.eTradeOnly = false;
  order.firmQuoteOnly = false;
  return order;
}
// The settings read in the order the messages name them: the size, then the stop, then the limit.
StopLimitSettings entry_settings(const StrategySettings& settings) {
  const long long shares = settings.shares();
  const double stop = settings.entry_trigger();
  return {shares, stop, settings.entry_exec()};
}
StopLimitSettings exit_settings(const StrategySettings& settings) {
  const long long shares = settings.shares();
  const double stop = settings.sl_trigger();
  return {shares, stop, settings.sl_exec()};
}
}  // namespace

HedgeSide hedge_side_of_right(std::string_view right) {
  return right == "C" ? HedgeSide::kCall : HedgeSide::kPut;
}

const char* side_name(HedgeSide side) { return side == HedgeSide::kCall ? "CALL" : "PUT"; }
const char* entry_action_of(HedgeSide side) { return side == HedgeSide::kCall ? "BUY" : "SELL"; }
const char* exit_action_of(HedgeSide side) { return side == HedgeSide::kCall ? "SELL" : "BUY"; }

broker::Contract create_stock_contract(const std::string& symbol) {
  broker::Contract contract;
  contract.symbol = symbol;
  contract.secType = "STK";
  contract.exchange = "SMART";
  contract.currency = "USD";
  return contract;
}

broker::Order build_entry_order(const StrategySettings& config, HedgeSide side) {
  return stop_limit(entry_action_of(side), entry_settings(config));
}

broker::Order build_exit_order(const StrategySettings& config, HedgeSide side) {
  return stop_limit(exit_action_of(side), exit_settings(config));
}

std::optional<std::string> hedge_settings_problem(const StrategySettings& config) {
  try {
    // The results are dropped; only the throw counts. The entry is read first, so its problem is
    // the one named when both have one.
    entry_settings(config);
    exit_settings(config);
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> stop_loss_problem(const StrategySettings& config, double contracts_held) {
  try {
    // The side is arbitrary: it sets only the action, and just the size is used below.
    const broker::Order order = build_exit_order(config, HedgeSide::kCall);
    const long long shares = order_shares(order);
    const std::string& size = require_setting(config.texts(), setting::kPositionSize);
    if (shares < 100) return "position size " + text::Value(size).repr() + " is below 1 contract";
    // A short option position has a negative count, hence the absolute value: 300 shares against
    // -2 contracts exceed 200 and are refused.
    if (static_cast<double>(shares) > std::fabs(contracts_held) * 100.0)
      return "position size " + text::Value(size).repr() + " is above the " +
             text::float_text(std::fabs(contracts_held)) + " contracts held";
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

long long order_shares(const broker::Order& order) {
  // The fraction is cut, not rounded: 250.9 gives 250.
  return static_cast<long long>(std::trunc(order.totalQuantity));
}

}  // namespace tarnwick::engine
