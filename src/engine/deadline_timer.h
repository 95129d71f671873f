// One pending deadline on a thread of its own: arm() replaces whatever was pending, and the
// callback runs on the timer's thread once the time has come, unless cancel() or a later
// arm() came first. The destructor cancels and joins, so the owner's members the callback
// uses must be declared before the timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::engine {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void arm(std::chrono::milliseconds after, std::function<void()> callback);
  void cancel();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> callback_;  // empty: nothing pending
  Clock::time_point due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::engine
