#include "app/console_tee_outlet.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/console_notice.h"

namespace tarnwick::app {

namespace {

// A new file description for what `fd` refers to, without blocking; empty when that
// cannot be had (`error` says why: ENXIO for a pipe nobody reads any more).
base::UniqueFd reopen_non_blocking(int fd, int& error) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  base::UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  error = reopened ? 0 : errno;
  return reopened;
}

}  // namespace

ConsoleOutlet::ConsoleOutlet(base::UniqueFd fd, std::size_t backlog_limit)
    : fd_(std::move(fd)), backlog_limit_(std::max<std::size_t>(backlog_limit, 1)) {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
    failed_ = true;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kSocket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    int error = 0;
    base::UniqueFd reopened = reopen_non_blocking(fd_.get(), error);
    if (reopened) {
      fd_ = std::move(reopened);
      kind_ = Kind::kNonBlocking;
    } else if (error == ENXIO) {
      failed_ = true;  // a pipe whose reader is gone
    } else {
      kind_ = Kind::kPolled;  // no /proc: ask poll() before each piece
    }
  }
}

long ConsoleOutlet::try_write(std::string_view bytes) {
  if (failed_) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const char* data = bytes.data() + done;
    std::size_t size = bytes.size() - done;
    ssize_t n;
    switch (kind_) {
      case Kind::kSocket:
        n = ::send(fd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::kPolled: {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
          if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            failed_ = true;
            return -1;
          }
          return static_cast<long>(done);
        }
        n = ::write(fd_.get(), data, std::min<std::size_t>(size, PIPE_BUF));
        break;
      }
      default:
        n = ::write(fd_.get(), data, size);
        break;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed_ = true;  // the reader is gone (EPIPE) or the descriptor failed
    return -1;
  }
  return static_cast<long>(done);
}

void ConsoleOutlet::drop(std::string_view bytes) {
  const auto lines = static_cast<unsigned long long>(std::count(bytes.begin(), bytes.end(), '\n'));
  lines_dropped_ += lines;
  lines_dropped_total_ += lines;
}

void ConsoleOutlet::write(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  bool mid_line = !at_line_start_;  // what was handed on so far ends inside a line
  at_line_start_ = bytes.back() == '\n';
  if (dropping_) {
    // The notice waits for the descriptor to take data again (resume()): an empty backlog is
    // no sign of that, since a write the reader could not take at all keeps nothing back.
    drop(bytes);
    return;
  }
  if (!has_backlog()) {
    const long n = try_write(bytes);
    if (n < 0) return;
    if (n > 0) mid_line = bytes[static_cast<std::size_t>(n) - 1] != '\n';
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (bytes.empty()) return;
  }
  if (backlog_start_ > 0 && backlog_start_ >= backlog_.size() / 2) {
    backlog_.erase(0, backlog_start_);
    backlog_start_ = 0;
  }
  if (backlog_.size() - backlog_start_ + bytes.size() <= backlog_limit_) {
    backlog_.append(bytes);
    return;
  }
  // Full: the line in progress is finished, the lines after it are dropped.
  dropping_ = true;
  if (mid_line) {
    const std::size_t end_of_line = bytes.find('\n');
    const std::size_t keep = end_of_line == std::string_view::npos ? bytes.size() : end_of_line + 1;
    backlog_.append(bytes.substr(0, keep));
    bytes.remove_prefix(keep);
  }
  drop(bytes);
}

void ConsoleOutlet::resume() {
  while (!failed_ && has_backlog()) {
    const long n = try_write(std::string_view(backlog_).substr(backlog_start_));
    if (n <= 0) return;
    backlog_start_ += static_cast<std::size_t>(n);
  }
  if (failed_) return;
  backlog_.clear();
  backlog_start_ = 0;
  if (!dropping_ || !at_line_start_) return;
  dropping_ = false;
  const std::string notice = dropped_notice(lines_dropped_);
  lines_dropped_ = 0;
  const long n = try_write(notice);
  if (n >= 0 && static_cast<std::size_t>(n) < notice.size()) backlog_ = notice.substr(static_cast<std::size_t>(n));
}

std::string ConsoleOutlet::dropped_notice(unsigned long long lines) {
  return console_dropped_notice(lines);
}

}  // namespace tarnwick::app
