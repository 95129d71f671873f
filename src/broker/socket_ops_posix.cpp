#include "broker/socket_ops.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnwick::broker::net {
namespace {

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

int wait_for(Socket s, Ready what, Clock::time_point deadline) {
  for (;;) {
    pollfd p{s, static_cast<short>(what == Ready::kRead ? POLLIN : POLLOUT), 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc <= 0 ? rc : 1;
  }
}

int wait_readable_for(Socket s, std::chrono::microseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(until - Clock::now()));
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd p{s, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, &timeout, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc <= 0 ? rc : 1;
  }
}

Socket connect_to(const std::string& host, int port, Clock::time_point deadline,
                  int send_buffer_bytes, std::string& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    failure = std::string("cannot resolve host: ") + ::gai_strerror(rc);
    return kNoSocket;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  failure = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            ai->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (send_buffer_bytes > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes,
                                              sizeof send_buffer_bytes) != 0)
      err = errno;
    if (err == 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int ready = wait_for(fd, Ready::kWrite, deadline);
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0 && set_blocking(fd)) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    failure = std::strerror(err != 0 ? err : errno);
    ::close(fd);
  }
  return kNoSocket;
}

// The socket stays blocking for the reader; this send alone does not block (MSG_DONTWAIT)
// and, while the socket's buffer is full, waits for room with poll until the deadline.
long send_some_before(Socket s, const char* data, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int ready = wait_for(s, Ready::kWrite, deadline);
    if (ready <= 0) return ready;
  }
}

long receive_some(Socket s, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool peer_has_hung_up(Socket s, const std::atomic<std::uint64_t>& /*bytes_read: a peek tells*/) {
  short events = POLLIN;
#if defined(POLLRDHUP)
  events |= POLLRDHUP;  // where there is one, it also sees an end behind unread bytes
#endif
  pollfd p{s, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  short hung_up = POLLHUP | POLLERR;
#if defined(POLLRDHUP)
  hung_up |= POLLRDHUP;
#endif
  if ((p.revents & hung_up) != 0) return true;
#if defined(POLLRDHUP)
  // The end would have shown as POLLRDHUP: unread bytes (the reports that keep coming, the
  // ticks) are no end, and need no peek.
  return false;
#else
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: a peek that finds the end of the stream (0) or an error means the peer
  // is gone. MSG_DONTWAIT keeps it from blocking when the reader took the bytes first.
  char byte;
  ssize_t n;
  do {
    n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
#endif
}

void shut_down(Socket s) { ::shutdown(s, SHUT_RDWR); }

void close_socket(Socket s) { ::close(s); }

std::string last_error_text() { return std::strerror(errno); }

}  // namespace tarnwick::broker::net
