// Client side of the broker socket API: one connection to Trader Workstation or IB Gateway.
//
// Use:
//   connect(host, port, clientId)  blocks until the handshake is done or given up (at most
//                                  connect_timeout, 5 s by default); returns isConnected().
//                                  It also sends startApi; the broker then announces the
//                                  session with managedAccounts and nextValidId.
//   run()                          on a thread of its own after every connect: delivers the
//                                  connection's callbacks in order and returns once it is
//                                  closed (at once when connect failed).
//   requests                       from any thread; each is sent whole under the send lock
//                                  within send_timeout,
//                                  and no callback ever runs while that lock is held, so a
//                                  callback may itself make requests. Each returns true when
//                                  the request went out whole, false when nothing or only part
//                                  of it was sent (the error below has been reported by then).
//                                  Every request passes one pacer (request_pacer.h, at most
//                                  Options::pacing.messages in any window): one within it goes
//                                  out at once on the calling thread; one above it is held and
//                                  sent in its turn by the pacer's thread (true: it is on its
//                                  way), orders and cancellations ahead of the rest. What is
//                                  held when the connection closes is dropped, and so is a
//                                  market-data request still held when it is cancelled (its
//                                  cancellation with it).
//   disconnect()                   closes; when a connection existed, connectionClosed() has run
//                                  on the calling thread before it returns.
//   setFillAheadListener()         before run(): a read that brings an order's "Filled" status
//                                  behind reports of orders' progress only is told to the
//                                  listener before any of its frames is delivered (see
//                                  FillAheadListener); the callbacks keep their order.
//   placePreparedOrder()           sends a placeOrder encoded ahead (prepared_order.h).
//
// Failures are reported through EWrapper::error() on the thread that met them:
//   502  the broker could not be reached, or its handshake did not complete in time or
//        offered another server version; connectionClosed() follows on the same thread;
//   504  a request made while not connected (nothing is sent);
//   507  the broker sent a frame longer than 16 MiB; the connection is closed;
//   579  a request text holds a character other than printable ASCII (nothing is sent);
//   509  a send failed, did not complete within send_timeout (3 s by default: the broker is
//        not reading and the socket's buffers are full), or the broker had already closed
//        its end (its FIN was waiting on the socket, so it would never read the request):
//        the request is lost and the connection is closed, connectionClosed() following on
//        the same thread unless the message thread has reported the close already (one
//        connectionClosed() either way). No request blocks longer than send_timeout;
//        requests made meanwhile on other threads fail the same way;
//   501  connect while already connected (the connection stays as it is).
//   509  also from the message thread, before its connectionClosed(): a request the pacer held
//        could not be sent, or the broker fell silent (Options::silence: nothing came, not
//        even the answer to reqCurrentTime asked after a silence); the connection is closed.
// End of stream or a socket error gives exactly one connectionClosed().
//
// Lifetimes: the client keeps a reference to its EWrapper, which may be the same object:
// class IBApp : public EClient, public EWrapper, constructed as
// EClient(static_cast<EWrapper&>(*this)) (the cast picks this constructor over the deleted
// copy). The client calls no callback from its constructor or destructor. The object must
// outlive every thread inside run(): disconnect() first and let run() return before
// destroying it. The destructor closes the socket without callbacks and waits for a run()
// still in progress on another thread to leave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/ewrapper.h"
#include "broker/records.h"
#include "broker/request_pacer.h"
#include "broker/send_budget.h"
#include "broker/silence_watch.h"

namespace tarnwick::broker {

// The handshake announces kMinClientVersion..kMaxClientVersion and accepts only a server that
// answers kMaxClientVersion; every message layout here is the one of that version.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 151;

// Error codes the client reports itself.
namespace client_error {
inline constexpr int ALREADY_CONNECTED = 501;
inline constexpr int CONNECT_FAIL = 502;
inline constexpr int NOT_CONNECTED = 504;
inline constexpr int BAD_LENGTH = 507;
inline constexpr int SOCKET_EXCEPTION = 509;
inline constexpr int INVALID_SYMBOL = 579;
}  // namespace client_error

class Connection;
class PreparedOrderRequest;

// What placePreparedOrder did with a request.
enum class PreparedSend {
  kSent,
  kNotSent,  // reported through error() as placeOrder reports it
  kStale,    // prepared for another server version than the connection's: nothing was sent
};

// Told by the message loop of an order's fill that a read brings behind reports of orders'
// progress only (its execution, commission report, order report), before those are delivered,
// so that the order the fill calls for can go out first. The order reports among them come
// with the size each gives its order, so that the listener can tell whether one changes what
// the fill's handling would meet (and then keep nothing: the handling decides).
class FillAheadListener {
 public:
  // What the listener keeps while the reports up to the fill's status are delivered.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  virtual ~FillAheadListener() = default;
  // On the message thread, before any frame of the read is delivered. What it returns is kept
  // until the fill's status has been delivered, or until the loop stops delivering first, and
  // then destroyed on that thread; none: nothing to keep.
  // `sizes_ahead`: the order reports ahead of the fill's status, in the order read.
  virtual std::unique_ptr<Hold> order_filled_ahead(OrderId order_id, double avg_fill_price,
                                                   const std::vector<OrderSizeAhead>& sizes_ahead) = 0;
};

class EClient {
 public:
  struct Options {
    // How long connect() waits for the TCP connection and the broker's handshake answer.
    std::chrono::milliseconds connect_timeout{5000};
    // How long a request may take to go out whole (the send lock included). A broker that
    // stops reading fills the socket's buffers; a send that cannot complete in this time
    // drops the connection (error 509, then connectionClosed()).
    std::chrono::milliseconds send_timeout{3000};
    // The socket's send buffer in bytes; 0 (the default) keeps the system's. A small one lets
    // a broker that stops reading hold up a send soon.
    int send_buffer_bytes = 0;
    // The broker's reports of one event come as several messages close together (a fill: its
    // execution, commission, open order and status). Once it has delivered what it read, the
    // message loop waits up to `burst_gap` for more before it calls messagesDelivered(), and
    // delivers what arrives meanwhile first; it calls it at the latest when it has gone on so
    // for `burst_limit` without a pause. Zero: at once after every read.
    std::chrono::microseconds burst_gap{200};
    std::chrono::microseconds burst_limit{1000};
    // How many requests go to the broker in a second (send_budget.h).
    SendBudget::Limits pacing{};
    // When a silent broker is asked for its time, and when it is taken as gone (silence_watch.h).
    SilenceWatch::Limits silence{};
  };

