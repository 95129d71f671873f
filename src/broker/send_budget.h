// How many requests may go to the broker now. The broker takes at most 50 messages a second
// from a client; above that it answers error 100 and may drop the connection. The budget
// counts every send in a sliding window and keeps a few of its sends for orders and
// cancellations, so that a hedge order goes out at once even while price requests use up
// all the rest.
//
// A value type without a clock of its own: the caller says what time it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace tarnwick::broker {

// The two kinds of request the budget tells apart.
enum class Lane {
  kOrders,  // orders, cancellations and the connection's liveness probe: ahead of the rest
  kOther,   // market data, lists, accounts and every other request
};

class SendBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Sends in any one window: the broker's 50, with a margin (0: no limit, for a peer that
    // sets none).
    int messages = 45;
    // Of those, the sends only orders may use.
    int kept_for_orders = 5;
    // A second, and a fifth more: the broker counts a request when it reads it, and on a busy
    // machine one request may be written, or read, a little later than the one after it.
    std::chrono::milliseconds window{1200};
  };

  explicit SendBudget(Limits limits);

  // Whether a request on `lane` may go out at `now`; its send is counted when so.
  bool take(Lane lane, Clock::time_point now);
  // When a request on `lane` may go out next (`now` when it may now).
  Clock::time_point free_at(Lane lane, Clock::time_point now) const;

 private:
  // How many sends the lane may see in one window before it waits.
  std::size_t lane_limit(Lane lane) const;
  // The time of the send `back` sends before the latest (1: the latest), when there was one.
  const Clock::time_point* sent_before(std::size_t back) const;

  Limits limits_;
  std::vector<Clock::time_point> sent_;  // the latest sends, oldest first from next_
  std::size_t next_ = 0;                 // where the next send is written
  std::size_t count_ = 0;                // sends written, up to sent_.size()
};

}  // namespace tarnwick::broker
