/*
 * Plays the window's side of the engine's events in tests. A posted task waits in a locked queue
 * until drain() runs it on the caller's thread or gui_loop() on a thread of its own. An event
 * shown is stored as it came, then EventRecord turns it into recorded text and, for list changes,
 * into the same change of positions_ and of the engine's book. Panel indexes link those two lists,
 * so they must change together. One mutex guards the queue and its flags, another the records;
 * positions_ has none and belongs to the GUI thread.
 */
#include "engine/testing/recording_window.h"

#include <variant>

#include "base/position_key.h"
#include "base/text_format.h"
#include "engine/ib_app.h"
#include "engine/testing/state_access.h"

namespace tarnwick::engine::testing {

namespace {
// "[HH:MM:SS] message" -> "message".
std::string without_stamp(const std::string& line) {
  // For "[09:30:05] Filled" the brackets sit at 0 and 9 and the space at 10, so the text from 11
  // on, "Filled", is kept. A line of another shape comes back whole.
  if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') return line.substr(11);
  return line;
}
std::string index_call(const char* name, int index) {
  return std::string(name) + "(" + std::to_string(index) + ")";
}
}  // namespace

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// process.
RecordingWindow::~RecordingWindow() { stop_gui_thread(); }

// ---------------------------------------------------------------- the GUI thread

void RecordingWindow::post_to_gui(std::function<void()> task) {
  bool was_empty = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Read before the push: just the step from empty to non-empty needs a wake-up, since
    // gui_loop() checks the queue again before it sleeps.
    was_empty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // A GUI thread that has more queued goes on without being woken.
  if (was_empty) queue_cv_.notify_all();
}

bool RecordingWindow::is_gui_thread() const {
  return gui_thread_id_.load() == std::this_thread::get_id();
}

int RecordingWindow::drain(int at_most) {
  // The GUI identity held before is put back at the end, so a drain inside another, or after
  // act_as_gui_thread(), leaves it as it was.
  const std::thread::id previous = gui_thread_id_.exchange(std::this_thread::get_id());
  int ran = 0;
  // A negative at_most sets no limit. With three tasks queued that post nothing, drain(2) runs
  // two, returns 2 and leaves one.
  while (at_most < 0 || ran < at_most) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
  gui_thread_id_ = previous;
  return ran;
}

void RecordingWindow::act_as_gui_thread() { gui_thread_id_ = std::this_thread::get_id(); }

void RecordingWindow::start_gui_thread() {
  if (gui_thread_.joinable()) return;
  {
    std::lock_guard lock(queue_mutex_);
    // An earlier stop leaves the flag set; without this reset the new thread would quit at once.
    stop_ = false;
  }
  gui_thread_ = std::thread([this] { gui_loop(); });
}

void RecordingWindow::gui_loop() {
  gui_thread_id_ = std::this_thread::get_id();
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so that wait_idle() cannot see an empty queue and no
    // running task between the two.
    running_task_ = true;
    lock.unlock();
    task();
    lock.lock();
    running_task_ = false;
    queue_cv_.notify_all();
  }
}

void RecordingWindow::stop_gui_thread() {
  if (!gui_thread_.joinable()) return;
  // A held task waits on blocked_ alone and takes no notice of stop_, so without this the join
  // would wait for ever.
  unblock_gui_thread();
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  block_cv_.notify_all();
  gui_thread_.join();
  // A default id equals no running thread's, so is_gui_thread() is false everywhere until a thread
  // takes the part again.
  gui_thread_id_ = std::thread::id{};
}

// The hold is itself a queued task: tasks posted earlier run first and later ones pile up behind
// it. Another thread must be running the queue, or nothing ends the final wait.
void RecordingWindow::block_gui_thread() {
  {
    std::lock_guard lock(queue_mutex_);
    blocked_ = true;
    held_ = false;
  }
  post_to_gui([this] {
    std::unique_lock lock(queue_mutex_);
    held_ = true;
    block_cv_.notify_all();
    // The wait gives up queue_mutex_, so others can go on posting while the thread is held.
    // running_task_ stays set on the fake's own thread, so wait_idle() times out meanwhile.
    block_cv_.wait(lock, [this] { return !blocked_; });
    held_ = false;
  });
  std::unique_lock lock(queue_mutex_);
  block_cv_.wait(lock, [this] { return held_ || stop_; });
}

