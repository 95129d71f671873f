// Makes HTTPS requests on a thread of its own, one at a time, and hands each response
// back to the owner's thread through its queue, so the owner's thread never waits for
// the network.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "updater/https_get.h"

namespace tarnwick::updater {

class FetchWorker {
 public:
  // Queues a task to the owner's thread; false when the task was dropped.
  using Post = std::function<bool(std::function<void()>)>;

  explicit FetchWorker(Post post);
  // Stops a request under way and waits for its thread; its response is not delivered.
  ~FetchWorker();
  FetchWorker(const FetchWorker&) = delete;
  FetchWorker& operator=(const FetchWorker&) = delete;

  // Whether a request is under way or its response not yet delivered. Owner's thread.
  bool busy() const;

  // Starts the request; `done` later runs on the owner's thread with the response.
  // Owner's thread, and only when not busy (std::logic_error otherwise).
  void start(HttpsRequest request, std::function<void(const HttpsResponse&)> done);

 private:
  struct Shared;
  Post post_;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace tarnwick::updater
