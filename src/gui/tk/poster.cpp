#include "gui/tk/poster.h"

#include <tcl.h>

#include <mutex>

#include "gui/tk/errors.h"

namespace tarnwick::tk {

namespace detail {
struct PostTarget {
  std::mutex mutex;
  bool open = true;  // guarded by mutex; queueing happens under it too
  Tcl_ThreadId thread = nullptr;
};
}  // namespace detail

namespace {

struct Job {
  std::function<void()> task;
  std::shared_ptr<detail::PostTarget> target;
};

// Tcl frees the event itself (it was made with Tcl_Alloc); the job is ours.
struct JobEvent {
  Tcl_Event header;  // first, so Tcl sees a Tcl_Event
  Job* job;
};

int run_job(Tcl_Event* event, int flags) {
  // Only a full event pass runs tasks: "update idletasks", which Tk's own scripts call
  // (inside tk_messageBox, for one), must not run them half-way through a dialog.
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  auto* job_event = reinterpret_cast<JobEvent*>(event);
  std::unique_ptr<Job> job(job_event->job);
  job_event->job = nullptr;
  if (!job) return 1;
  bool open = false;
  {
    std::lock_guard lock(job->target->mutex);
    open = job->target->open;
  }
  if (open) {
    try {
      job->task();
    } catch (...) {
      report_callback_error("posted task", describe_exception(std::current_exception()));
    }
  }
  return 1;
}

int drop_job_of(Tcl_Event* event, ClientData target) {
  if (event->proc != run_job) return 0;  // a task being run has no proc meanwhile
  auto* job_event = reinterpret_cast<JobEvent*>(event);
  if (!job_event->job || job_event->job->target.get() != target) return 0;
  delete job_event->job;
  job_event->job = nullptr;
  return 1;
}

int drop_primer(Tcl_Event* event, ClientData) {
  return event->proc == run_job && !reinterpret_cast<JobEvent*>(event)->job ? 1 : 0;
}

}  // namespace

bool Poster::post(std::function<void()> task) const {
  if (!target_) return false;
  auto job = std::make_unique<Job>(Job{std::move(task), target_});
  std::unique_lock lock(target_->mutex);
  if (!target_->open) {
    lock.unlock();
    return false;  // the closure is destroyed here, on the posting thread
  }
  auto* event = static_cast<JobEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(JobEvent))));
  event->header.proc = run_job;
  event->header.nextPtr = nullptr;
  event->job = job.release();
  Tcl_ThreadQueueEvent(target_->thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(target_->thread);
  return true;
}

namespace detail {

std::shared_ptr<PostTarget> open_post_target() {
  auto target = std::make_shared<PostTarget>();
  target->thread = Tcl_GetCurrentThread();
  // Tcl makes its mutexes on first use, without a barrier between the thread that makes
  // one and the next that takes it. Queueing an empty event here takes the queue's
  // mutexes on the GUI thread before any other thread can post, so their creation is
  // ordered before every post.
  auto* primer = static_cast<JobEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(JobEvent))));
  primer->header.proc = run_job;
  primer->header.nextPtr = nullptr;
  primer->job = nullptr;
  Tcl_ThreadQueueEvent(target->thread, &primer->header, TCL_QUEUE_TAIL);
  Tcl_DeleteEvents(drop_primer, nullptr);
  return target;
}

void close_post_target(PostTarget& target) {
  {
    std::lock_guard lock(target.mutex);
    if (!target.open) return;
    target.open = false;
  }
  // Nothing can be queued for this target any more; free what is waiting.
  Tcl_DeleteEvents(drop_job_of, &target);
}

}  // namespace detail
}  // namespace tarnwick::tk
