// The broker's side of the socket protocol at server version 151: one function per
// message the simulated broker sends, each returning a whole frame.
#pragma once

#include <string>
#include <string_view>

#include "sim/model.h"
#include "sim/portfolio.h"

namespace tarnwick::sim::msg {

// Tick types the broker sends for a stock.
inline constexpr int kBidSize = 0, kBid = 1, kAsk = 2, kAskSize = 3, kLast = 4, kLastSize = 5;

std::string server_version(int version, std::string_view connection_time);
std::string managed_accounts(std::string_view accounts);
std::string next_valid_id(int order_id);
std::string error(int id, int code, std::string_view text);
std::string position(const Position& p);
std::string position_end();
std::string open_order(const OrderRecord& o);
std::string open_order_end();
std::string order_status(const OrderRecord& o);
std::string exec_details(int req_id, const Execution& x);
std::string exec_details_end(int req_id);
std::string commission_report(const Execution& x);
std::string update_portfolio(const Position& p, const Valuation& v);
std::string update_account_value(const AccountValue& v, std::string_view account);
std::string update_account_time(std::string_view hh_mm);
std::string account_download_end(std::string_view account);
std::string tick_price(int ticker_id, int tick_type, double price, int size, int attr_mask);
std::string tick_size(int ticker_id, int tick_type, int size);
std::string tick_req_params(int ticker_id);
std::string market_data_type(int req_id, int type);
std::string current_time(long long epoch_seconds);
// One order the broker holds in its final state (filled or cancelled), as reqCompletedOrders
// lists it: no order id, no client id; orderRef and permId name it.
std::string completed_order(const OrderRecord& o);
std::string completed_orders_end();

}  // namespace tarnwick::sim::msg
