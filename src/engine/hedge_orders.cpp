#include "engine/hedge_orders.h"

#include <cmath>

namespace tarnwick::engine {

namespace {
// The broker's numbering of the bid/ask trigger method.
constexpr int kTriggerBidAsk = 4;

broker::Order stop_limit(const char* action, long long shares, double stop, double limit) {
  broker::Order order;
  order.action = action;
  order.orderType = "STP LMT";
  order.totalQuantity = static_cast<double>(shares);
  order.auxPrice = stop;
  order.lmtPrice = limit;
  order.triggerMethod = kTriggerBidAsk;
  order.tif = "GTC";
  order.outsideRth = true;
  order.eTradeOnly = false;
  order.firmQuoteOnly = false;
  return order;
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

broker::Order build_entry_order(const StrategyConfig& config, HedgeSide side) {
  const long long shares = shares_from_position_size(require_setting(config, setting::kPositionSize));
  const double stop = price_from_text(require_setting(config, setting::kEntryTrigger));
  const double limit = price_from_text(require_setting(config, setting::kEntryExec));
  return stop_limit(entry_action_of(side), shares, stop, limit);
}

broker::Order build_exit_order(const StrategyConfig& config, HedgeSide side) {
  const long long shares = shares_from_position_size(require_setting(config, setting::kPositionSize));
  const double stop = price_from_text(require_setting(config, setting::kSlTrigger));
  const double limit = price_from_text(require_setting(config, setting::kSlExec));
  return stop_limit(exit_action_of(side), shares, stop, limit);
}

long long order_shares(const broker::Order& order) {
  return static_cast<long long>(std::trunc(order.totalQuantity));
}

}  // namespace tarnwick::engine
