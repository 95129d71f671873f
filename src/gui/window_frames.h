// The pace of the engine's work on the window. A trader reads the panels at a human pace,
// while fills and their reports can come a millisecond apart: the work the engine hands the
// window (order-log lines, statuses, form values, marks) is taken in frames, at most one a
// frame interval, so that a burst of fills is laid out and drawn once rather than once per
// fill. Work that comes after a quiet frame runs at once; work that comes sooner waits for the
// frame's end, together with whatever else comes meanwhile. GUI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "gui/tk/interp.h"

namespace tarnwick::gui {

class WindowFrames {
 public:
  using Clock = std::chrono::steady_clock;

  // `frame` 0: every work runs at once.
  WindowFrames(tk::Interp& interp, std::chrono::milliseconds frame) : interp_(interp), frame_(frame) {}
  WindowFrames(const WindowFrames&) = delete;
  WindowFrames& operator=(const WindowFrames&) = delete;
  ~WindowFrames();

  // Runs `work` now when no frame is under way, otherwise with the frame's other work when it
  // ends; the works run in the order they came.
  void run(std::function<void()> work);
  // Runs the held works now, in their order (the window's own step follows, and must not come
  // ahead of them).
  void run_held();
  // Drops the held works (the window closes).
  void drop_held();
  bool holding() const { return !held_.empty(); }

 private:
  void run_frame();

  tk::Interp& interp_;
  std::chrono::milliseconds frame_;
  std::optional<Clock::time_point> last_frame_;
  std::vector<std::function<void()>> held_;
  std::optional<tk::TimerId> timer_;
};

}  // namespace tarnwick::gui
