#include "app/console_tee_outlet_win.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/console_notice.h"

namespace tarnwick::app {

namespace {

constexpr std::size_t kPiece = 64 * 1024;  // the most one write to the reader carries

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

bool write_bytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPiece));
    if (!::WriteFile(h, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_console(HANDLE h, std::string_view bytes) {
  if (bytes.empty()) return true;
  const int size = static_cast<int>(bytes.size());
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
  if (wide_size <= 0) return write_bytes(h, bytes);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, wide.data(), wide_size);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD written = 0;
    if (!::WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written,
                         nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// The length of the first piece of `text` to write: at most kPiece bytes, never ending
// inside a UTF-8 sequence (a console shows each piece on its own).
std::size_t piece_length(std::string_view text) {
  if (text.size() <= kPiece) return text.size();
  std::size_t end = kPiece;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end == 0 ? kPiece : end;
}

}  // namespace

struct ConsoleOutlet::Shared {
  UniqueHandle terminal;
  bool console = false;
  std::size_t backlog_limit = kDefaultBacklog;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string backlog;       // handed on, not taken by the writer thread yet
  bool busy = false;         // the writer thread is writing a piece
  bool stopping = false;
  bool stopped = false;      // the writer thread has ended
  UniqueHandle writer_thread;  // for cancelling a write held up by the reader
  bool failed = false;
  bool dropping = false;      // lines are dropped until the writer has caught up
  bool at_line_start = true;  // the bytes handed on so far end with a newline
  unsigned long long lines_dropped = 0;  // since the last notice
  unsigned long long lines_dropped_total = 0;

  // With the mutex held: the notice goes out once the writer has caught up and the text
  // handed on is at a line's end.
  void queue_notice_if_caught_up() {
    if (!dropping || !at_line_start || !backlog.empty()) return;
    dropping = false;
    backlog = console_dropped_notice(lines_dropped);
    lines_dropped = 0;
  }

  void drop(std::string_view bytes) {
    const auto lines = static_cast<unsigned long long>(std::count(bytes.begin(), bytes.end(), '\n'));
    lines_dropped += lines;
    lines_dropped_total += lines;
  }
};

ConsoleOutlet::ConsoleOutlet(UniqueHandle terminal, std::size_t backlog_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->backlog_limit = std::max<std::size_t>(backlog_limit, 1);
  if (!terminal) {
    shared_->failed = true;
    shared_->stopped = true;
    return;
  }
  shared_->console = is_console(terminal.get());
  shared_->terminal = std::move(terminal);
  writer_ = std::thread(run_writer, shared_);
}

ConsoleOutlet::~ConsoleOutlet() {
  if (!writer_.joinable()) return;
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  // A write the reader holds up is cancelled; a cancel that comes just before the write
  // starts is missed, so it is tried again. Should the write never end, the thread is
  // left to it: it holds its own share of the state.
  for (int attempt = 0; attempt < 40 && !shared_->stopped; ++attempt) {
    if (shared_->busy && shared_->writer_thread) ::CancelSynchronousIo(shared_->writer_thread.get());
    shared_->changed.wait_for(lock, std::chrono::milliseconds(25), [&] { return shared_->stopped; });
  }
  const bool stopped = shared_->stopped;
  lock.unlock();
  if (stopped) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void ConsoleOutlet::run_writer(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    s.writer_thread = duplicate_handle(::GetCurrentThread());
  }
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.stopping || !s.backlog.empty(); });
    if (s.stopping || s.failed) break;
    const std::size_t length = piece_length(s.backlog);
    const std::string piece = s.backlog.substr(0, length);
    s.backlog.erase(0, length);
    s.busy = true;
    lock.unlock();
    const bool ok = s.console ? write_console(s.terminal.get(), piece)
                              : write_bytes(s.terminal.get(), piece);
    lock.lock();
    s.busy = false;
    if (!ok) {
      s.failed = true;  // the reader is gone (or the write was cancelled)
      s.backlog.clear();
    } else {
      s.queue_notice_if_caught_up();
    }
    s.changed.notify_all();
    if (!ok) break;
  }
  s.stopped = true;
  s.changed.notify_all();
}

void ConsoleOutlet::write(std::string_view bytes) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.failed || bytes.empty()) return;
  const bool mid_line = !s.at_line_start;  // what was handed on so far ends inside a line
  s.at_line_start = bytes.back() == '\n';
  if (s.dropping) {
    s.drop(bytes);
    s.queue_notice_if_caught_up();
  } else if (s.backlog.size() + bytes.size() <= s.backlog_limit) {
    s.backlog.append(bytes);
  } else {
    // Full: the line in progress is finished, the lines after it are dropped.
    s.dropping = true;
    if (mid_line) {
      const std::size_t end_of_line = bytes.find('\n');
      const std::size_t keep = end_of_line == std::string_view::npos ? bytes.size() : end_of_line + 1;
      s.backlog.append(bytes.substr(0, keep));
      bytes.remove_prefix(keep);
    }
    s.drop(bytes);
  }
  s.changed.notify_all();
}

bool ConsoleOutlet::drain(std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.failed || (s.backlog.empty() && !s.busy); });
}

bool ConsoleOutlet::failed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failed;
}

unsigned long long ConsoleOutlet::lines_dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines_dropped_total;
}

std::string ConsoleOutlet::dropped_notice(unsigned long long lines) {
  return console_dropped_notice(lines);
}

}  // namespace tarnwick::app
