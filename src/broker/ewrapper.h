// Receiver of everything the broker connection reports. Every callback has an empty default
// body, so a receiver overrides only what it handles.
//
// Threads: callbacks of a live connection run on the thread inside EClient::run(), one at a
// time, in the order the broker sent them. error() and connectionClosed() also run on the
// thread that called EClient::connect(), disconnect() or a request, when the client reports a
// failed connect, a closed connection or a request made while not connected.
// An exception that escapes a callback on the message thread ends the message loop and closes
// the connection (connectionClosed() follows).
#pragma once

#include <string>

#include "broker/records.h"

namespace tarnwick::broker {

class EWrapper {
 public:
  virtual ~EWrapper() = default;

  // session
  virtual void nextValidId(OrderId /*orderId*/) {}
  virtual void managedAccounts(const std::string& /*accountsList*/) {}
  // id: the request or order id it concerns, or NO_VALID_ID. Codes from 2100 up are notices.
  virtual void error(int /*id*/, int /*errorCode*/, const std::string& /*errorString*/) {}
  virtual void connectionClosed() {}
  virtual void currentTime(long /*time*/) {}
  // The message loop has delivered every whole message it has read and the broker has paused
  // (EClient::Options::burst_gap; at the latest after burst_limit of reads without a pause), or
  // the loop has ended: work a callback left for later can be handed on now.
  virtual void messagesDelivered() {}

  // positions
  virtual void position(const std::string& /*account*/, const Contract& /*contract*/,
                        double /*position*/, double /*avgCost*/) {}
  virtual void positionEnd() {}

  // orders
  virtual void openOrder(OrderId /*orderId*/, const Contract& /*contract*/, const Order& /*order*/,
                         const OrderState& /*orderState*/) {}
  virtual void openOrderEnd() {}
  virtual void orderStatus(OrderId /*orderId*/, const std::string& /*status*/, double /*filled*/,
                           double /*remaining*/, double /*avgFillPrice*/, long long /*permId*/,
                           int /*parentId*/, double /*lastFillPrice*/, int /*clientId*/,
                           const std::string& /*whyHeld*/, double /*mktCapPrice*/) {}
  virtual void execDetails(int /*reqId*/, const Contract& /*contract*/,
                           const Execution& /*execution*/) {}
  virtual void execDetailsEnd(int /*reqId*/) {}
  virtual void commissionReport(const CommissionReport& /*report*/) {}
  // The answer to reqCompletedOrders: the day's orders that reached a final state (filled,
  // cancelled). It names no order id and no client id (order.orderId is 0): match by
  // order.orderRef and order.permId. orderState.status is the final state ("Filled",
  // "Cancelled"), orderState.completedTime / completedStatus say when and how;
  // order.filledQuantity is the quantity filled. It carries no fill price: take that from
  // execDetails of the same permId.
  virtual void completedOrder(const Contract& /*contract*/, const Order& /*order*/,
                              const OrderState& /*orderState*/) {}
  virtual void completedOrdersEnd() {}

  // account and portfolio
  virtual void updateAccountValue(const std::string& /*key*/, const std::string& /*val*/,
                                  const std::string& /*currency*/,
                                  const std::string& /*accountName*/) {}
  virtual void updatePortfolio(const Contract& /*contract*/, double /*position*/,
                               double /*marketPrice*/, double /*marketValue*/,
                               double /*averageCost*/, double /*unrealizedPNL*/,
                               double /*realizedPNL*/, const std::string& /*accountName*/) {}
  virtual void updateAccountTime(const std::string& /*timeStamp*/) {}
  virtual void accountDownloadEnd(const std::string& /*accountName*/) {}

  // market data
  virtual void tickPrice(TickerId /*tickerId*/, TickType /*field*/, double /*price*/,
                         const TickAttrib& /*attrib*/) {}
  // Also follows each bid, ask and last tickPrice with the size it carried.
  virtual void tickSize(TickerId /*tickerId*/, TickType /*field*/, int /*size*/) {}
  virtual void tickString(TickerId /*tickerId*/, TickType /*field*/, const std::string& /*value*/) {}
  virtual void tickGeneric(TickerId /*tickerId*/, TickType /*field*/, double /*value*/) {}
  virtual void tickReqParams(int /*tickerId*/, double /*minTick*/,
                             const std::string& /*bboExchange*/, int /*snapshotPermissions*/) {}
  virtual void tickSnapshotEnd(int /*reqId*/) {}
  virtual void marketDataType(TickerId /*reqId*/, int /*marketDataType*/) {}
};

}  // namespace tarnwick::broker
