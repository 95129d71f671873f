/*
 * Runs each client's message loop on a detached thread and counts the running loops in a shared
 * block, on which wait_all blocks until the count is zero.
 */
#include "gui/message_loop_threads.h"

#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tarnwick::gui {

void MessageLoopThreads::start(broker::EClient& client) {
  {
    // Counted before the thread exists, so a wait_all right after start() cannot miss it; the
    // catch below takes the count back.
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  try {
    // The thread's own share of the count keeps mutex and condition alive even if this object goes
    // first.
    std::thread([count = count_, &client] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "message-loop");  // as profilers and /proc show it
#endif
      client.run();
      std::lock_guard lock(count->mutex);
      --count->running;
      count->done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(count_->mutex);
    --count_->running;
    throw;
  }
}

bool MessageLoopThreads::wait_all(std::chrono::milliseconds timeout) {
  std::unique_lock lock(count_->mutex);
  return count_->done.wait_for(lock, timeout, [this] { return count_->running == 0; });
}

int MessageLoopThreads::running() const {
  std::lock_guard lock(count_->mutex);
  return count_->running;
}

}  // namespace tarnwick::gui
