// What happened to the account's orders while the engine was not listening: gathered after
// every connection from the three lists the broker answers, the open orders (openOrder ...
// openOrderEnd), the day's executions (execDetails ... execDetailsEnd) and the day's completed
// orders (completedOrder ... completedOrdersEnd). Each order is known by its permanent id, and
// by its order reference and order id where a list carries them (a completed order carries no
// order id). The report only collects and answers; the engine decides what to do.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/records.h"
#include "engine/order_ref.h"
#include "engine/records.h"
#include "engine/strategy_ledger.h"

namespace tarnwick::engine {

enum class OrderFate {
  kWorking,    // in this connection's open-order list, not final
  kFilled,     // completed "Filled", or executions for its whole quantity
  kCancelled,  // completed in any other final state (cancelled, rejected, inactive)
};

const char* fate_name(OrderFate fate);

// One order as the lists describe it.
struct AwayOrder {
  long long perm_id = 0;
  std::optional<OrderId> order_id;
  std::string order_ref;
  std::optional<OrderRef> ref;  // parsed, when the engine wrote it
  broker::Contract contract;
  std::optional<broker::Order> order;  // from the open or the completed list
  std::string open_status;             // as this connection's open list reported it
  std::string completed_status;        // as the completed list reported it
  double executed_shares = 0.0;        // the day's executions, each once, a correction in its place
  std::optional<double> avg_fill_price;
  // By execution (execution_key): the id last given for it and its shares.
  std::map<std::string, std::pair<std::string, double>> executions;

  // None while nothing says what became of it (executions for part of it only, say).
  std::optional<OrderFate> fate() const;
  // The broker holds it Inactive (it refused it, or made it inactive): its own word on the
  // order, never a cancellation made in TWS.
  bool made_inactive() const {
    return open_status == "Inactive" || (open_status.empty() && completed_status == "Inactive");
  }
};

class AwayReport {
 public:
  enum class List { kOpenOrders = 0, kExecutions = 1, kCompletedOrders = 2 };

  // A new report for a new connection: every list is awaited again.
  void begin(int executions_request_id);
  // No report is gathered (the connection closed before it was complete, or it was handed on).
  void close() { gathering_ = false; }
  bool gathering() const { return gathering_; }
  int executions_request_id() const { return executions_request_id_; }

  void add_open_order(OrderId order_id, const broker::Contract& contract, const broker::Order& order,
                      const std::string& status);
  void add_execution(const broker::Contract& contract, const broker::Execution& execution);
  void add_completed_order(const broker::Contract& contract, const broker::Order& order,
                           const std::string& status);
  // A status the broker reports for a listed order while the lists are still coming (a fill
  // during the wait): the order's open state follows it, so that the report is never older
  // than what the engine heard.
  void note_live_status(OrderId order_id, const std::string& status, double filled, double avg_fill_price);
  void end(List list) { ended_[static_cast<int>(list)] = true; }
  bool ended(List list) const { return ended_[static_cast<int>(list)]; }
  bool complete() const { return ended_[0] && ended_[1] && ended_[2]; }
  // The lists whose end never came, as the console names them ("executions", ...).
  std::vector<std::string> missing() const;

  // Lookups over everything gathered.
  const AwayOrder* by_perm_id(long long perm_id) const;
  const AwayOrder* by_order_id(OrderId order_id) const;
  // The orders whose reference names this strategy.
  std::vector<const AwayOrder*> for_strategy(const PositionKey& position_key) const;
  // Whether this connection's open list holds the order as working.
  bool listed_working(OrderId order_id) const;
  const std::vector<AwayOrder>& orders() const { return orders_; }

 private:
  AwayOrder& entry_for(long long perm_id, std::optional<OrderId> order_id, const std::string& ref);

  bool gathering_ = false;
  int executions_request_id_ = -1;
  bool ended_[3] = {false, false, false};
  std::vector<AwayOrder> orders_;
};

}  // namespace tarnwick::engine
