#include "broker/connection.h"

#include "broker/socket_ops.h"

namespace tarnwick::broker {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Sends every byte; false with the socket's reason when it failed (a part may have gone out).
bool send_all(net::Socket s, std::string_view bytes, std::string& failure) {
  while (!bytes.empty()) {
    const long n = net::send_some(s, bytes.data(), bytes.size());
    if (n < 0) {
      failure = net::last_error_text();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& host, int port,
                                             Clock::time_point deadline, int min_version,
                                             int max_version, std::string& failure) {
  const net::Socket fd = net::connect_to(host, port, deadline, failure);
  if (fd == net::kNoSocket) return nullptr;
  std::shared_ptr<Connection> conn(new Connection(fd));
  if (!conn->handshake(deadline, min_version, max_version, failure)) return nullptr;
  return conn;
}

Connection::~Connection() { net::close_socket(fd_); }

bool Connection::handshake(Clock::time_point deadline, int min_version, int max_version,
                           std::string& failure) {
  if (std::string why; !send_all(fd_, client_greeting(min_version, max_version), why)) {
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
    const int ready = net::wait_for(fd_, net::Ready::kRead, deadline);
    if (ready == 0) {
      failure = "no handshake answer in time";
      return false;
    }
    if (ready < 0) {
      failure = net::last_error_text();
      return false;
    }
    const long got = receive();
    if (got == 0) {
      failure = "closed by the peer during the handshake";
      return false;
    }
    if (got < 0) {
      failure = net::last_error_text();
      return false;
    }
  }
}

bool Connection::send_frame(std::string_view bytes, std::string& failure) {
  std::lock_guard lock(send_mutex_);
  if (shut_.load()) {
    failure = "the connection is closed";
    return false;
  }
  if (net::peer_has_hung_up(fd_)) {
    failure = "the broker has closed the connection";
    return false;
  }
  return send_all(fd_, bytes, failure);
}

long Connection::receive() {
  auto space = frames_.prepare(kReadChunk);
  const long n = net::receive_some(fd_, space.data(), space.size());
  if (n > 0) frames_.commit(static_cast<std::size_t>(n));
  return n;
}

void Connection::shut() {
  if (!shut_.exchange(true)) net::shut_down(fd_);
}

}  // namespace tarnwick::broker
