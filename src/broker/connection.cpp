#include "broker/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::broker {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

int remaining_ms(Connection::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Connection::Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; 1 ready, 0 timed out, -1 error.
int wait_for(int fd, short events, Connection::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return 1;
  }
}

bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A connected socket to one of host's addresses, or -1 with the reason.
int connect_socket(const std::string& host, int port, Connection::Clock::time_point deadline,
                   std::string& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    failure = std::string("cannot resolve host: ") + ::gai_strerror(rc);
    return -1;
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
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int ready = wait_for(fd, POLLOUT, deadline);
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
  return -1;
}

// Sends every byte before `deadline`; false with the reason when the socket failed or took
// nothing more until the deadline (a part may have gone out). The socket stays blocking for
// the reader; each send here does not block (MSG_DONTWAIT) and, while the socket's buffer is
// full, waits for room with poll(POLLOUT) until the deadline. A broker that stops reading
// fills that buffer: its sender gives up at the deadline instead of blocking for good.
bool send_all_before(int fd, std::string_view bytes, Connection::Clock::time_point deadline,
                     std::string& failure) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = std::strerror(errno);
      return false;
    }
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) {
      failure = "the broker took no data in time (it is not reading)";
      return false;
    }
    if (ready < 0) {
      failure = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// True when the peer has closed its end or the socket is in error. The broker never closes
// only its sending half, so whatever is written after its FIN is never read: the kernel
// accepts it and the peer answers with a reset.
bool peer_has_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& host, int port,
                                             Clock::time_point deadline, int min_version,
                                             int max_version, std::string& failure) {
  const int fd = connect_socket(host, port, deadline, failure);
  if (fd < 0) return nullptr;
  std::shared_ptr<Connection> conn(new Connection(fd));
  if (!conn->handshake(deadline, min_version, max_version, failure)) return nullptr;
  return conn;
}

Connection::~Connection() { ::close(fd_); }

bool Connection::handshake(Clock::time_point deadline, int min_version, int max_version,
                           std::string& failure) {
  if (std::string why; !send_all_before(fd_, client_greeting(min_version, max_version), deadline, why)) {
    failure = "cannot send the greeting: " + why;
    return false;
  }
  // The answer is the first frame of exactly two fields: server version and connection time.
  // Anything the broker sends before it is passed over.
  for (;;) {
    std::string_view payload;
    auto result = frames_.next(payload);
    while (result == FrameSplitter::Result::kFrame) {
      FieldReader r(payload);
      const std::string_view version_text = r.raw();
      const std::string_view time_text = r.raw();
      if (!r.underrun() && r.at_end()) {
        const int version = parse_int(version_text);
        if (version != max_version) {
          failure = "unsupported server version " + std::string(version_text);
          return false;
        }
        server_version_ = version;
        assign_received_text(connection_time_, time_text);
        return true;
      }
      result = frames_.next(payload);
    }
    if (result == FrameSplitter::Result::kTooLong) {
      failure = "bad message length " + std::to_string(frames_.bad_length());
      return false;
    }
    const int ready = wait_for(fd_, POLLIN, deadline);
    if (ready == 0) {
      failure = "no handshake answer in time";
      return false;
    }
    if (ready < 0) {
      failure = std::strerror(errno);
      return false;
    }
    const long got = receive();
    if (got == 0) {
      failure = "closed by the peer during the handshake";
      return false;
    }
    if (got < 0) {
      failure = std::strerror(errno);
      return false;
    }
  }
}

bool Connection::send_frame(std::string_view bytes, Clock::time_point deadline,
                            std::string& failure) {
  std::unique_lock lock(send_mutex_, deadline);
  if (!lock.owns_lock()) {
    // Another send holds the socket past this one's time limit: the broker is not reading.
    broken_ = true;
    failure = "the broker took no data in time (it is not reading)";
    return false;
  }
  if (shut_.load() || broken_.load()) {
    failure = "the connection is closed";
    return false;
  }
  if (peer_has_hung_up(fd_)) {
    failure = "the broker has closed the connection";
    return false;
  }
  if (send_all_before(fd_, bytes, deadline, failure)) return true;
  // A part of the frame may have gone out: nothing more can be sent on this stream.
  broken_ = true;
  return false;
}

long Connection::receive() {
  auto space = frames_.prepare(kReadChunk);
  for (;;) {
    const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) frames_.commit(static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
}

void Connection::shut() {
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarnwick::broker
