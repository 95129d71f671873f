#include "app/console_tee.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/background_thread.h"

namespace tarnwick::app {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Starts `body` on a thread with every signal blocked: signal handlers run elsewhere,
// and a terminal whose reader is gone gives EPIPE instead of ending the process.
std::thread start_quiet_thread(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

unsigned long long pending_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<unsigned long long>(n);
}

}  // namespace

ConsoleTee::ConsoleTee(base::UniqueFd source, base::UniqueFd terminal, base::UniqueFd log,
                       std::size_t terminal_backlog)
    : source_(std::move(source)),
      terminal_(std::move(terminal), terminal_backlog),
      log_(std::move(log)),
      wake_(base::make_pipe()) {
  // Only this thread reads, and only after poll() said there is something, so reads
  // never wait; non-blocking keeps it so even then. The writers' end stays blocking.
  ::fcntl(source_.get(), F_SETFL, ::fcntl(source_.get(), F_GETFL) | O_NONBLOCK);
  thread_ = start_quiet_thread([this] { run(); });
}

ConsoleTee::~ConsoleTee() {
  flush();
  const char stop = 0;
  base::write_all(wake_.write_end.get(), std::string_view(&stop, 1));
  thread_.join();
}

void ConsoleTee::flush() {
  std::unique_lock lock(mutex_);
  const unsigned long long target = taken_ + pending_bytes(source_.get());
  progressed_.wait(lock, [&] { return finished_ || passed_on_ >= target; });
  progressed_.wait_for(lock, kTerminalDrainLimit, [&] { return finished_ || !terminal_waiting_; });
}

void ConsoleTee::run() {
  base::work_behind_other_threads();
  std::array<char, kChunk> buffer;
  std::array<pollfd, 3> watched{pollfd{source_.get(), POLLIN, 0},
                                pollfd{wake_.read_end.get(), POLLIN, 0}, pollfd{-1, POLLOUT, 0}};
  for (;;) {
    // The terminal is watched only while it holds something back (poll skips -1).
    watched[2].fd = terminal_.waiting() ? terminal_.descriptor() : -1;
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[2].fd >= 0 && watched[2].revents != 0) {
      terminal_.resume();
      note_terminal();
    }
    if (watched[0].revents == 0) continue;
    ssize_t n;
    int read_error = 0;
    {
      std::lock_guard lock(mutex_);
      do n = ::read(source_.get(), buffer.data(), buffer.size());
      while (n < 0 && errno == EINTR);
      if (n > 0) taken_ += static_cast<unsigned long long>(n);
      if (n < 0) read_error = errno;
    }
    if (n < 0 && (read_error == EAGAIN || read_error == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // every write end closed, or the pipe failed
    const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    base::write_all(log_.get(), chunk);
    terminal_.write(chunk);
    {
      std::lock_guard lock(mutex_);
      passed_on_ += static_cast<unsigned long long>(n);
      terminal_waiting_ = terminal_.waiting();
    }
    progressed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  progressed_.notify_all();
}

void ConsoleTee::note_terminal() {
  {
    std::lock_guard lock(mutex_);
    terminal_waiting_ = terminal_.waiting();
  }
  progressed_.notify_all();
}

}  // namespace tarnwick::app
