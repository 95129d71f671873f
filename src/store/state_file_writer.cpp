#include "store/state_file_writer.h"

#include <exception>
#include <utility>

#include "store/state_file.h"

namespace tarnwick::store {

StateFileWriter::StateFileWriter(Report report)
    : report_(std::move(report)), thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() { close(); }

std::string StateFileWriter::replace_and_report(const std::string& path, const std::string& bytes) {
  try {
    replace_file(path, bytes);
    if (path_exists(path))
      return "✅ STATE SAVED: File exists, size: " + std::to_string(file_size(path)) + " bytes";
    return "❌ STATE SAVE FAILED: File does not exist after write";
  } catch (const std::exception& e) {
    return std::string("❌ ERROR saving strategy state: ") + e.what();
  } catch (...) {
    return "❌ ERROR saving strategy state: unknown error";
  }
}

void StateFileWriter::write(std::string path, std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      pending_.emplace(std::move(path), std::move(bytes));
      ++pending_count_;
      wake_.notify_one();
      return;
    }
  }
  report_(replace_and_report(path, bytes));
}

void StateFileWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return closed_ || (!pending_ && !busy_); });
}

void StateFileWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    wake_.notify_one();
  }
  thread_.join();
  std::lock_guard lock(mutex_);
  closed_ = true;
  idle_.notify_all();
}

void StateFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || closing_; });
    if (!pending_) return;  // closing, nothing left
    auto [path, bytes] = std::move(*pending_);
    pending_.reset();
    const std::size_t covered = std::exchange(pending_count_, 0);
    busy_ = true;
    lock.unlock();
    const std::string line = replace_and_report(path, bytes);
    for (std::size_t i = 0; i < covered; ++i) report_(line);
    lock.lock();
    busy_ = false;
    if (!pending_) idle_.notify_all();
  }
}

}  // namespace tarnwick::store