  explicit EClient(EWrapper& wrapper);
  EClient(EWrapper& wrapper, Options options);
  virtual ~EClient();
  EClient(const EClient&) = delete;
  EClient& operator=(const EClient&) = delete;

  // The listener the message loop tells of fills found ahead (none by default); set before
  // run(), it must outlive it.
  void setFillAheadListener(FillAheadListener* listener);
  void setConnectTimeout(std::chrono::milliseconds timeout);
  void setSendTimeout(std::chrono::milliseconds timeout);

  // connection
  bool connect(const std::string& host, int port, int clientId);
  void run();
  // Whether the calling thread is inside this client's run() (delivering its callbacks).
  bool delivering_on_this_thread() const;
  bool isConnected() const;
  void disconnect();
  int serverVersion() const;          // 0 when not connected
  std::string twsConnectionTime() const;

  // requests
  bool startApi();
  bool reqIds(int numIds);
  bool reqCurrentTime();
  bool reqManagedAccts();
  bool reqPositions();
  bool cancelPositions();
  bool reqAllOpenOrders();
  bool reqOpenOrders();
  bool reqAutoOpenOrders(bool autoBind);
  bool reqAccountUpdates(bool subscribe, const std::string& acctCode);
  // The day's executions matching `filter`: execDetails(reqId, ...) each, then
  // execDetailsEnd(reqId) (which a real broker has been seen never to send: wait with a limit).
  bool reqExecutions(int reqId, const ExecutionFilter& filter);
  // The day's filled and cancelled orders: completedOrder() each, then completedOrdersEnd().
  // apiOnly: only orders placed through the API. No request id: one request at a time.
  bool reqCompletedOrders(bool apiOnly);
  bool reqMktData(TickerId tickerId, const Contract& contract, const std::string& genericTickList,
                  bool snapshot, bool regulatorySnapshot,
                  const std::vector<TagValue>& mktDataOptions);
  bool cancelMktData(TickerId tickerId);
  bool reqMarketDataType(int marketDataType);
  bool placeOrder(OrderId orderId, const Contract& contract, const Order& order);
  // Sends `request` for `orderId` with `orderRef`, as placeOrder would send the order it was
  // prepared from, with the same error reports when it cannot go out. kStale: the
  // connection's server version (serverVersion()) is not the request's; nothing was sent or
  // reported.
  PreparedSend placePreparedOrder(OrderId orderId, std::string_view orderRef,
                                  const PreparedOrderRequest& request);
  bool cancelOrder(OrderId orderId);

 private:
  std::shared_ptr<Connection> current() const;
  // Ends `conn`: forgets it, shuts its socket and, the first time, reports connectionClosed()
  // on the calling thread.
  void close_connection(const std::shared_ptr<Connection>& conn);
  void fail_connect(const std::string& why);
  // Encodes a request with `encode(writer, serverVersion)` and sends it whole; `id` is the
  // request or order id an error about it carries.
  // `lane`: the pacer's lane of the request.
  template <class Encode>
  bool send_request(int id, Lane lane, Encode&& encode,
                    long long stream = RequestPacer::kNoStream);
  // The same, for an `encode` that returns false when it has nothing for the connection's
  // server version (kStale: nothing is sent or reported).
  template <class Encode>
  PreparedSend send_for_version(int id, Lane lane, Encode&& encode,
                                long long stream = RequestPacer::kNoStream);
  // The silence watch's question for the broker's time, on `conn`; calls nothing back.
  void probe(const std::shared_ptr<Connection>& conn);

  EWrapper& wrapper_;
  std::mutex connect_mutex_;  // one connect at a time
  mutable std::mutex mutex_;  // guards the members below; never held during a callback
  std::condition_variable runs_done_;
  Options options_;
  std::shared_ptr<Connection> conn_;
  FillAheadListener* fill_ahead_listener_ = nullptr;
  int client_id_ = 0;
  int active_runs_ = 0;
  std::atomic<bool> destroying_{false};
  RequestPacer pacer_;
};

}  // namespace tarnwick::broker
