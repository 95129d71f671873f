/*
 * One thread owns the reading side: it starts an overlapped read, collects its result and sends
 * the chunk to the log, then to the terminal outlet. Callers of flush() and the destructor never
 * read the pipe; they change a counter or flag under mutex_ and signal wake_, and a flush then
 * waits on progressed_ for its answer. Destruction flushes first, sets stopping_ next and joins
 * last. When the pipe ends or fails, finished_ releases flushes still waiting.
 */
#include "app/console_tee_win.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::app {

namespace {

constexpr DWORD kChunk = 64 * 1024;

// Goes on after a partial write; a write that succeeds with 0 bytes counts as failure, or the loop
// would never end.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

ConsoleTee::Pipe ConsoleTee::make_pipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\tarnwick-tee-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter) + L"-" +
                            std::to_wstring(::GetTickCount64());
  Pipe pipe;
  // The first-instance flag makes creation fail if the name already exists, so the client opened
  // below connects to this very pipe.
  pipe.read_end = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kChunk, 0,
      nullptr));
  if (!pipe.read_end) fail("cannot make the log's pipe");
  pipe.write_end = UniqueHandle(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write_end) fail("cannot open the log's pipe");
  return pipe;
}

ConsoleTee::ConsoleTee(UniqueHandle source, UniqueHandle terminal, UniqueHandle log,
                       std::size_t terminal_backlog)
    : source_(std::move(source)),
      terminal_(std::move(terminal), terminal_backlog),
      log_(std::move(log)),
      wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      read_done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  thread_ = std::thread([this] { run(); });
}

ConsoleTee::~ConsoleTee() {
  flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::SetEvent(wake_.get());
  thread_.join();
}

void ConsoleTee::flush() {
  {
    std::unique_lock lock(mutex_);
    // Tickets let one answer serve several callers: with 2 flushes answered, two new callers get 3
    // and 4, and an answer of 4 releases both.
    const unsigned long long ticket = ++flushes_asked_;
    ::SetEvent(wake_.get());
    progressed_.wait(lock, [&] { return finished_ || flushes_answered_ >= ticket; });
  }
  // Runs after mutex_ is released, so the thread can go on passing chunks while this caller waits
  // for the terminal.
  terminal_.drain(kTerminalDrainLimit);
}

void ConsoleTee::pass_on(const char* bytes, std::size_t size) {
  const std::string_view chunk(bytes, size);
  write_all(log_.get(), chunk);
  terminal_.write(chunk);
}

void ConsoleTee::answer_flushes(unsigned long long asked) {
  {
    std::lock_guard lock(mutex_);
    if (asked <= flushes_answered_) return;
    flushes_answered_ = asked;
  }
  progressed_.notify_all();
}

void ConsoleTee::run() {
  std::array<char, kChunk> buffer;
  OVERLAPPED read{};
  read.hEvent = read_done_.get();
  bool waiting = false;  // a read is waiting on the pipe
  for (;;) {
    // One read at a time: buffer is not reused until its bytes are passed on. A read that
    // completes at once also sets read_done_, so both outcomes are collected below.
    if (!waiting) {
      ::ResetEvent(read_done_.get());
      read.Internal = read.InternalHigh = 0;
      if (!::ReadFile(source_.get(), buffer.data(), kChunk, nullptr, &read) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        break;  // every write end closed, or the pipe failed
      }
      waiting = true;
    }
    // The flushes asked for so far, read before looking at the read: if it is still
    // waiting, the pipe was empty after they were asked for.
    unsigned long long asked;
    {
      std::lock_guard lock(mutex_);
      asked = flushes_asked_;
    }
    if (::WaitForSingleObject(read_done_.get(), 0) == WAIT_OBJECT_0) {
      DWORD n = 0;
      const bool ok = ::GetOverlappedResult(source_.get(), &read, &n, TRUE);
      waiting = false;
      if (!ok) break;
      pass_on(buffer.data(), n);
      continue;
    }
    answer_flushes(asked);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // wake_ resets itself but stays set until a wait takes it, so a signal sent while the thread
    // was busy still causes another pass.
    const HANDLE events[] = {read_done_.get(), wake_.get()};
    ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
  // The read writes into this function's locals, so it must have ended before run() returns. If it
  // completed before the cancel, its bytes are still passed on.
  if (waiting) {
    ::CancelIoEx(source_.get(), &read);
    DWORD n = 0;
    if (::GetOverlappedResult(source_.get(), &read, &n, TRUE) && n > 0) pass_on(buffer.data(), n);
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  progressed_.notify_all();
}

}  // namespace tarnwick::app
