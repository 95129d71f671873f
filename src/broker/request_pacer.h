// The one pacer every request to the broker passes (send_budget.h has the rule). A request
// within the budget goes out at once on the thread that makes it: the pacer only counts it,
// under a lock it lets go before the send. A request above the budget is held, a copy of its
// frame, and sent by the pacer's own thread as soon as the budget allows: orders and
// cancellations first, then the rest, each lane in the order its requests were made. A
// request never overtakes an earlier one of its lane, so the requests of one stream (a
// market-data line, an order) keep their order.
//
// A market-data stream whose request is still held when it is cancelled is withdrawn whole:
// neither its request nor its cancellation goes out (a window that lists 200 positions on 40
// symbols replaces most of its first streams before they could go).
//
// The pacer's thread starts when the first request is held and never calls back: a held
// request that cannot go out shuts its connection with the reason (Connection::shut_for),
// and the connection's message loop reports the end as it reports any other.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "broker/send_budget.h"

namespace tarnwick::broker {

class Connection;

class RequestPacer {
 public:
  explicit RequestPacer(SendBudget::Limits limits = {});
  ~RequestPacer();  // held requests are dropped
  RequestPacer(const RequestPacer&) = delete;
  RequestPacer& operator=(const RequestPacer&) = delete;

  // True: `frame` may go out on `conn` now, from the calling thread, and its send is counted.
  // False: the pacer holds a copy and sends it on `conn`, each send within `send_timeout`.
  // `stream`: the market-data request id the request opens, or kNoStream.
  static constexpr long long kNoStream = -1;
  bool send_now_or_hold(Lane lane, const std::shared_ptr<Connection>& conn, std::string_view frame,
                        std::chrono::milliseconds send_timeout, long long stream = kNoStream);
  // True when the request that opens `stream` on `conn` is still held: it is dropped, and the
  // stream's cancellation need not go out either.
  bool withdraw_stream(const std::shared_ptr<Connection>& conn, long long stream);
  // Forgets what is held for `conn` (it has closed).
  void drop_held(const std::shared_ptr<Connection>& conn);
  // Requests held now, of both lanes.
  std::size_t held() const;

 private:
  struct Held {
    std::shared_ptr<Connection> conn;
    std::string frame;
    std::chrono::milliseconds send_timeout;
    long long stream;
  };
  void serve();

  mutable std::mutex mutex_;  // guards everything below; never held during a send
  std::condition_variable wake_;
  SendBudget budget_;
  std::array<std::deque<Held>, 2> lanes_;  // by Lane
  std::array<bool, 2> sending_{};          // the pacer's thread sends a held request of the lane
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::broker
