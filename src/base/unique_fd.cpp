/*
 * Creates, copies, checks and writes to file descriptors, with one set of calls for Windows and
 * one for POSIX. make_pipe and duplicate hand their descriptors out inside UniqueFd, whose reset
 * closes the one it held. Failures come back differently: make_pipe throws, write_all returns
 * false.
 */
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarnwick::base {

namespace {

#if defined(_WIN32)
int close_fd(int fd) { return ::_close(fd); }
long write_fd(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
#else
int close_fd(int fd) { return ::close(fd); }
long write_fd(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
#endif

}  // namespace

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // A negative number stands for no descriptor, so there is nothing to close.
  if (old >= 0) close_fd(old);
}

Pipe make_pipe() {
  int fds[2];
#if defined(_WIN32)
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
#elif defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#else
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

#if defined(_WIN32)
UniqueFd duplicate(int fd) { return UniqueFd(::_dup(fd)); }
bool is_open(int fd) { return ::_get_osfhandle(fd) != -1; }
#else
// The 3 asks for the lowest free number from 3 up, so the copy never takes a standard stream's
// place, even a closed one.
UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
#endif

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = write_fd(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace tarnwick::base
