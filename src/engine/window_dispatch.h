// The engine's output to its window and console: the window work, console lines and order-log
// lines one engine step collects, and their hand-over when the step's outermost hold of the
// engine lock is released. From the GUI thread the step's window work then runs at once; from
// any other thread it joins the outbox, which one posted task hands to the GUI thread in
// order. So nothing the window does delays an order the step sends, and a busy GUI thread gets
// one task however much the broker reports meanwhile.
//
// The message loop's steps hand their work over once the loop has delivered what it read, or
// a step of it has sent an order or a cancellation (or at an earlier release on another
// thread), so that none of the reports before a fill in the same read stands between the fill
// and its order.
//
// Everything here but post_outbox() and the outbox's own task is called with the engine lock
// held; the dispatch keeps no lock of its own beyond the outbox's.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/eclient.h"
#include "engine/records.h"
#include "engine/window_services.h"

namespace tarnwick::engine {

class IBApp;

// The order-log lines kept per position, the most recent ones: a trading day's worth and more.
// The window's order-log boxes keep as many.
inline constexpr std::size_t kOrderLogLinesKept = 2000;

class WindowDispatch {
 public:
  // Writes a line of the dispatch's own (a window update that failed) to the console; takes
  // the engine lock.
  using Report = std::function<void(std::string_view)>;

  // `engine` is what the window is shown (WindowServices::show); `client` tells whether the
  // calling thread is the message loop's; the stamped order-log lines are kept in `order_logs`.
  WindowDispatch(WindowServices& gui, const IBApp& engine, const broker::EClient& client,
                 std::ostream& console, std::map<PositionKey, std::vector<OrderLogLine>>& order_logs,
                 Report report);
  WindowDispatch(const WindowDispatch&) = delete;
  WindowDispatch& operator=(const WindowDispatch&) = delete;

  // ---- a step's work, collected with the engine lock held
  // An event for the window. A panel event names its position by key: the window finds the
  // owner's panel when it shows the event (window_services.h).
  void tell(WindowEvent event);
  // A window call in order with the window work (the reconnection overlay from inside a step).
  void call_later(std::function<void()> call);
  // Engine work for the GUI thread's next turn (the portfolio hand-offs, the panel rebuild), in
  // order with the window work.
  void post_next_turn(std::function<void()> task);
  // The same for work that may change the window's list of positions (the panel rebuild, an
  // option's portfolio update): never held for the window's next frame, since until the window
  // has listed a position the engine finds no panel for its strategy's reports.
  void post_list_change(std::function<void()> task);
  // An order-log line of the position, stamped and kept when the step ends, in its place among
  // the step's window work, so that none is made between a fill's report and the next order's
  // send.
  void log_line(const PositionKey& position_key, const std::string& message);
  // The same for a line whose text `make` makes when the step's lines are kept: the lines of a
  // fill's reports, so that making their texts (their numbers' formatting above all) does not
  // stand between the reports and the order they bring. `make` owns what it reads.
  void log_line_made_later(const PositionKey& position_key, std::function<std::string()> make);
  // A console line of the step, written when the step ends, after its orders went out.
  void say(std::string_view line);
  // The message loop's next release hands its steps' work over (a step sent an order or a
  // cancellation, or the loop delivered what it read).
  void hand_over_at_next_release() { loop_hand_over_ = true; }

  // ---- the engine lock's outermost release
  // Releases `lock` (held once by this thread): first, unless the message loop keeps its work
  // for later, writes the step's console lines, keeps its order-log lines and hands its window
  // work over.
  void release(std::recursive_mutex& lock);
  // Posts the task that empties the outbox unless one is queued or the outbox is empty; from
  // any thread, without the engine lock.
  void post_outbox();

 private:
  struct WindowWork {
    // An event for the window, or a call (engine work of the next turn, a window call).
    std::variant<WindowEvent, std::function<void()>> what;
    bool next_turn = false;  // posted even when collected on the GUI thread
    // An order-log line still to be stamped and kept when the step ends.
    bool unkept_line = false;
    // Makes that line's text first, when set.
    std::function<std::string()> make_line = nullptr;
    bool changes_list = false;  // post_list_change()
  };

  // Writes the pending console lines, keeps the order-log lines and hands the window work
  // over, then releases `lock` (the outermost release).
  void hand_over_step_work(std::recursive_mutex& lock);
  // Stamps an order-log line of the step that ends now and keeps it in the position's log.
  void keep_log_line(window_event::OrderLogLine& line);
  void empty_outbox();  // on the GUI thread
  // Runs the items in order; a failure of one is reported and the rest still run.
  void run_window_work(std::vector<WindowWork>& items);
  void run_window_item(WindowWork& item);

  WindowServices& gui_;
  const IBApp& engine_;
  const broker::EClient& client_;
  std::ostream& console_;
  std::map<PositionKey, std::vector<OrderLogLine>>& order_logs_;
  Report report_;

  // Guarded by the engine lock.
  std::vector<WindowWork> pending_window_work_;
  // How many of the pending items (the first ones) the message loop's steps collected in the
  // read it is delivering, and whether the next release on the loop hands them over.
  std::size_t loop_work_ = 0;
  bool loop_hand_over_ = false;
  std::vector<std::string> pending_console_;

  // Window work from other threads on its way to the GUI thread.
  std::mutex outbox_mutex_;
  std::vector<WindowWork> outbox_;  // guarded by outbox_mutex_
  bool outbox_posted_ = false;      // a task that empties the outbox is queued
  bool outbox_changes_list_ = false;  // it holds work that may change the list, not yet posted
};

}  // namespace tarnwick::engine
