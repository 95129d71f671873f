// The window's dispatch: the engine lock's release, which writes a step's console lines and
// hands its window work over (at once on the GUI thread, through the ordered outbox from any
// other), the outbox itself, and the window events and calls the engine's steps collect. Panel
// events name their position by key; the window finds the owner's panel when it shows them.
#include <utility>
#include <variant>

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

IBApp::StateLock::StateLock(const IBApp& app) : app_(app) {
  app_.mutex_.lock();
  ++app_.lock_depth_;
}

IBApp::StateLock::~StateLock() {
  if (--app_.lock_depth_ > 0) {
    app_.mutex_.unlock();
    return;
  }
  // The step's order-log lines, in their order, now that its orders are out.
  for (WindowWork& item : app_.pending_window_work_)
    if (item.unkept_line) {
      const_cast<IBApp&>(app_).keep_log_line(
          std::get<window_event::OrderLogLine>(std::get<WindowEvent>(item.what)));
      item.unkept_line = false;
    }
  if (!app_.pending_console_.empty()) {
    // The step is over and its orders are out: now its console lines, in their order.
    std::string text;
    for (const std::string& line : app_.pending_console_) {
      text += line;
      text += '\n';
    }
    app_.pending_console_.clear();
    app_.console_ << text;
    app_.console_.flush();
  }
  if (app_.pending_window_work_.empty()) {
    app_.mutex_.unlock();
    return;
  }
  std::vector<WindowWork> work = std::move(app_.pending_window_work_);
  app_.pending_window_work_.clear();
  if (!app_.gui_.is_gui_thread()) {
    {
      std::lock_guard outbox(app_.outbox_mutex_);
      for (auto& item : work) app_.outbox_.push_back(std::move(item));
    }
    app_.mutex_.unlock();
    // The message loop hands the outbox on once it has delivered what it has read
    // (messagesDelivered), so that no GUI wake-up sits between a fill's reports and its order.
    if (!app_.delivering_on_this_thread()) app_.post_outbox();
    return;
  }
  app_.mutex_.unlock();
  // Work collected after a next-turn task waits for it, so that the window sees the work in
  // the order it was collected (window calls that follow a panel rebuild find the new panels).
  std::vector<WindowWork> now;
  bool deferred = false;
  for (auto& item : work) {
    deferred = deferred || item.next_turn;
    if (!deferred) {
      now.push_back(std::move(item));
    } else if (auto* call = std::get_if<std::function<void()>>(&item.what)) {
      app_.gui_.post_to_gui(std::move(*call));
    } else {
      app_.gui_.post_to_gui([&app = app_, event = std::get<WindowEvent>(std::move(item.what))] {
        app.gui_.show(event, app);
      });
    }
  }
  app_.run_window_work(now);
}

void IBApp::post_outbox() const {
  {
    std::lock_guard outbox(outbox_mutex_);
    if (outbox_.empty() || std::exchange(outbox_posted_, true)) return;
  }
  gui_.post_to_gui([this] { empty_outbox(); });
}

void IBApp::messagesDelivered() { post_outbox(); }

void IBApp::empty_outbox() const {
  std::vector<WindowWork> items;
  {
    std::lock_guard outbox(outbox_mutex_);
    items.swap(outbox_);
    outbox_posted_ = false;
  }
  run_window_work(items);
}

void IBApp::run_window_item(WindowWork& item) const {
  if (auto* event = std::get_if<WindowEvent>(&item.what)) gui_.show(*event, *this);
  else std::get<std::function<void()>>(item.what)();
}

void IBApp::run_window_work(std::vector<WindowWork>& items) const {
  for (auto& item : items) {
    try {
      run_window_item(item);
    } catch (const std::exception& e) {
      say(std::string("❌ ERROR in window update: ") + e.what());
    }
  }
}

void IBApp::tell_window(WindowEvent event) {
  pending_window_work_.push_back({std::move(event), false, false});
}

void IBApp::call_window_later(std::function<void()> call) {
  pending_window_work_.push_back({std::move(call), false, false});
}

void IBApp::post_gui_task(std::function<void()> task) {
  pending_window_work_.push_back({std::move(task), true, false});
}

}  // namespace tarnwick::engine
