#include "broker/connection.h"

#include "broker/socket_ops.h"

namespace tarnwick::broker {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Sends every byte before `deadline`; false with the reason when the socket failed or took
// nothing more until the deadline (a part may have gone out). A broker that stops reading
// fills the socket's buffer: its sender gives up at the deadline instead of blocking for good.
bool send_all_before(net::Socket s, std::string_view bytes, Connection::Clock::time_point deadline,
                     std::string& failure) {
  while (!bytes.empty()) {
    const long n = net::send_some_before(s, bytes.data(), bytes.size(), deadline);
    if (n == 0) {
      failure = "the broker took no data in time (it is not reading)";
      return false;
    }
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
                                             int max_version, int send_buffer_bytes,
                                             std::string& failure) {
  const net::Socket fd = net::connect_to(host, port, deadline, send_buffer_bytes, failure);
  if (fd == net::kNoSocket) return nullptr;
  std::shared_ptr<Connection> conn(new Connection(fd));
  if (!conn->handshake(deadline, min_version, max_version, failure)) return nullptr;
  return conn;
}

Connection::~Connection() { net::close_socket(fd_); }

bool Connection::handshake(Clock::time_point deadline, int min_version, int max_version,
                           std::string& failure) {
  if (std::string why;
      !send_all_before(fd_, client_greeting(min_version, max_version), deadline, why)) {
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

bool Connection::send_frame(std::string_view bytes, Clock::time_point deadline,
                            std::string& failure) {
  if (!take_send_turn(deadline)) {
    // Another send holds the socket past this one's time limit: the broker is not reading.
    broken_ = true;
    failure = "the broker took no data in time (it is not reading)";
    return false;
  }
  struct EndTurn {
    Connection& conn;
    ~EndTurn() { conn.end_send_turn(); }
  } end_turn{*this};
  if (shut_.load() || broken_.load()) {
    failure = "the connection is closed";
    return false;
  }
  if (net::peer_has_hung_up(fd_, bytes_received_)) {
    failure = "the broker has closed the connection";
    return false;
  }
  if (send_all_before(fd_, bytes, deadline, failure)) return true;
  // A part of the frame may have gone out: nothing more can be sent on this stream.
  broken_ = true;
  return false;
}

bool Connection::take_send_turn(Clock::time_point deadline) {
  std::unique_lock lock(send_mutex_);
  if (!send_turn_free_.wait_until(lock, deadline, [this] { return !sending_; })) return false;
  sending_ = true;
  return true;
}

void Connection::end_send_turn() {
  {
    std::lock_guard lock(send_mutex_);
    sending_ = false;
  }
  send_turn_free_.notify_one();
}

long Connection::receive() {
  auto space = frames_.prepare(kReadChunk);
  const long n = net::receive_some(fd_, space.data(), space.size());
  if (n > 0) {
    bytes_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
    frames_.commit(static_cast<std::size_t>(n));
  }
  return n;
}

void Connection::shut() {
  if (!shut_.exchange(true)) net::shut_down(fd_);
}

void Connection::shut_for(const std::string& reason) {
  {
    std::lock_guard lock(shut_mutex_);
    if (shut_.load()) return;
    shut_reason_ = reason;
  }
  shut();
}

std::string Connection::shut_reason() const {
  std::lock_guard lock(shut_mutex_);
  return shut_reason_;
}

}  // namespace tarnwick::broker
