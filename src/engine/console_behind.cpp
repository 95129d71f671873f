/*
 * Text passes from the writer to the console's thread through two strings. Writes gather in
 * written_, which only the writing side touches, without a lock; hand_over() moves them under
 * mutex_ to handed_. run() takes handed_ whole and prints it with the lock released, so a slow
 * console does not hold up the writer.
 */
#include "engine/console_behind.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/background_thread.h"

namespace tarnwick::engine {

ConsoleBehind::ConsoleBehind(std::ostream& console) : std::ostream(nullptr), buffer_(console) {
  // The base is built before buffer_, so the buffer is set here, which also clears the bad state
  // nullptr left.
  rdbuf(&buffer_);
}

ConsoleBehind::~ConsoleBehind() { flush(); }

ConsoleBehind::Buffer::Buffer(std::ostream& console) : console_(console), thread_([this] { run(); }) {}

ConsoleBehind::Buffer::~Buffer() {
  sync();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

ConsoleBehind::Buffer::int_type ConsoleBehind::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  written_ += traits_type::to_char_type(c);
  if (traits_type::to_char_type(c) == '\n') hand_over(false);
  return c;
}

std::streamsize ConsoleBehind::Buffer::xsputn(const char* s, std::streamsize n) {
  written_.append(s, static_cast<std::size_t>(n));
  // One newline hands over everything gathered, the start of an unfinished next line included.
  if (std::string_view(s, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) hand_over(false);
  return n;
}

int ConsoleBehind::Buffer::sync() {
  hand_over(true);
  return 0;
}

// Whole lines go to the thread at once; a flush also wakes it, otherwise it looks every 50 ms.
void ConsoleBehind::Buffer::hand_over(bool wake) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (!written_.empty()) {
      handed_ += written_;
      written_.clear();
    }
    if (wake && !handed_.empty() && !woken_) notify = woken_ = true;
  }
  if (notify) wake_.notify_one();
}

void ConsoleBehind::Buffer::run() {
  base::work_behind_other_threads();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || woken_; });
    woken_ = false;
    std::string text = std::exchange(handed_, {});
    // Read under the same lock as the text: the destructor syncs before it sets stop_, so this
    // round holds the last text.
    const bool stopping = stop_;
    lock.unlock();
    if (!text.empty()) {
      console_ << text;
      console_.flush();
    }
    if (stopping) return;
    lock.lock();
  }
}

}  // namespace tarnwick::engine
