// Helpers shared by the broker tests and benchmarks: frames built from field lists, the
// contract and order the engine sends, and a wrapper that records every callback as one
// line of text together with the thread it ran on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/ewrapper.h"
#include "broker/wire.h"

namespace tarnwick::broker::testing {

using Fields = std::vector<std::string>;

// Payload of NUL-terminated fields.
std::string payload_of(const Fields& fields);
// Length prefix and payload.
std::string frame_of(const Fields& fields);
// The fields of a payload (every field NUL-terminated).
Fields fields_of(std::string_view payload);
// "a|b|c" with the fields, for readable expectations.
std::string joined(const Fields& fields);

// Text of a double in event lines: UNSET_DOUBLE reads "unset".
std::string num(double value);

// A US stock routed through SMART.
Contract stock(const std::string& symbol);
// A good-till-cancelled stop-limit order for 100 shares, as the hedge places it: triggered
// by the last price or the midpoint, outside regular trading hours too.
Order stop_limit(const std::string& action, double stop, double limit);
// The engine's option: an AAPL call of January 2025.
Contract option_contract();
// Every optional group of a placeOrder present: a combination with legs and a delta-neutral
// contract, and an order with delta-neutral, scale, hedge, algo, pegged-to-benchmark fields
// and each kind of condition.
Contract combo_contract();
Order everything_order();

class RecordingWrapper : public EWrapper {
 public:
  struct Event {
    std::string text;
    std::thread::id thread;
  };

  std::vector<Event> events() const;
  std::vector<std::string> texts() const;
  std::size_t count(std::string_view prefix) const;
  // Waits until an event starting with `prefix` has arrived; false after `ms`.
  bool wait_for(std::string_view prefix, int ms = 5000) const;

  // Last records passed to the callbacks that carry them.
  Contract last_contract;
  Order last_order;
  OrderState last_state;
  Execution last_execution;
  CommissionReport last_commission;

  void nextValidId(OrderId orderId) override;
  void managedAccounts(const std::string& accountsList) override;
  void error(int id, int errorCode, const std::string& errorString) override;
  void connectionClosed() override;
  void currentTime(long time) override;
  void position(const std::string& account, const Contract& contract, double position,
                double avgCost) override;
  void positionEnd() override;
  void openOrder(OrderId orderId, const Contract& contract, const Order& order,
                 const OrderState& orderState) override;
  void openOrderEnd() override;
  void orderStatus(OrderId orderId, const std::string& status, double filled, double remaining,
                   double avgFillPrice, long long permId, int parentId, double lastFillPrice,
                   int clientId, const std::string& whyHeld, double mktCapPrice) override;
  void execDetails(int reqId, const Contract& contract, const Execution& execution) override;
  void execDetailsEnd(int reqId) override;
  void commissionReport(const CommissionReport& report) override;
  void completedOrder(const Contract& contract, const Order& order,
                      const OrderState& orderState) override;
  void completedOrdersEnd() override;
  void updateAccountValue(const std::string& key, const std::string& val,
                          const std::string& currency, const std::string& accountName) override;
  void updatePortfolio(const Contract& contract, double position, double marketPrice,
                       double marketValue, double averageCost, double unrealizedPNL,
                       double realizedPNL, const std::string& accountName) override;
  void updateAccountTime(const std::string& timeStamp) override;
  void accountDownloadEnd(const std::string& accountName) override;
  void tickPrice(TickerId tickerId, TickType field, double price,
                 const TickAttrib& attrib) override;
  void tickSize(TickerId tickerId, TickType field, int size) override;
  void tickString(TickerId tickerId, TickType field, const std::string& value) override;
  void tickGeneric(TickerId tickerId, TickType field, double value) override;
  void tickReqParams(int tickerId, double minTick, const std::string& bboExchange,
                     int snapshotPermissions) override;
  void tickSnapshotEnd(int reqId) override;
  void marketDataType(TickerId reqId, int marketDataType) override;

 protected:
  void record(std::string text);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace tarnwick::broker::testing
