// The one ordered queue from any thread to the GUI thread.
#pragma once

#include <functional>
#include <memory>

namespace tarnwick::tk {

namespace detail {
struct PostTarget;
}

// A copyable handle on the GUI thread's task queue, usable from any thread. Tasks run
// on the GUI thread, one at a time, in the order posted, from the main loop or from a
// nested loop (a modal dialog's wait), never inside "update idletasks". Once the main
// window is gone, queued and later tasks are dropped without running; each closure is
// destroyed either way.
class Poster {
 public:
  Poster() = default;  // posts nowhere: every task is dropped

  // Queues the task; false when it was dropped because the window is gone.
  bool post(std::function<void()> task) const;

 private:
  friend class Interp;
  explicit Poster(std::shared_ptr<detail::PostTarget> target) : target_(std::move(target)) {}
  std::shared_ptr<detail::PostTarget> target_;
};

namespace detail {
// For Interp: a queue to the calling thread, open until closed.
std::shared_ptr<PostTarget> open_post_target();
// Drops every queued task of this target (run on the GUI thread) and refuses new ones.
void close_post_target(PostTarget& target);
}  // namespace detail

}  // namespace tarnwick::tk
