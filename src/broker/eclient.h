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
//   requests                       from any thread; each is sent whole under the send lock,
//                                  and no callback ever runs while that lock is held, so a
//                                  callback may itself make requests.
//   disconnect()                   closes; when a connection existed, connectionClosed() has run
//                                  on the calling thread before it returns.
//
// Failures are reported through EWrapper::error() on the thread that met them:
//   502  the broker could not be reached, or its handshake did not complete in time or
//        offered another server version; connectionClosed() follows on the same thread;
//   504  a request made while not connected (nothing is sent);
//   507  the broker sent a frame longer than 16 MiB; the connection is closed;
//   579  a request text holds a character other than printable ASCII (nothing is sent);
//   501  connect while already connected (the connection stays as it is).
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
#include <thread>
#include <vector>

#include "broker/ewrapper.h"
#include "broker/records.h"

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
inline constexpr int INVALID_SYMBOL = 579;
}  // namespace client_error

class Connection;

class EClient {
 public:
  struct Options {
    // How long connect() waits for the TCP connection and the broker's handshake answer.
    std::chrono::milliseconds connect_timeout{5000};
  };

  explicit EClient(EWrapper& wrapper);
  EClient(EWrapper& wrapper, Options options);
  virtual ~EClient();
  EClient(const EClient&) = delete;
  EClient& operator=(const EClient&) = delete;

  void setConnectTimeout(std::chrono::milliseconds timeout);

  // connection
  bool connect(const std::string& host, int port, int clientId);
  void run();
  bool isConnected() const;
  void disconnect();
  int serverVersion() const;          // 0 when not connected
  std::string twsConnectionTime() const;

  // requests
  void startApi();
  void reqIds(int numIds);
  void reqCurrentTime();
  void reqManagedAccts();
  void reqPositions();
  void cancelPositions();
  void reqAllOpenOrders();
  void reqOpenOrders();
  void reqAutoOpenOrders(bool autoBind);
  void reqAccountUpdates(bool subscribe, const std::string& acctCode);
  void reqExecutions(int reqId, const ExecutionFilter& filter);
  void reqMktData(TickerId tickerId, const Contract& contract, const std::string& genericTickList,
                  bool snapshot, bool regulatorySnapshot,
                  const std::vector<TagValue>& mktDataOptions);
  void cancelMktData(TickerId tickerId);
  void reqMarketDataType(int marketDataType);
  void placeOrder(OrderId orderId, const Contract& contract, const Order& order);
  void cancelOrder(OrderId orderId);

 private:
  std::shared_ptr<Connection> current() const;
  // Ends `conn`: forgets it, shuts its socket and, the first time, reports connectionClosed()
  // on the calling thread.
  void close_connection(const std::shared_ptr<Connection>& conn);
  void fail_connect(const std::string& why);
  // Encodes a request with `encode(writer, serverVersion)` and sends it whole; `id` is the
  // request or order id an error about it carries.
  template <class Encode>
  void send_request(int id, Encode&& encode);

  EWrapper& wrapper_;
  std::mutex connect_mutex_;  // one connect at a time
  mutable std::mutex mutex_;  // guards the members below; never held during a callback
  std::condition_variable runs_done_;
  Options options_;
  std::shared_ptr<Connection> conn_;
  int client_id_ = 0;
  int active_runs_ = 0;
  std::atomic<bool> destroying_{false};
};

}  // namespace tarnwick::broker
