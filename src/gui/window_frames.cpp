/*
 * run() does work on arrival or puts it in held_, which a single timer empties through
 * run_frame(). run_held() empties it early and drop_held() discards it. Both cancel a pending
 * timer, whose callback holds a pointer to this object.
 */
#include "gui/window_frames.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "gui/tk/errors.h"

namespace tarnwick::gui {

WindowFrames::~WindowFrames() { drop_held(); }

void WindowFrames::run(std::function<void()> work) {
  const Clock::time_point now = Clock::now();
  // held_ must be empty too, or new work could overtake older work whose timer is late.
  if (held_.empty() && (!last_frame_ || now - *last_frame_ >= frame_)) {
    last_frame_ = now;
    work();
    return;
  }
  held_.push_back(std::move(work));
  if (timer_) return;
  // Rounded up so that the timer does not fire before the frame's end: 99.2 ms left becomes 100.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*last_frame_ + frame_ - now);
  timer_ = interp_.after(static_cast<int>(std::max<long long>(0, wait.count())), [this] {
    timer_.reset();
    run_frame();
  });
}

void WindowFrames::run_frame() {
  last_frame_ = Clock::now();
  // Work that a held work brings in meanwhile waits for the next frame.
  std::vector<std::function<void()>> works = std::exchange(held_, {});
  for (auto& work : works) {
    try {
      work();
    } catch (...) {
      // The others still run.
      tk::report_callback_error("window work", tk::describe_exception(std::current_exception()));
    }
  }
}

void WindowFrames::run_held() {
  if (held_.empty()) return;
  if (timer_) interp_.cancel(*std::exchange(timer_, std::nullopt));
  run_frame();
}

void WindowFrames::drop_held() {
  held_.clear();
  if (timer_) interp_.cancel(*std::exchange(timer_, std::nullopt));
}

}  // namespace tarnwick::gui
