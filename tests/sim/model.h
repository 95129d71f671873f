// The simulated broker's own records: contracts, orders and their state, executions,
// quotes and positions. They are deliberately independent of the client's records in
// src/broker, so that a fault in those cannot hide itself in the simulator.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::sim {

// The smallest price step of every instrument the broker lists (its tickReqParams says so).
inline constexpr double kMinTick = 0.01;
// `price` on the nearest tick, as the nearest double to that decimal (no "149.57000000000002").
double on_tick(double price);
// An amount the broker computes (an average price, a cost, a value, a P&L) at most to 8
// decimals, so that its text carries no binary noise ("1620", not "1620.0000000000002").
double without_noise(double amount);

struct Contract {
  int con_id = 0;  // 0: the broker assigns one when it first meets the contract
  std::string symbol;
  std::string sec_type = "STK";
  std::string last_trade_date;  // lastTradeDateOrContractMonth, e.g. 20250117
  double strike = 0;
  std::string right;       // "C" or "P" for options
  std::string multiplier;  // "100" for options
  std::string exchange = "SMART";
  std::string primary_exchange;
  std::string currency = "USD";
  std::string local_symbol;
  std::string trading_class;

  bool is_option() const { return sec_type == "OPT"; }
  // Shares (or units) per contract: the multiplier, 1 when it has none.
  double unit_multiplier() const;
  // Same instrument: by conId when both have one, else by the describing fields.
  bool same_instrument(const Contract& other) const;
};

// A stock contract as the client sends it for orders and market data.
Contract stock(std::string symbol);
// An option on `symbol` with multiplier 100.
Contract option(std::string symbol, std::string right, double strike, std::string last_trade_date);

// What the client (or the user, for orders the program did not place) asked for.
struct OrderSpec {
  std::string action = "BUY";  // BUY or SELL
  double total_quantity = 0;
  std::string order_type = "STP LMT";  // STP LMT, LMT, STP or MKT
  std::optional<double> lmt_price;
  std::optional<double> aux_price;  // the stop trigger
  std::string tif = "DAY";
  std::string account;  // empty: the first account
  std::string order_ref;
  std::string oca_group;
  std::string open_close;
  int origin = 0;
  int parent_id = 0;
  int trigger_method = 0;
  bool outside_rth = false;
  bool transmit = true;
  bool e_trade_only = false;
  bool firm_quote_only = false;

  bool is_buy() const { return action == "BUY"; }
};

namespace status {
inline constexpr const char* kPreSubmitted = "PreSubmitted";
inline constexpr const char* kSubmitted = "Submitted";
inline constexpr const char* kFilled = "Filled";
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kApiCancelled = "ApiCancelled";  // cancelled at the API's request
inline constexpr const char* kInactive = "Inactive";
}  // namespace status

// One order as the broker keeps it; it outlives the API connection that placed it.
struct OrderRecord {
  int order_id = 0;
  int client_id = 0;
  int perm_id = 0;
  Contract contract;
  OrderSpec spec;
  std::string status;
  bool triggered = false;  // the stop has been reached (always true for LMT and MKT)
  double filled = 0;
  double avg_fill_price = 0;
  double last_fill_price = 0;
  // When the order reached its final state (filled or cancelled), as completedOrder writes
  // it: "yyyymmdd hh:mm:ss" and the zone's name; empty while it works.
  std::string completed_time;
  // Placed through the API (reqCompletedOrders with apiOnly lists only these); false for an
  // order the user entered in the trading platform.
  bool from_api = true;
  // Added from outside (SimBroker::add_user_order), not placed over a connection.
  bool seeded = false;
  // The size its placer gave it (placeOrder, or the seed); a change in the platform leaves it.
  double placed_quantity = 0;

  // The program's own: placed over a connection, or left by one of its earlier runs (an API
  // order with an order reference). The user's orders, in the platform or through the API
  // with no reference, are not.
  bool by_program() const { return from_api && (!seeded || !spec.order_ref.empty()); }
  bool working() const { return status == status::kPreSubmitted || status == status::kSubmitted; }
  double remaining() const { return spec.total_quantity - filled; }
};

struct Execution {
  std::string exec_id;
  std::string time;  // "yyyymmdd  hh:mm:ss", as the broker writes it
  std::string account;
  std::string exchange;
  std::string side;  // BOT or SLD
  double shares = 0;
  double price = 0;
  int perm_id = 0;
  int client_id = 0;
  int order_id = 0;
  double cum_qty = 0;
  double avg_price = 0;
  std::string order_ref;
  Contract contract;
  double commission = 0;
  std::optional<double> realized_pnl;  // none for a fill that opens or adds
};

// Prices of one symbol; 0 means "no price yet" for that field.
struct Quote {
  double bid = 0;
  double ask = 0;
  double last = 0;
  int bid_size = 100;
  int ask_size = 100;
  int last_size = 100;
};

// Which of the program's hedges an order belongs to, and the way that hedge goes in, as a test
// that knows the program's order references tells it (SimBroker::set_hedge_of).
struct HedgeOf {
  std::string name;        // the strategy, e.g. its key
  bool buys_first = true;  // a call's hedge buys first, then sells; a put's sells first
};

// What the program's own fills did to an account's stock of one symbol, counted from the
// user's own shares (a position set from outside moves those, never this): where it is now and
// the extremes it reached at any moment. Kept per hedge where the test names the hedges (its
// fills may never go past flat the other way: a call's hedge never sells more than it bought),
// else for the symbol as a whole, with the rights of the account's options on it (under calls
// only it may never go below 0, under puts only never above 0).
struct ProgramStock {
  std::string account;
  std::string symbol;
  std::string hedge;                // empty: the symbol's fills of no named hedge
  std::optional<bool> buys_first;   // the named hedge's way in
  double now = 0;
  double lowest = 0;
  double highest = 0;
  bool calls = false;  // the account held a call on the symbol at some moment
  bool puts = false;
};

struct Position {
  std::string account;
  Contract contract;
  double quantity = 0;  // signed: negative for a short position
  double avg_cost = 0;  // per contract, multiplier included (as the broker reports it)
  std::optional<double> market_price;  // per share; none: the symbol's last price (stocks) or 0
  double realized_pnl = 0;
};

}  // namespace tarnwick::sim
