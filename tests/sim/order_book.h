// The simulated broker's orders: placement with the broker's checks, the stop trigger,
// fills at the better of the limit and the market, working limit orders, cancellation, and the reports each step
// produces. No sockets here: the broker turns the events into messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/model.h"

namespace tarnwick::sim {

struct BookEvent {
  enum class Kind { kOpenOrder, kOrderStatus, kExecution, kError };
  Kind kind = Kind::kError;
  OrderRecord order;    // the order as it stands at this event (not for errors without one)
  Execution execution;  // kExecution only
  int error_id = -1;
  int error_code = 0;
  std::string error_text;
  // An error answering the request that caused it (a rejection, a refused cancel)
  // goes only to the connection that sent that request; everything else goes to the
  // order's audience: the connections of its client id and of client id 0.
  bool to_requester = false;
};

// An order the broker holds without this session having placed it: the user's own
// order entered in the trading platform, or one left from an earlier run.
struct SeedOrder {
  Contract contract;
  OrderSpec spec;
  std::optional<int> order_id;  // none: the next valid id
  std::optional<int> perm_id;   // none: the next permanent id
  int client_id = 0;
  // An order placed through the API in an earlier run (listed by reqCompletedOrders with
  // apiOnly once it is done); false: the user's own, entered in the trading platform.
  bool from_api = false;
};

class OrderBook {
 public:
  explicit OrderBook(int next_valid_id = 1, int first_perm_id = 1376327563);

  // The id the broker hands out as nextValidId: above every id it has seen.
  int next_valid_id() const { return next_valid_id_; }

  // placeOrder from an API client. `quote` is the symbol's current prices (may be null).
  // An id that a working order of the same client holds modifies that order.
  std::vector<BookEvent> place(int client_id, int order_id, Contract contract, OrderSpec spec,
                               const Quote* quote);
  // Adds a pre-existing order; returns its order id through `order_id_out`.
  std::vector<BookEvent> seed(SeedOrder seed, const Quote* quote, int* order_id_out);
  // cancelOrder from an API client: client 0 may cancel any order, others only their own.
  // The order ends with `final_status` (Cancelled, or ApiCancelled).
  std::vector<BookEvent> cancel(int client_id, int order_id, const char* final_status = status::kCancelled);
  // placeOrder refused before any report of the order: its orderStatus Inactive alone (the
  // order kept, Inactive), no openOrder.
  std::vector<BookEvent> refuse_inactive(int client_id, int order_id, Contract contract, OrderSpec spec);
  // The broker forgets an order: neither open nor completed any more; its executions stay
  // with the broker's executions.
  void forget(int order_id);
  // A cancellation made in the trading platform (not answering any request).
  std::vector<BookEvent> cancel_by_user(int order_id);
  // The broker ends a working order on its own: cancelled with error 202 and `reason`, or
  // made Inactive, after error `code` with `text` when `code` is not 0 (201 "Order rejected -
  // reason:..." for a rejection).
  std::vector<BookEvent> cancel_by_system(int order_id, const std::string& reason);
  std::vector<BookEvent> make_inactive(int order_id, int code, const std::string& text);
  // The user changes a working order's size in the trading platform (not below what filled).
  std::vector<BookEvent> change_size_by_user(int order_id, double total_quantity);
  std::vector<BookEvent> change_prices_by_user(int order_id, std::optional<double> aux_price,
                                               std::optional<double> lmt_price);
  // New prices for `symbol`: stops trigger, marketable orders fill.
  std::vector<BookEvent> on_quote(const std::string& symbol, const Quote& quote);
  // Fills `shares` of a working order (none: all it has left) at `price` whatever the
  // market; a part leaves the rest working.
  std::vector<BookEvent> force_fill(int order_id, double price, std::optional<double> shares = {});
  // Shares a marketable order fills per price change (0: all it has left at once).
  void set_fill_part(double shares) { fill_part_ = shares; }

  // A new day: every order, working or done, is forgotten; ids and permanent ids go on.
  void forget_day() { orders_.clear(); }
  // The platform restarted and counts order ids from `next_valid_id` again, below the ids of
  // orders it still holds (placing under one of those modifies or is refused); ids placed
  // from now on raise it again as before.
  void roll_back_next_valid_id(int next_valid_id) { next_valid_id_ = next_valid_id; }

  const OrderRecord* find(int order_id) const;
  const std::vector<OrderRecord>& orders() const { return orders_; }

 private:
  OrderRecord* find_mutable(int order_id);
  OrderRecord* find_visible(int client_id, int order_id);
  std::vector<BookEvent> accept(OrderRecord record, const Quote* quote);
  void advance(OrderRecord& order, const Quote& quote, std::vector<BookEvent>& events);
  void fill(OrderRecord& order, double price, double shares, std::vector<BookEvent>& events);
  void report(const OrderRecord& order, std::vector<BookEvent>& events) const;
  std::vector<BookEvent> cancel_order(OrderRecord& order, bool to_requester,
                                      const char* final_status = status::kCancelled);
  void note_order_id(int order_id);

  std::vector<OrderRecord> orders_;  // in placement order
  int next_valid_id_;
  int next_perm_id_;
  int next_exec_ = 1;
  double fill_part_ = 0;
};

// Why the broker refuses an order, or none when it accepts it.
struct Rejection {
  int code;
  std::string text;
};
std::optional<Rejection> check_order(const Contract& contract, const OrderSpec& spec);

}  // namespace tarnwick::sim
