/*
 * Lets a request pass at once when the send budget allows, and otherwise queues it by lane for one
 * background thread. Callers and that thread share the queues, the budget and the sending flags
 * under a single mutex, which the thread releases while it writes to a connection. A send that
 * fails shuts its connection, and what is still queued for it is discarded on reaching the front.
 */
#include "broker/request_pacer.h"

#include <algorithm>
#include <optional>

#include "broker/connection.h"

namespace tarnwick::broker {
namespace {

std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

RequestPacer::RequestPacer(SendBudget::Limits limits) : budget_(limits) {}

RequestPacer::~RequestPacer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& lane : lanes_) lane.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RequestPacer::send_now_or_hold(Lane lane, const std::shared_ptr<Connection>& conn,
                                    std::string_view frame, std::chrono::milliseconds send_timeout,
                                    long long stream) {
  std::lock_guard lock(mutex_);
  auto& held = lanes_[index(lane)];
  // The flag matters when the queue is empty but its last request is still being written: a new
  // one let through then could reach the connection first. The budget is asked last because a
  // successful take counts a send.
  if (held.empty() && !sending_[index(lane)] && budget_.take(lane, SendBudget::Clock::now())) return true;
  held.push_back({conn, std::string(frame), send_timeout, stream});
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  wake_.notify_one();
  return false;
}

void RequestPacer::drop_held(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  for (auto& lane : lanes_)
    lane.erase(std::remove_if(lane.begin(), lane.end(), [&](const Held& h) { return h.conn == conn; }),
               lane.end());
}

bool RequestPacer::withdraw_stream(const std::shared_ptr<Connection>& conn, long long stream) {
  std::lock_guard lock(mutex_);
  for (auto& lane : lanes_) {
    const auto it = std::find_if(lane.begin(), lane.end(),
                                 [&](const Held& h) { return h.stream == stream && h.conn == conn; });
    if (it == lane.end()) continue;
    lane.erase(it);
    return true;
  }
  return false;
}

std::size_t RequestPacer::held() const {
  std::lock_guard lock(mutex_);
  return lanes_[0].size() + lanes_[1].size();
}

void RequestPacer::serve() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Requests of a connection that has closed go nowhere and cost nothing.
    for (auto& lane : lanes_)
      while (!lane.empty() && lane.front().conn->is_shut()) lane.pop_front();
    std::optional<Lane> turn;
    auto wait_until = SendBudget::Clock::time_point::max();
    const auto now = SendBudget::Clock::now();
    // Orders are tried first, and the break leaves the other lane for a later round. If every lane
    // with requests is refused, wait_until ends as the earliest time one of them may send; with
    // nothing held it stays at max and the thread sleeps until notified.
    for (Lane lane : {Lane::kOrders, Lane::kOther}) {
      if (lanes_[index(lane)].empty()) continue;
      if (budget_.take(lane, now)) {
        turn = lane;
        break;
      }
      wait_until = std::min(wait_until, budget_.free_at(lane, now));
    }
    if (!turn) {
      if (wait_until == SendBudget::Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, wait_until);
      }
      continue;
    }
    auto& lane = lanes_[index(*turn)];
    Held request = std::move(lane.front());
    lane.pop_front();
    sending_[index(*turn)] = true;
    lock.unlock();
    std::string failure;
    if (!request.conn->send_frame(request.frame, SendBudget::Clock::now() + request.send_timeout, failure))
      request.conn->shut_for("Exception caught while sending to the socket - " + failure +
                             " - a request held back to keep to the broker's message rate was not sent");
    // Cleared before the mutex is taken again, so a connection that dies here is not destroyed
    // under the lock.
    request = {};  // the connection's last owner may be this request
    lock.lock();
    sending_[index(*turn)] = false;
  }
}

}  // namespace tarnwick::broker
