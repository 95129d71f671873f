/*
 * arm() and cancel() change the pending callback under mutex_ and wake loop(), which waits afresh
 * on whatever it finds.
 */
#include "engine/deadline_timer.h"

#include <utility>

namespace tarnwick::engine {

DeadlineTimer::DeadlineTimer() : thread_([this] { loop(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    callback_ = nullptr;
  }
  cv_.notify_all();
  thread_.join();
}

void DeadlineTimer::arm(std::chrono::milliseconds after, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    due_ = Clock::now() + after;
    callback_ = std::move(callback);
  }
  cv_.notify_all();
}

void DeadlineTimer::cancel() {
  {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  cv_.notify_all();
}

void DeadlineTimer::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!callback_) {
      cv_.wait(lock);
      continue;
    }
    // due_ is checked again because arm() may have moved it while the timed-out wait was retaking
    // the lock.
    if (cv_.wait_until(lock, due_) == std::cv_status::timeout && callback_ && Clock::now() >= due_) {
      std::function<void()> run = std::move(callback_);
      callback_ = nullptr;
      // Released so the callback can itself call arm() or cancel(); a cancel() from here on comes
      // too late.
      lock.unlock();
      run();
      lock.lock();
    }
  }
}

}  // namespace tarnwick::engine
