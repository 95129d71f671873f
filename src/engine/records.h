// The engine's records: option and stock positions, live prices, the hedge state of an
// armed position, open orders, portfolio updates handed to the GUI thread and order-log
// lines. Value types throughout; the maps that hold them live in IBApp.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

// One member of a strategy's state: read anywhere as the value it holds, written only by the
// state's own transitions (PositionState below). Copies of a whole state copy it.
template <typename T>
class StateMember {
 public:
  StateMember() = default;
  StateMember(const StateMember&) = default;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }
  // An optional member reads as std::optional does.
  bool has_value() const requires requires(const T& v) { v.has_value(); } { return value_.has_value(); }
  explicit operator bool() const requires requires(const T& v) { v.has_value(); } { return value_.has_value(); }
  decltype(auto) operator*() const requires requires(const T& v) { *v; } { return *value_; }
  auto operator->() const requires requires(const T& v) { v.has_value(); } { return &*value_; }
  decltype(auto) value() const requires requires(const T& v) { v.value(); } { return value_.value(); }
  template <typename U>
  auto value_or(U&& fallback) const requires requires(const T& v) { v.value_or(std::forward<U>(fallback)); } {
    return value_.value_or(std::forward<U>(fallback));
  }
  bool operator==(const StateMember&) const = default;
  friend bool operator==(const StateMember& member, const T& other) { return member.value_ == other; }
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, StateMember> && !std::is_same_v<std::remove_cvref_t<U>, T>) &&
            requires(const T& v, const U& u) { v == u; }
  friend bool operator==(const StateMember& member, const U& other) {
    return member.value_ == other;
  }

 private:
  friend struct PositionState;
  StateMember& operator=(const StateMember&) = default;
  StateMember& operator=(T value) {
    value_ = std::move(value);
    return *this;
  }
  T value_{};
};

// The hedge state of one armed position. Its members are written only through the named
// transitions below; everything else reads them. Its orders, their ids and the shares it holds
// are its ledger's answers (StrategyLedger): where the strategy stands (its phase), the cycle's
// current order of each leg, the shares held beside the size. The state itself keeps only what
// the ledger cannot know: the settings, the side's action and the entry's price, the pause, the
// hold and its reason, the account's own shares.
struct PositionState {
  StrategySettings config;  // the settings' texts and the numbers they read as
  StateMember<std::optional<std::string>> current_position;  // the entry action once the entry has filled
  StateMember<std::optional<std::string>> entry_action;      // "BUY" or "SELL" once an entry was placed
  StateMember<std::optional<double>> entry_price;            // the entry's fill price
  StateMember<bool> paused;
  // What the account held in the symbol beside other strategies when the entry was placed, so
  // that the stock tells the strategy's own shares from the account's; none when not known.
  StateMember<std::optional<double>> shares_before_entry;
  // Why the strategy is held for the user (its order's fate or its shares are not known).
  StateMember<std::optional<std::string>> held_reason;
  // Its orders and fills (strategy_ledger.h).
  StrategyLedger ledger;

  // ---- the ledger's answers
  // The cycle's current entry and stop-loss.
  std::optional<OrderId> entry_order_id() const { return ledger.current_order(OrderLeg::kEntry); }
  std::optional<OrderId> exit_order_id() const { return ledger.current_order(OrderLeg::kExit); }
  // The shares held while the entry's fill is taken (a stop-loss's to cover) where they are
  // not the size (a part-filled entry, an entry resized in TWS, the rest of a stop-loss cut in
  // TWS), none otherwise: its ledger's own shares where it knows them.
  std::optional<long long> held_shares() const;

  // ---- transitions
  // Made from the strategy file: the side's entry action, what the account held beside it.
  void restored(std::string action, std::optional<double> shares_before);
  // What the account held beside the strategy, recorded when first known.
  void shares_before_entry_recorded(double shares);
  // Its entry was sent under `id`, for `action`.
  void entry_placed(OrderId id, std::string action);
  // The broker works `id` as its stop-loss: the entry has filled and its shares are held.
  void exit_linked(OrderId id);
  // The broker works `id` as a later entry: the stop-loss before it is over.
  void later_entry_linked(OrderId id);
  // The entry filled at `price`: its shares are held.
  void entry_filled(double price);
  // Part of the entry filled and the rest is over: `shares` are held.
  void entry_part_filled(long long shares, double price);
  // Held shares are about to get a stop-loss: the side's action (when none yet), their price.
  void protecting_shares(std::optional<std::string> action, std::optional<double> price);
  // Shares found held are taken up as the strategy's (a Start over them): no entry is placed.
  void shares_taken_up(std::string action, std::optional<double> price, std::optional<double> shares_before);
  // The shares stay held after the stop-loss was cancelled (`shares` when fewer than the size).
  void shares_kept(std::optional<long long> shares);
  // The stop-loss was sent under `id`; `shares` when it covers fewer than the size.
  void exit_placed(OrderId id, double price, std::optional<long long> shares);
  // The stop-loss filled while paused: no shares are held, its ids stay for the user.
  void exit_filled_while_paused();
  // The stop-loss filled: the cycle is over, a new one starts without orders.
  void cycle_closed();
  // Its stop-loss (enlarged in TWS) filled beyond the strategy's shares: the cycle is over and
  // the account's own shares moved by `moved` (signed).
  void cycle_closed_beyond(double moved);
  void paused_by_user();
  // Resumed: the earlier orders are over; the shares the state says are held stay held.
  void resumed();
  // Held for the user, with the reason the console and the order log give.
  void held(std::string reason);
  void hold_lifted();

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
  std::string action;  // "BUY" / "SELL"
  double auxPrice = 0.0;
  double lmtPrice = 0.0;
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
