#include "updater/fetch_worker.h"

#include <stdexcept>
#include <utility>

namespace tarnwick::updater {

// Read and written on the owner's thread only: by start() and by the delivered task.
struct FetchWorker::Shared {
  bool busy = false;
};

FetchWorker::FetchWorker(Post post) : post_(std::move(post)), shared_(std::make_shared<Shared>()) {}

FetchWorker::~FetchWorker() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool FetchWorker::busy() const { return shared_->busy; }

void FetchWorker::start(HttpsRequest request, std::function<void(const HttpsResponse&)> done) {
  if (shared_->busy) throw std::logic_error("a request is already under way");
  if (thread_.joinable()) thread_.join();  // the last one has delivered: its thread is ending
  shared_->busy = true;
  thread_ = std::jthread([post = post_, shared = shared_, request = std::move(request),
                          done = std::move(done)](std::stop_token stop) mutable {
    HttpsResponse response = https_get(request, stop);
    if (stop.stop_requested()) return;
    post([shared = std::move(shared), done = std::move(done), response = std::move(response)] {
      shared->busy = false;
      done(response);
    });
  });
}

}  // namespace tarnwick::updater
