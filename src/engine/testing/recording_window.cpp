#include "engine/testing/recording_window.h"

#include "base/position_key.h"
#include "base/text_format.h"
#include "engine/ib_app.h"
#include "engine/testing/state_access.h"

namespace tarnwick::engine::testing {

namespace {
// "[HH:MM:SS] message" -> "message".
std::string without_stamp(const std::string& line) {
  if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') return line.substr(11);
  return line;
}
std::string index_call(const char* name, int index) {
  return std::string(name) + "(" + std::to_string(index) + ")";
}
}  // namespace

RecordingWindow::~RecordingWindow() { stop_gui_thread(); }

// ---------------------------------------------------------------- the GUI thread

void RecordingWindow::post_to_gui(std::function<void()> task) {
  bool was_empty = false;
  {
    std::lock_guard lock(queue_mutex_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // A GUI thread that has more queued goes on without being woken.
  if (was_empty) queue_cv_.notify_all();
}

bool RecordingWindow::is_gui_thread() const {
  return gui_thread_id_.load() == std::this_thread::get_id();
}

int RecordingWindow::drain() {
  const std::thread::id previous = gui_thread_id_.exchange(std::this_thread::get_id());
  int ran = 0;
  while (true) {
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
  unblock_gui_thread();
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  block_cv_.notify_all();
  gui_thread_.join();
  gui_thread_id_ = std::thread::id{};
}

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

void RecordingWindow::clear_calls() {
  std::lock_guard lock(calls_mutex_);
  calls_.clear();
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

PositionKey RecordingWindow::key_at(int pos_index) const {
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return {};
  return base::generate_position_key_from_dict(positions_[static_cast<std::size_t>(pos_index)]);
}

void RecordingWindow::forget_panels() {
  StateAccess::with_state_for_testing(*app_, [](StateAccess& state) { state.position_book().clear(); });
}

// ---------------------------------------------------------------- window operations

void RecordingWindow::show_reconnection_dialog_safe() { record("show_reconnection_dialog_safe"); }

void RecordingWindow::update_status(const std::string& message) {
  record("update_status: " + message);
  std::lock_guard lock(calls_mutex_);
  last_status_ = message;
}

void RecordingWindow::update_price_display(const std::string& symbol, const LivePrice& prices) {
  record("update_price_display: " + symbol + " bid=" + text::float_text(prices.bid) +
         " ask=" + text::float_text(prices.ask) + " last=" + text::float_text(prices.last));
}

void RecordingWindow::update_order_log(int pos_index, const std::string& log_message) {
  record(index_call("update_order_log", pos_index) + ": " + without_stamp(log_message));
  const PositionKey key = key_at(pos_index);
  std::lock_guard lock(calls_mutex_);
  boxes_[key].push_back(without_stamp(log_message));
}

void RecordingWindow::populate_positions(const std::vector<PositionRecord>& positions) {
  std::vector<std::string> keys;
  for (const auto& p : positions) keys.push_back(base::generate_position_key_from_dict(p));
  record("populate_positions: " + text::Value(keys).str());
  positions_ = positions;
  app_->list_positions(positions);
  for (const auto& p : positions) app_->subscribe_to_symbol(p.symbol);
  update_control_buttons_state();
}

void RecordingWindow::add_single_position(const PositionRecord& position_data) {
  record("add_single_position: " + base::generate_position_key_from_dict(position_data));
  positions_.push_back(position_data);
  app_->list_position(position_data);
  app_->subscribe_to_symbol(position_data.symbol);
  update_control_buttons_state();
}

void RecordingWindow::update_single_position(int position_index,
                                             const PositionRecord& updated_position_data) {
  record(index_call("update_single_position", position_index) + ": " +
         base::generate_position_key_from_dict(updated_position_data) +
         " position=" + text::float_text(updated_position_data.position));
  if (position_index < 0 || static_cast<std::size_t>(position_index) >= positions_.size()) return;
  positions_[static_cast<std::size_t>(position_index)] = updated_position_data;
  app_->relist_position(position_index, updated_position_data);
}

void RecordingWindow::remove_single_position(int position_index) {
  record(index_call("remove_single_position", position_index));
  const PositionKey key = key_at(position_index);
  if (key.empty()) return;
  // A duplicate's removal leaves the strategy of the key's owner alone.
  const bool owner = app_->owns_listed(position_index);
  if (owner && app_->has_position_state(key)) app_->cleanup_orphaned_position_state(key, "Position closed in portfolio");
  positions_.erase(positions_.begin() + position_index);
  app_->unlist_position(position_index);
  update_control_buttons_state();
}

void RecordingWindow::update_headers_for_symbol(const std::string& symbol) {
  record("update_headers_for_symbol: " + symbol);
}

void RecordingWindow::update_config_from_order(int pos_index, OrderId order_id,
                                               const broker::Order& /*order*/) {
  record(index_call("update_config_from_order", pos_index) + ": order " + std::to_string(order_id));
}

void RecordingWindow::update_position_controls(int pos_index, bool paused) {
  record(index_call("update_position_controls", pos_index) + ": paused=" + text::bool_text(paused));
}

void RecordingWindow::update_position_controls_for_manual_cancellation(int pos_index) {
  record(index_call("update_position_controls_for_manual_cancellation", pos_index));
}

void RecordingWindow::update_position_status_indicator(int pos_index) {
  record(index_call("update_position_status_indicator", pos_index));
}

void RecordingWindow::update_control_buttons_state() { record("update_control_buttons_state"); }

void RecordingWindow::clear_order_status_display(int pos_index) {
  record(index_call("clear_order_status_display", pos_index));
  const PositionKey key = key_at(pos_index);
  std::lock_guard lock(calls_mutex_);
  boxes_[key].push_back("--- New Trading Cycle ---");
}

void RecordingWindow::destroy_window() {
  record("destroy_window");
  std::lock_guard lock(calls_mutex_);
  destroyed_ = true;
}

}  // namespace tarnwick::engine::testing
