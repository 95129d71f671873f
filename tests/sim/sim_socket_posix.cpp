/*
 * Implements the simulated broker's socket calls with Linux system calls such as accept4, poll and
 * eventfd. The functions that make sockets hand back plain descriptors that the caller closes, and
 * report failure through kNoSocket and a reason text. Reads and writes return at once, so a caller
 * is expected to wait in wait_for_any and then try again. A Wake joins that wait as one more
 * readable descriptor.
 */
#include "sim/sim_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnwick::sim::net {

Socket open_listener(int port, int receive_buffer, std::string& why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return kNoSocket;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen so that accepted connections inherit the size.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Read before close, which may overwrite errno.
    why = std::strerror(errno);
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket bind_without_listening(std::string& why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return kNoSocket;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// Gives the port the system picked when the listener was opened with port 0.
int local_port(Socket listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener) {
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
  // are given again here.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The size must be above zero: a zero-byte recv also returns 0, which callers read as the end of
// the stream.
long receive_now(Socket s, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long send_now(Socket s, const char* data, std::size_t size) {
  // Fewer bytes than asked may be taken, and the caller has to send the rest. An interrupted call
  // is reported as kWouldBlock rather than repeated.
  const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kFailed;
}

void shut_down(Socket s) { ::shutdown(s, SHUT_RDWR); }
void close_socket(Socket s) {
  if (s != kNoSocket) ::close(s);
}

// fds keeps one entry per watch, in the same order, so the results can be copied back by index.
// After a timeout or an interruption the flags come out false.
void wait_for_any(std::vector<Watch>& watches, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch& w : watches) {
    const short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    fds.push_back({w.socket, events, 0});  // poll passes over -1
  }
  ::poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].readable = (fds[i].revents & POLLIN) != 0;
    watches[i].writable = (fds[i].revents & POLLOUT) != 0;
    watches[i].hung_up = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
  }
}

Wake::Wake() {
  read_ = write_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (read_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

// read_ and write_ are the same descriptor, so it is closed once.
Wake::~Wake() { ::close(read_); }

void Wake::signal() {
  // Adds one to the eventfd's counter, which keeps it readable until drained.
  uint64_t one = 1;
  (void)!::write(write_, &one, sizeof one);
}

void Wake::drain() {
  // One read returns the whole counter and resets it: three signals need a single drain. With no
  // signal pending it returns at once.
  uint64_t drained;
  (void)!::read(read_, &drained, sizeof drained);
}

std::string last_error_text() { return std::strerror(errno); }

}  // namespace tarnwick::sim::net
