// The broker client's message loops, one detached thread per connect attempt. A thread
// ends by itself once its connection is closed; none keeps the process alive, and the
// window waits for them only when it goes, so that no callback outlives the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "broker/eclient.h"

namespace tarnwick::gui {

class MessageLoopThreads {
 public:
  // Starts a detached thread that runs client.run(); throws std::system_error when no
  // thread can be started. The client must outlive the thread (see wait_all).
  void start(broker::EClient& client);

  // Waits until every started thread has left run() (disconnect the client first);
  // false when `timeout` passed first.
  bool wait_all(std::chrono::milliseconds timeout);

  int running() const;

 private:
  struct Count {
    mutable std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace tarnwick::gui
