// The window's dispatch: the engine lock's release, which writes a step's console lines and
// hands its window work over (at once on the GUI thread, through the ordered outbox from any
// other; the message loop's once it has delivered what it read), the outbox itself, and the
// window events and calls the engine's steps collect. Panel events name their position by key;
// the window finds the owner's panel when it shows them.
#include "engine/window_dispatch.h"

#include <cstddef>
#include <exception>
#include <utility>
#include <variant>

#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

WindowDispatch::WindowDispatch(WindowServices& gui, const IBApp& engine,
                               const broker::EClient& client, std::ostream& console,
                               std::map<PositionKey, std::vector<OrderLogLine>>& order_logs,
                               Report report)
    : gui_(gui),
      engine_(engine),
      client_(client),
      console_(console),
      order_logs_(order_logs),
      report_(std::move(report)) {}

void WindowDispatch::release(std::recursive_mutex& lock) {
  // The message loop hands its steps' lines and window work over once it has delivered what
  // it read (messagesDelivered) or a step has sent an order or a cancellation, so that none of
  // the reports before a fill in the same read stands between the fill and its order. They
  // stay in their place: a release on another thread meanwhile hands them over first.
  if (client_.delivering_on_this_thread() && !std::exchange(loop_hand_over_, false)) {
    loop_work_ = pending_window_work_.size();
    lock.unlock();
    return;
  }
  hand_over_step_work(lock);
}

void WindowDispatch::hand_over_step_work(std::recursive_mutex& lock) {
  // The step's order-log lines, in their order, now that its orders are out.
  for (WindowWork& item : pending_window_work_)
    if (item.unkept_line) {
      auto& line = std::get<window_event::OrderLogLine>(std::get<WindowEvent>(item.what));
      if (item.make_line) line.line = std::exchange(item.make_line, nullptr)();
      keep_log_line(line);
      item.unkept_line = false;
    }
  if (!pending_console_.empty()) {
    // The step is over and its orders are out: now its console lines, in their order.
    std::string text;
    for (const std::string& line : pending_console_) {
      text += line;
      text += '\n';
    }
    pending_console_.clear();
    console_ << text;
    console_.flush();
  }
  // The message loop's work goes through the outbox, in its order; on the GUI thread the
  // GUI thread's own runs now.
  const std::size_t loop_work = std::exchange(loop_work_, 0);
  const bool on_gui = gui_.is_gui_thread();
  std::vector<WindowWork> work;
  if (!pending_window_work_.empty()) {
    work.swap(pending_window_work_);
    // Room for the next steps' work as much as this took, so that a fill's reports do not
    // grow the list item by item on their way to the order.
    pending_window_work_.reserve(2 * work.size());
  }
  const std::size_t queued = on_gui ? loop_work : work.size();
  if (queued > 0) {
    std::lock_guard outbox(outbox_mutex_);
    for (std::size_t i = 0; i < queued; ++i) {
      outbox_changes_list_ = outbox_changes_list_ || work[i].changes_list;
      outbox_.push_back(std::move(work[i]));
    }
  }
  lock.unlock();
  // The message loop hands the outbox on once it has delivered what it has read
  // (messagesDelivered), so that no GUI wake-up sits between a fill's reports and its order.
  if (queued > 0 && !client_.delivering_on_this_thread()) post_outbox();
  if (queued == work.size()) return;
  // Work collected after a next-turn task waits for it, so that the window sees the work in
  // the order it was collected (window calls that follow a panel rebuild find the new panels).
  std::vector<WindowWork> now;
  bool deferred = false;
  for (std::size_t i = queued; i < work.size(); ++i) {
    WindowWork& item = work[i];
    deferred = deferred || item.next_turn;
    if (!deferred) {
      now.push_back(std::move(item));
    } else if (auto* call = std::get_if<std::function<void()>>(&item.what)) {
      gui_.post_to_gui(std::move(*call));
    } else {
      gui_.post_to_gui([this, event = std::get<WindowEvent>(std::move(item.what))] {
        gui_.show(event, engine_);
      });
    }
  }
  if (!now.empty()) gui_.run_held_window_work();
  run_window_work(now);
}

void WindowDispatch::keep_log_line(window_event::OrderLogLine& line) {
  line.line = "[" + local_clock_text() + "] " + line.line;
  std::vector<OrderLogLine>& log = order_logs_[line.key];
  log.push_back(line.line);
  // The oldest lines go in batches, so that a long log is not shifted at every line.
  if (log.size() >= kOrderLogLinesKept + kOrderLogLinesKept / 10)
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kOrderLogLinesKept));
}

void WindowDispatch::post_outbox() {
  bool changes_list = false;
  {
    std::lock_guard outbox(outbox_mutex_);
    if (outbox_.empty()) return;
    changes_list = std::exchange(outbox_changes_list_, false);
    // A change of the list goes at once, with whatever the window holds for its frame ahead of
    // it (a task posted for the frame already among that).
    if (std::exchange(outbox_posted_, true) && !changes_list) return;
  }
  if (changes_list) {
    gui_.post_to_gui([this] {
      gui_.run_held_window_work();
      empty_outbox();
    });
  } else {
    gui_.post_window_work([this] { empty_outbox(); });
  }
}

void WindowDispatch::empty_outbox() {
  std::vector<WindowWork> items;
  {
    std::lock_guard outbox(outbox_mutex_);
    items.swap(outbox_);
    outbox_posted_ = false;
  }
  run_window_work(items);
}

void WindowDispatch::run_window_item(WindowWork& item) {
  if (auto* event = std::get_if<WindowEvent>(&item.what)) gui_.show(*event, engine_);
  else std::get<std::function<void()>>(item.what)();
}

void WindowDispatch::run_window_work(std::vector<WindowWork>& items) {
  for (auto& item : items) {
    try {
      run_window_item(item);
    } catch (const std::exception& e) {
      report_(std::string("❌ ERROR in window update: ") + e.what());
    }
  }
}

void WindowDispatch::tell(WindowEvent event) {
  pending_window_work_.push_back({std::move(event), false, false});
}

void WindowDispatch::call_later(std::function<void()> call) {
  pending_window_work_.push_back({std::move(call), false, false});
}

void WindowDispatch::post_next_turn(std::function<void()> task) {
  pending_window_work_.push_back({std::move(task), true, false});
}

void WindowDispatch::post_list_change(std::function<void()> task) {
  pending_window_work_.push_back({std::move(task), true, false, nullptr, true});
}

void WindowDispatch::log_line(const PositionKey& position_key, const std::string& message) {
  pending_window_work_.push_back({window_event::OrderLogLine{position_key, message}, false, true});
}

void WindowDispatch::log_line_made_later(const PositionKey& position_key, std::function<std::string()> make) {
  pending_window_work_.push_back({window_event::OrderLogLine{position_key, {}}, false, true, std::move(make)});
}

void WindowDispatch::say(std::string_view line) { pending_console_.emplace_back(line); }

}  // namespace tarnwick::engine