void RecordingWindow::unblock_gui_thread() {
  {
    std::lock_guard lock(queue_mutex_);
    blocked_ = false;
  }
  block_cv_.notify_all();
}

bool RecordingWindow::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  return queue_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !running_task_; });
}

std::size_t RecordingWindow::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// ---------------------------------------------------------------- the record

void RecordingWindow::record(std::string call) {
  std::lock_guard lock(calls_mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingWindow::calls() const {
  std::lock_guard lock(calls_mutex_);
  return calls_;
}

std::vector<std::string> RecordingWindow::calls_starting(std::string_view prefix) const {
  std::lock_guard lock(calls_mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (std::string_view(c).substr(0, prefix.size()) == prefix) out.push_back(c);
  return out;
}

// The order-log boxes, the last status and the destroyed flag outlive the clearing.
void RecordingWindow::clear_calls() {
  std::lock_guard lock(calls_mutex_);
  calls_.clear();
  events_.clear();
}

std::vector<WindowEvent> RecordingWindow::events() const {
  std::lock_guard lock(calls_mutex_);
  return events_;
}

std::vector<std::string> RecordingWindow::order_log_box(const PositionKey& key) const {
  std::lock_guard lock(calls_mutex_);
  auto it = boxes_.find(key);
  return it == boxes_.end() ? std::vector<std::string>{} : it->second;
}

std::string RecordingWindow::last_status() const {
  std::lock_guard lock(calls_mutex_);
  return last_status_;
}

bool RecordingWindow::destroyed() const {
  std::lock_guard lock(calls_mutex_);
  return destroyed_;
}

// An index outside the list gives an empty key, which remove_single_position() takes as nothing to
// remove.
PositionKey RecordingWindow::key_at(int pos_index) const {
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return {};
  return base::generate_position_key_from_dict(positions_[static_cast<std::size_t>(pos_index)]);
}

void RecordingWindow::forget_panels() {
  StateAccess::with_state_for_testing(*app_, [](StateAccess& state) { state.position_book().clear(); });
}

// ---------------------------------------------------------------- window operations

void RecordingWindow::show_reconnection_dialog_safe() { record("show_reconnection_dialog_safe"); }

void RecordingWindow::add_to_box(int pos_index, std::string line) {
  const PositionKey key = key_at(pos_index);
  std::lock_guard lock(calls_mutex_);
  boxes_[key].push_back(std::move(line));
}

// One event as the call the window makes of it.
class RecordingWindow::EventRecord {
 public:
  EventRecord(RecordingWindow& window, const IBApp& engine) : w_(window), engine_(engine) {}

  void operator()(const window_event::Status& e) const {
    w_.record("update_status: " + e.text);
    // Locked only after record(), which takes the same non-recursive mutex itself.
    std::lock_guard lock(w_.calls_mutex_);
    w_.last_status_ = e.text;
  }
  void operator()(const window_event::Prices& e) const {
    w_.record("update_price_display: " + e.symbol + " bid=" + text::float_text(e.prices.bid) +
              " ask=" + text::float_text(e.prices.ask) + " last=" + text::float_text(e.prices.last));
  }
  void operator()(const window_event::PositionsListed& e) const { w_.populate_positions(e.positions); }
  void operator()(const window_event::PositionAdded& e) const { w_.add_single_position(*e.position); }
  void operator()(const window_event::PositionUpdated& e) const {
    // The index is looked up when the event is shown, not when it was made, so it fits the book of
    // that moment; with no owner the event changes nothing.
    if (const auto at = engine_.owner_index(e.key)) w_.update_single_position(*at, *e.position);
  }
  void operator()(const window_event::PositionRemoved& e) const {
    if (const auto at = engine_.owner_index(e.key)) w_.remove_single_position(*at);
  }
  void operator()(const window_event::Headers& e) const {
    w_.record("update_headers_for_symbol: " + e.symbol);
  }
  void operator()(const window_event::OrderLogLine& e) const {
    const auto at = engine_.owner_index(e.key);
    if (!at) return;
    w_.record(index_call("update_order_log", *at) + ": " + without_stamp(e.line));
    w_.add_to_box(*at, without_stamp(e.line));
  }
  void operator()(const window_event::ConfigFromOrder& e) const {
    if (const auto at = engine_.owner_index(e.key))
      w_.record(index_call("update_config_from_order", *at) + ": order " + std::to_string(e.order_id));
  }
  void operator()(const window_event::Controls& e) const {
    if (const auto at = engine_.owner_index(e.key))
      w_.record(index_call("update_position_controls", *at) + ": paused=" + text::bool_text(e.paused));
  }
  void operator()(const window_event::ControlsAfterCancellation& e) const {
    if (const auto at = engine_.owner_index(e.key))
      w_.record(index_call("update_position_controls_for_manual_cancellation", *at) +
                (e.cancelled_in_tws ? "" : ": nothing cancelled in TWS"));
  }
  void operator()(const window_event::StatusIndicator& e) const {
    if (const auto at = engine_.owner_index(e.key))
      w_.record(index_call("update_position_status_indicator", *at));
  }
  void operator()(const window_event::NewCycle& e) const {
    const auto at = engine_.owner_index(e.key);
    if (!at) return;
    w_.record(index_call("clear_order_status_display", *at));
    w_.add_to_box(*at, "--- New Trading Cycle ---");
  }
  void operator()(const window_event::BulkButtons&) const { w_.record("update_control_buttons_state"); }
  void operator()(const window_event::ResubscribePrices&) const { w_.record("resubscribe_to_symbols"); }
  void operator()(const window_event::DestroyWindow&) const {
    w_.record("destroy_window");
    std::lock_guard lock(w_.calls_mutex_);
    w_.destroyed_ = true;
  }

 private:
  RecordingWindow& w_;
  const IBApp& engine_;
};

void RecordingWindow::show(const WindowEvent& event, const IBApp& engine) {
  {
    // Kept before the visit, so events() also lists those whose key has no owner and which leave
    // no call.
    std::lock_guard lock(calls_mutex_);
    events_.push_back(event);
  }
  std::visit(EventRecord(*this, engine), event);
}

void RecordingWindow::populate_positions(const std::vector<PositionRecord>& positions) {
  std::vector<std::string> keys;
  for (const auto& p : positions) keys.push_back(base::generate_position_key_from_dict(p));
  record("populate_positions: " + text::Value(keys).str());
  positions_ = positions;
  // The positions are listed before their symbols are subscribed to. Two positions of one symbol
  // ask for it twice.
  app_->list_positions(positions);
  for (const auto& p : positions) app_->subscribe_to_symbol(p.symbol);
  record("update_control_buttons_state");
}

void RecordingWindow::add_single_position(const PositionRecord& position_data) {
  record("add_single_position: " + base::generate_position_key_from_dict(position_data));
  positions_.push_back(position_data);
  app_->list_position(position_data);
  app_->subscribe_to_symbol(position_data.symbol);
  record("update_control_buttons_state");
}

void RecordingWindow::update_single_position(int position_index,
                                             const PositionRecord& updated_position_data) {
  record(index_call("update_single_position", position_index) + ": " +
         base::generate_position_key_from_dict(updated_position_data) +
         " position=" + text::float_text(updated_position_data.position));
  // The call is recorded even for an index out of range: with two positions, index 2 leaves a
  // record and both lists untouched.
  if (position_index < 0 || static_cast<std::size_t>(position_index) >= positions_.size()) return;
  positions_[static_cast<std::size_t>(position_index)] = updated_position_data;
  app_->relist_position(position_index, updated_position_data);
}

void RecordingWindow::remove_single_position(int position_index) {
  record(index_call("remove_single_position", position_index));
  const PositionKey key = key_at(position_index);
  if (key.empty()) return;
  // (The engine released the strategy of a closed position before asking for the removal.)
  positions_.erase(positions_.begin() + position_index);
  // In the copy the later entries have moved down by one: of three, removing 0 makes the old 1 the
  // new 0. The engine is given the same index to keep both lists in step.
  app_->unlist_position(position_index);
  record("update_control_buttons_state");
}

}  // namespace tarnwick::engine::testing
