// The engine's records: option and stock positions, live prices, the hedge state of an
// armed position, open orders, portfolio updates handed to the GUI thread and order-log
// lines. Value types throughout; the maps that hold them live in IBApp.
#pragma once

#include <optional>
#include <string>

#include "broker/records.h"
#include "engine/strategy_config.h"
#include "engine/strategy_ledger.h"

namespace tarnwick::engine {

using broker::OrderId;

// SYMBOL_RIGHT_STRIKE_EXPIRY, made by base::generate_position_key.
using PositionKey = std::string;

// The text a missing right or expiry reads as.
inline constexpr const char* kNotAvailable = "N/A";

// One option position as the broker reports it. Replaced whole, never changed field by field.
struct PositionRecord {
  std::string account;
  std::string symbol;
  std::string secType;
  std::string exchange;
  std::string currency;
  double position = 0.0;  // signed contracts
  double avgCost = 0.0;
  double marketValue = 0.0;
  double marketPrice = 0.0;
  double unrealizedPNL = 0.0;
  double realizedPNL = 0.0;
  double strikePrice = 0.0;  // 0 when the contract carries none
  std::string right;         // "C", "P", or "N/A"
  std::string expiry;        // lastTradeDateOrContractMonth, or "N/A"
  broker::Contract contract;
  bool operator==(const PositionRecord&) const = default;
};

// The stock position of one symbol. A snapshot record carries the four descriptive texts;
// one made from a portfolio update has none of them.
struct StockPositionRecord {
  std::optional<std::string> account;
  std::string symbol;
  std::optional<std::string> secType;
  std::optional<std::string> exchange;
  std::optional<std::string> currency;
  double position = 0.0;  // signed shares
  double avgCost = 0.0;
  double marketValue = 0.0;
  double marketPrice = 0.0;
  double unrealizedPNL = 0.0;
  double realizedPNL = 0.0;
  broker::Contract contract;
  bool operator==(const StockPositionRecord&) const = default;
};

// The latest bid, ask and last of one stock symbol; 0 until the first tick of each kind.
struct LivePrice {
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  bool operator==(const LivePrice&) const = default;
};

// The hedge state of one armed position.
struct PositionState {
  StrategySettings config;  // the settings' texts and the numbers they read as
  std::optional<OrderId> entry_order_id;
  std::optional<OrderId> exit_order_id;
  std::optional<std::string> current_position;  // the entry action once the entry has filled
  std::optional<std::string> entry_action;      // "BUY" or "SELL" once an entry was placed
  std::optional<double> entry_price;            // the entry's fill price
  bool paused = false;
  // What the account held in the symbol beside other strategies when the entry was placed, so
  // that the stock tells the strategy's own shares from the account's; none when not known.
  std::optional<double> shares_before_entry;
  // The shares held when fewer than the size (a part-filled entry), none otherwise.
  std::optional<long long> held_shares;
  // Why the strategy is held for the user (its order's fate or its shares are not known).
  std::optional<std::string> held_reason;
  // Its orders and fills (strategy_ledger.h).
  StrategyLedger ledger;
  bool operator==(const PositionState&) const = default;
};

// One order as the broker last reported it, as far as the strategies' bookkeeping reads it:
// its permanent id, the reference that names its strategy, its size; `status` follows every
// orderStatus.
struct OrderInfo {
  OrderId orderId = 0;
  long long permId = 0;
  std::string orderRef;
  double totalQuantity = 0.0;
  std::string status;
};

// The values of one portfolio callback, as handed to the GUI thread. `symbol` is set for a
// stock update only.
struct PortfolioUpdate {
  broker::Contract contract;
  double position = 0.0;
  double marketPrice = 0.0;
  double marketValue = 0.0;
  double averageCost = 0.0;
  double unrealizedPNL = 0.0;
  double realizedPNL = 0.0;
  std::string accountName;
  std::string symbol;
};

// "[HH:MM:SS] message": one line of a position's order log, stamped with local time.
using OrderLogLine = std::string;

// The emoji and text the panel header shows for a position.
struct PositionStatus {
  std::string emoji;
  std::string description;
  bool operator==(const PositionStatus&) const = default;
};

}  // namespace tarnwick::engine
