/*
 * Keeps the times of the latest sends in a ring and admits a request once the send that lies the
 * lane's limit back has left the window. Both lanes write to the same ring, so orders use up the
 * other lane's share too.
 */
#include "broker/send_budget.h"

#include <algorithm>

namespace tarnwick::broker {

SendBudget::SendBudget(Limits limits)
    : limits_(limits), sent_(static_cast<std::size_t>(std::max(1, limits.messages))) {}

std::size_t SendBudget::lane_limit(Lane lane) const {
  // With 45 messages and 5 kept, orders may see 45 sends in a window and the rest 40. free_at
  // returns before this for a limit of 0 or less, so clamp's upper bound is not negative.
  const int kept = lane == Lane::kOrders ? 0 : std::clamp(limits_.kept_for_orders, 0, limits_.messages - 1);
  return static_cast<std::size_t>(std::max(1, limits_.messages - kept));
}

const SendBudget::Clock::time_point* SendBudget::sent_before(std::size_t back) const {
  if (back == 0 || back > count_) return nullptr;
  return &sent_[(next_ + sent_.size() - back) % sent_.size()];
}

SendBudget::Clock::time_point SendBudget::free_at(Lane lane, Clock::time_point now) const {
  if (limits_.messages <= 0) return now;
  // The lane may send once the send that many sends back has left the window.
  const Clock::time_point* oldest = sent_before(lane_limit(lane));
  if (!oldest || *oldest + limits_.window <= now) return now;
  return *oldest + limits_.window;
}

bool SendBudget::take(Lane lane, Clock::time_point now) {
  if (limits_.messages <= 0) return true;
  if (free_at(lane, now) > now) return false;
  sent_[next_] = now;
  next_ = (next_ + 1) % sent_.size();
  count_ = std::min(count_ + 1, sent_.size());
  return true;
}

}  // namespace tarnwick::broker
