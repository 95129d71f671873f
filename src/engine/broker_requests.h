// The requests the engine makes of the broker. By default they go to the engine's own
// client connection; a test can take them instead and answer them itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/eclient.h"
#include "broker/prepared_order.h"
#include "broker/records.h"

namespace tarnwick::engine {

class BrokerRequests {
 public:
  virtual ~BrokerRequests() = default;

  virtual bool isConnected() const = 0;
  virtual void reqManagedAccts() = 0;
  virtual void reqPositions() = 0;
  virtual void reqAllOpenOrders() = 0;
  virtual void reqAccountUpdates(bool subscribe, const std::string& acctCode) = 0;
  virtual void reqMktData(broker::TickerId tickerId, const broker::Contract& contract,
                          const std::string& genericTickList, bool snapshot,
                          bool regulatorySnapshot,
                          const std::vector<broker::TagValue>& mktDataOptions) = 0;
  virtual void cancelMktData(broker::TickerId tickerId) = 0;
  virtual void reqExecutions(int reqId, const broker::ExecutionFilter& filter) = 0;
  virtual void reqCompletedOrders(bool apiOnly) = 0;
  // False when the order could not be sent (the client has reported why through error()).
  virtual bool placeOrder(broker::OrderId orderId, const broker::Contract& contract,
                          const broker::Order& order) = 0;
  // Sends an order encoded ahead (as placeOrder would send the order it was made from) under
  // `orderId` and `orderRef`; kStale: it was made for another connection's server version, and
  // nothing was sent. A stand-in that takes orders as records says kStale: the order is then
  // sent through placeOrder.
  virtual broker::PreparedSend placePreparedOrder(broker::OrderId /*orderId*/, std::string_view /*orderRef*/,
                                                  const broker::PreparedOrderRequest& /*request*/) {
    return broker::PreparedSend::kStale;
  }
  virtual void cancelOrder(broker::OrderId orderId) = 0;
  virtual void disconnect() = 0;
  // The server version orders are encoded for, where the requests go elsewhere than to the
  // engine's own client (a test's stand-in); none: the client's.
  virtual std::optional<int> serverVersion() const { return std::nullopt; }
};

// Forwards every request to a client.
class ClientRequests final : public BrokerRequests {
 public:
  explicit ClientRequests(broker::EClient& client) : client_(client) {}

  bool isConnected() const override { return client_.isConnected(); }
  void reqManagedAccts() override { client_.reqManagedAccts(); }
  void reqPositions() override { client_.reqPositions(); }
  void reqAllOpenOrders() override { client_.reqAllOpenOrders(); }
  void reqAccountUpdates(bool subscribe, const std::string& acctCode) override {
    client_.reqAccountUpdates(subscribe, acctCode);
  }
  void reqMktData(broker::TickerId tickerId, const broker::Contract& contract,
                  const std::string& genericTickList, bool snapshot, bool regulatorySnapshot,
                  const std::vector<broker::TagValue>& mktDataOptions) override {
    client_.reqMktData(tickerId, contract, genericTickList, snapshot, regulatorySnapshot,
                       mktDataOptions);
  }
  void cancelMktData(broker::TickerId tickerId) override { client_.cancelMktData(tickerId); }
  void reqExecutions(int reqId, const broker::ExecutionFilter& filter) override {
    client_.reqExecutions(reqId, filter);
  }
  void reqCompletedOrders(bool apiOnly) override { client_.reqCompletedOrders(apiOnly); }
  bool placeOrder(broker::OrderId orderId, const broker::Contract& contract,
                  const broker::Order& order) override {
    return client_.placeOrder(orderId, contract, order);
  }
  broker::PreparedSend placePreparedOrder(broker::OrderId orderId, std::string_view orderRef,
                                          const broker::PreparedOrderRequest& request) override {
    return client_.placePreparedOrder(orderId, orderRef, request);
  }
  void cancelOrder(broker::OrderId orderId) override { client_.cancelOrder(orderId); }
  void disconnect() override { client_.disconnect(); }

 private:
  broker::EClient& client_;
};

}  // namespace tarnwick::engine
