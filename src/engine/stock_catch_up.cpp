// The account's stock with the fills heard since the broker last reported it.
#include "engine/stock_catch_up.h"

#include <algorithm>

namespace tarnwick::engine {

namespace {
// "0000e0d5.5f3e1b26.01.01" and its correction "0000e0d5.5f3e1b26.01.02" are one execution.
std::string execution_key(const std::string& exec_id) {
  const auto dot = exec_id.rfind('.');
  return dot == std::string::npos ? exec_id : exec_id.substr(0, dot);
}
}  // namespace

// The larger of the two counts, not their sum, since both describe the same fills. Executions of
// 60 and 40 with a status of 150 give 150; with a status base of 100 the status accounts for only
// 50, so the executions' 100 stands.
double StockCatchUp::Order::heard() const {
  double executed = 0.0;
  for (const auto& [key, shares] : executions) executed += shares;
  return std::max(executed, status_filled - status_base.value_or(0.0));
}

void StockCatchUp::connection_began() {
  figures_.clear();
  list_ended_ = false;
  orders_.clear();
}

void StockCatchUp::take_into_figure(const std::string& symbol) {
  for (auto it = orders_.begin(); it != orders_.end();) {
    if (it->second.symbol != symbol) {
      ++it;
      continue;
    }
    // An order that ended is in the figure whole: nothing more of it is to come.
    if (it->second.over) {
      it = orders_.erase(it);
      continue;
    }
    // Marks the fills heard so far as contained in the figure: stock() adds only what heard()
    // gains beyond this.
    it->second.in_figure = it->second.heard();
    ++it;
  }
}

void StockCatchUp::stock_reported(const std::string& symbol, double shares) {
  figures_[symbol] = shares;
  take_into_figure(symbol);
}

void StockCatchUp::position_list_ended() {
  list_ended_ = true;
  for (auto& [id, order] : orders_) order.in_figure = order.heard();
}

void StockCatchUp::order_seen(broker::OrderId id, const std::string& symbol, bool buy) {
  if (orders_.contains(id)) return;
  Order& order = orders_[id];
  order.symbol = symbol;
  order.buy = buy;
}

void StockCatchUp::status(broker::OrderId id, double filled, bool over, bool as_listed) {
  const auto it = orders_.find(id);
  if (it == orders_.end()) return;
  Order& order = it->second;
  // Only the first listed report sets the base; moving it later would take fills heard since then
  // back out of the count.
  if (as_listed && !order.status_base) order.status_base = filled;
  // A late report with a lower count must not take filled shares back.
  order.status_filled = std::max(order.status_filled, filled);
  order.over = order.over || over;
}

void StockCatchUp::execution(broker::OrderId id, const std::string& symbol, bool buy, const std::string& exec_id,
                             double shares) {
  order_seen(id, symbol, buy);
  Order& order = orders_[id];
  // Assigned, not added, so an execution reported twice still counts once.
  order.executions[execution_key(exec_id)] = shares;
}

std::optional<double> StockCatchUp::stock(const std::string& symbol) const {
  const auto figure = figures_.find(symbol);
  if (figure == figures_.end() && !list_ended_) return std::nullopt;
  double shares = figure != figures_.end() ? figure->second : 0.0;
  // With a figure of 200 and a BUY that has heard 100 shares, 60 of them in the figure, the stock
  // is 240.
  for (const auto& [id, order] : orders_)
    if (order.symbol == symbol) shares += (order.buy ? 1.0 : -1.0) * (order.heard() - order.in_figure);
  return shares;
}

}  // namespace tarnwick::engine
