// The account's stock in each symbol as it stands now: the broker's last figure (the
// connection's position list, then each portfolio update) with the fills heard since, which
// the figure does not show yet (the broker reports the stock after the fill). Every order on
// the stock counts once for each share it filled: executions by id (a correction, the same id
// with a later last part, replaces the one it corrects), and the status's cumulative figure
// where it runs ahead of them. A value type, kept under the engine lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "broker/records.h"

namespace tarnwick::engine {

class StockCatchUp {
 public:
  // A connection began: nothing is known until its position list has ended.
  void connection_began();
  // The stock in `symbol` as the broker reports it: the fills heard so far are in it.
  void stock_reported(const std::string& symbol, double shares);
  // The connection's position list ended: a stock it did not name is flat.
  void position_list_ended();
  // An order on the stock, first seen.
  void order_seen(broker::OrderId id, const std::string& symbol, bool buy);
  bool knows(broker::OrderId id) const { return orders_.contains(id); }
  // A status report: the order's filled shares as the broker counts them; `over` once it ended.
  // `as_listed`: the report is part of the connection's list of open orders, which comes
  // after its position list: what the order's first such report counts filled is in the
  // broker's figure already.
  void status(broker::OrderId id, double filled, bool over, bool as_listed);
  // A live execution of an order on the stock.
  void execution(broker::OrderId id, const std::string& symbol, bool buy, const std::string& exec_id,
                 double shares);

  // The stock now (signed), or none while no figure is known.
  std::optional<double> stock(const std::string& symbol) const;

 private:
  struct Order {
    std::string symbol;
    bool buy = true;
    std::map<std::string, double> executions;  // by execution id without its correction number
    double status_filled = 0.0;
    std::optional<double> status_base;  // the status's figure the stock showed when first listed
    double in_figure = 0.0;             // heard when the stock was last reported
    bool over = false;
    double heard() const;
  };
  void take_into_figure(const std::string& symbol);

  std::map<std::string, double> figures_;
  bool list_ended_ = false;
  std::map<broker::OrderId, Order> orders_;
};

}  // namespace tarnwick::engine
