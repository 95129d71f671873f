// A stand-in for the main window that records every event the engine shows it, in order, as
// the window call it becomes, and changes the engine's position book the way the real window
// does (rebuild, append, replace, remove; a duplicate's removal leaves the owner's strategy
// alone), keeping a copy of the list to name the boxes of its order-log lines by. Posted tasks
// wait in a queue until the test drains it, or run on a GUI thread of the fake's own, which a
// test can block to play a busy GUI thread (a modal dialog, a slow network request).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/window_services.h"

namespace tarnwick::engine {
class IBApp;
}

namespace tarnwick::engine::testing {

class RecordingWindow : public WindowServices {
 public:
  RecordingWindow() = default;
  ~RecordingWindow() override;
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  // The engine whose lock guards the window's data, and which the window calls back
  // (subscriptions, the clean-up of a removed position). Call before any window operation.
  void attach(IBApp& app) { app_ = &app; }

  // ---- the GUI thread
  // Runs queued tasks on the calling thread, which counts as the GUI thread meanwhile, until
  // the queue is empty (tasks posted by tasks included), or `at_most` have run. Returns how
  // many ran.
  int drain(int at_most = -1);
  // From now on the calling thread is the GUI thread (for direct GUI-thread calls).
  void act_as_gui_thread();
  // A GUI thread of the fake's own that runs each posted task as it comes.
  void start_gui_thread();
  void stop_gui_thread();
  // Holds the GUI thread inside a task until unblock_gui_thread(); returns once it is held.
  void block_gui_thread();
  void unblock_gui_thread();
  // Waits until the queue is empty and no task runs; false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t queued() const;

  // ---- what was called, oldest first. Order-log lines are recorded without their time stamp.
  std::vector<std::string> calls() const;
  // The recorded calls whose text begins with `prefix`.
  std::vector<std::string> calls_starting(std::string_view prefix) const;
  void clear_calls();
  // The lines shown in the order log box of a position, without time stamps.
  std::vector<std::string> order_log_box(const PositionKey& key) const;
  // The events shown, oldest first, as the engine made them (panel events by key).
  std::vector<WindowEvent> events() const;
  // The last status text shown.
  std::string last_status() const;
  bool destroyed() const;

  void set_closing(bool closing) { closing_ = closing; }
  // Empties the engine's position book, as when the window lost the panels of its list
  // (a removal's hand-off still on its way).
  void forget_panels();
  // The window's copy of the list (GUI thread).
  const std::vector<PositionRecord>& positions() const { return positions_; }

  // ---- what the window does of its own accord (a test plays the user or the window), GUI
  // thread; the engine's events of the same name come here too
  void populate_positions(const std::vector<PositionRecord>& positions);
  void remove_single_position(int position_index);

  // ---- WindowServices
  void post_to_gui(std::function<void()> task) override;
  bool is_gui_thread() const override;
  bool is_closing() const override { return closing_; }
  void show_reconnection_dialog_safe() override;
  // Records the event as the window call it becomes (a panel event with the index of the
  // key's owner in the engine's book now; none owning it, nothing) and does what the window
  // does of it to the engine's book.
  void show(const WindowEvent& event, const IBApp& engine) override;

 private:
  class EventRecord;
  void record(std::string call);
  // The line shown in the order-log box of the panel at the index.
  void add_to_box(int pos_index, std::string line);
  void add_single_position(const PositionRecord& position_data);
  void update_single_position(int position_index, const PositionRecord& updated_position_data);
  PositionKey key_at(int pos_index) const;  // on the GUI thread, the list's only writer
  void gui_loop();

  IBApp* app_ = nullptr;
  std::atomic<bool> closing_{false};

  // The copy of the engine's book; the fake's GUI thread's alone (whichever thread drains the
  // queue or acts as the GUI thread).
  std::vector<PositionRecord> positions_;

  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  std::vector<WindowEvent> events_;
  std::map<PositionKey, std::vector<std::string>> boxes_;
  std::string last_status_;
  bool destroyed_ = false;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable block_cv_;
  std::deque<std::function<void()>> queue_;
  bool running_task_ = false;
  bool stop_ = false;
  bool blocked_ = false;
  bool held_ = false;
  std::atomic<std::thread::id> gui_thread_id_{};
  std::thread gui_thread_;
};

}  // namespace tarnwick::engine::testing
