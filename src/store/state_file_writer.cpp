/*
 * Runs one thread that replaces a file with the latest bytes handed to it and reports an outcome
 * for each request. write() leaves bytes and number pending under mutex_ and wakes run(), which
 * takes both, writes with the mutex released, and looks again. Newer bytes overwrite waiting ones
 * while the numbers pile up, so one replacement can answer several requests. Once close() has
 * joined the thread, write() does the work in its caller, ordered by writes_mutex_, which is never
 * taken while mutex_ is held.
 */
#include "store/state_file_writer.h"

#include <exception>
#include <utility>

#include "base/background_thread.h"
#include "store/state_file.h"

namespace tarnwick::store {

// run() may start before this constructor ends; thread_ is declared last, so the mutex, conditions
// and flags it uses exist by then.
StateFileWriter::StateFileWriter(Report report)
    : report_(std::move(report)), thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() { close(); }

WriteOutcome StateFileWriter::replace_and_report(const std::string& path, const std::string& bytes,
                                                 std::uint64_t number) {
  const auto failed = [number](const std::string& why, std::string short_why) {
    return WriteOutcome{number, false, "❌ ERROR saving strategy state: " + why, why, std::move(short_why)};
  };
  try {
    replace_file(path, bytes);
    if (path_exists(path))
      return {number, true, "✅ STATE SAVED: File exists, size: " + std::to_string(file_size(path)) + " bytes", {}, {}};
    return {number, false, "❌ STATE SAVE FAILED: File does not exist after write", "file does not exist after write",
            "file does not exist after write"};
  } catch (const FileError& e) {
    return failed(e.what(), e.reason());
  } catch (const std::exception& e) {
    return failed(e.what(), e.what());
  } catch (...) {
    return failed("unknown error", "unknown error");
  }
}

void StateFileWriter::write_and_report(const std::string& path, const std::string& bytes,
                                       const std::vector<std::uint64_t>& numbers) {
  WriteOutcome outcome = replace_and_report(path, bytes);
  for (const std::uint64_t number : numbers) {
    outcome.number = number;
    report_(outcome);
  }
}

void StateFileWriter::write(std::string path, std::string bytes, std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      pending_.emplace(std::move(path), std::move(bytes));
      pending_numbers_.push_back(number);
      wake_.notify_one();
      return;
    }
  }
  std::lock_guard writes(writes_mutex_);
  write_and_report(path, bytes, {number});
}

void StateFileWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return closed_ || (!pending_ && !busy_); });
  if (!closed_) return;
  lock.unlock();
  std::lock_guard writes(writes_mutex_);  // a write being made in a caller ends first
}

void StateFileWriter::close() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit close(), must not join the thread
    // again.
    if (closing_) return;
    closing_ = true;
    wake_.notify_one();
  }
  thread_.join();
  // A write asked for after the thread's last look is made here, before any write that
  // comes after closed_ is set; writes_mutex_ keeps them in that order.
  std::unique_lock writes(writes_mutex_);
  std::optional<std::pair<std::string, std::string>> left;
  std::vector<std::uint64_t> numbers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left = std::exchange(pending_, std::nullopt);
    numbers = std::exchange(pending_numbers_, {});
    idle_.notify_all();
  }
  if (left) write_and_report(left->first, left->second, numbers);
}

void StateFileWriter::run() {
  base::work_behind_other_threads();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || closing_; });
    // closing_ ends the wait too, but bytes still pending are written before the thread leaves.
    if (!pending_) return;  // closing, nothing left
    auto [path, bytes] = std::move(*pending_);
    pending_.reset();
    // If 2 and 3 are asked for while 1 is being written, pending_ holds only the bytes of 3,
    // `covered` is {2, 3}, and both get the outcome of that one replacement.
    const std::vector<std::uint64_t> covered = std::exchange(pending_numbers_, {});
    busy_ = true;
    lock.unlock();
    write_and_report(path, bytes, covered);
    lock.lock();
    busy_ = false;
    if (!pending_) idle_.notify_all();
  }
}

}  // namespace tarnwick::store
