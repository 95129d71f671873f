// Stopwatches inside the engine for the benchmarks: started when the engine is handed a broker
// report, read when the engine's next order has been written to the socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/broker_requests.h"
#include "engine/ib_app.h"
#include "engine/order_ref.h"

namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

// The engine with a stopwatch: started when the engine learns of a fill (its "Filled" status
// delivered, or read ahead of the reports before it), read when the next stop-loss has been
// handed to the socket.
class Stopwatch {
 public:
  void start() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    started_ = now;
    running_ = true;
  }
  // `send_began`: when the order was handed to the client; the part before it is the engine's.
  void stop(Clock::time_point send_began) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    samples_.push_back(std::chrono::duration<double, std::micro>(now - started_).count());
    before_send_.push_back(std::chrono::duration<double, std::micro>(send_began - started_).count());
  }
  // The part of each sample spent before the client was handed the order.
  std::vector<double> before_send() {
    std::lock_guard lock(mutex_);
    return before_send_;
  }
  std::vector<double> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  Clock::time_point started_;
  bool running_ = false;
  std::mutex mutex_;
  std::vector<double> samples_;
  std::vector<double> before_send_;
};

class TimedApp : public engine::IBApp {
 public:
  TimedApp(engine::WindowServices& w, engine::IBAppOptions o, Stopwatch& watch, bool from_next_valid_id = false)
      : IBApp(w, o), watch_(watch), from_next_valid_id_(from_next_valid_id) {}
  void nextValidId(engine::OrderId orderId) override {
    if (from_next_valid_id_) watch_.start();
    IBApp::nextValidId(orderId);
  }
  std::unique_ptr<broker::FillAheadListener::Hold> order_filled_ahead(
      engine::OrderId orderId, double avgFillPrice,
      const std::vector<broker::OrderSizeAhead>& sizes_ahead = {}) override {
    if (!from_next_valid_id_) {
      watch_.start();
      read_ahead_ = orderId;
    }
    return IBApp::order_filled_ahead(orderId, avgFillPrice, sizes_ahead);
  }
  void orderStatus(engine::OrderId orderId, const std::string& status, double filled, double remaining,
                   double avgFillPrice, long long permId, int parentId, double lastFillPrice, int clientId,
                   const std::string& whyHeld, double mktCapPrice) override {
    // A fill read ahead started the watch already.
    if (status == "Filled" && !from_next_valid_id_ && std::exchange(read_ahead_, 0) != orderId) watch_.start();
    IBApp::orderStatus(orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice,
                       clientId, whyHeld, mktCapPrice);
  }

 private:
  Stopwatch& watch_;
  bool from_next_valid_id_;
  engine::OrderId read_ahead_ = 0;  // the fill last read ahead (message thread only)
};

// The engine's own client, with the stopwatch read when a stop-loss has gone out.
class TimedRequests final : public engine::BrokerRequests {
 public:
  // `stops_on`: the leg of the order whose send reads the stopwatch (none: any order).
  explicit TimedRequests(Stopwatch& watch, std::optional<engine::OrderLeg> stops_on = engine::OrderLeg::kExit)
      : watch_(watch), stops_on_(stops_on) {}
  void attach(broker::EClient& client) { inner_ = std::make_unique<engine::ClientRequests>(client); }

  bool isConnected() const override { return inner_->isConnected(); }
  void reqManagedAccts() override { inner_->reqManagedAccts(); }
  void reqPositions() override { inner_->reqPositions(); }
  void reqAllOpenOrders() override { inner_->reqAllOpenOrders(); }
  void reqAccountUpdates(bool s, const std::string& a) override { inner_->reqAccountUpdates(s, a); }
  void reqMktData(broker::TickerId id, const broker::Contract& c, const std::string& g, bool s, bool r,
                  const std::vector<broker::TagValue>& o) override {
    inner_->reqMktData(id, c, g, s, r, o);
  }
  void cancelMktData(broker::TickerId id) override { inner_->cancelMktData(id); }
  void reqExecutions(int id, const broker::ExecutionFilter& f) override { inner_->reqExecutions(id, f); }
  void reqCompletedOrders(bool api_only) override { inner_->reqCompletedOrders(api_only); }
  bool placeOrder(broker::OrderId id, const broker::Contract& c, const broker::Order& o) override {
    const auto began = Clock::now();
    const bool sent = inner_->placeOrder(id, c, o);
    if (stops(o.orderRef)) watch_.stop(began);
    return sent;
  }
  broker::PreparedSend placePreparedOrder(broker::OrderId id, std::string_view ref,
                                          const broker::PreparedOrderRequest& request) override {
    const auto began = Clock::now();
    const broker::PreparedSend sent = inner_->placePreparedOrder(id, ref, request);
    if (sent != broker::PreparedSend::kStale && stops(ref)) watch_.stop(began);
    return sent;
  }
  void cancelOrder(broker::OrderId id) override { inner_->cancelOrder(id); }
  void disconnect() override { inner_->disconnect(); }

 private:
  bool stops(std::string_view order_ref) const {
    if (!stops_on_) return true;
    const auto ref = engine::parse_order_ref(order_ref);
    return ref && ref->leg == *stops_on_;
  }

  Stopwatch& watch_;
  std::optional<engine::OrderLeg> stops_on_;
  std::unique_ptr<engine::ClientRequests> inner_;
};

}  // namespace tarnwick::bench
