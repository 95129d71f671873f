// One TCP connection to the broker: the socket, the handshake, whole-frame sends under a lock
// and the buffered frames read from it. Shared between the client's threads through
// shared_ptr; the socket closes when the last owner lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "broker/socket_ops.h"
#include "broker/wire.h"

namespace tarnwick::broker {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port and completes the handshake, announcing min..max_version and
  // accepting only max_version, all before `deadline`. On failure returns nullptr and says why.
  // send_buffer_bytes: the socket's send buffer, 0 for the system's (net::connect_to).
  static std::shared_ptr<Connection> open(const std::string& host, int port,
                                          Clock::time_point deadline, int min_version,
                                          int max_version, int send_buffer_bytes,
                                          std::string& failure);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }

  // Sends the whole frame under the send lock before `deadline`, waiting for the lock too no
  // longer than that; false with the reason when the connection is shut, the broker has
  // closed its end (a frame sent then is never read), the send failed or did not complete in
  // time. After a failed send every later one fails at once (a part may have gone out).
  bool send_frame(std::string_view bytes, Clock::time_point deadline, std::string& failure);
  // Blocks until bytes arrive and appends them to frames(): > 0 bytes read, 0 end of stream,
  // < 0 socket error. Only the reading thread calls it.
  long receive();
  // Waits at most `wait` for bytes (or the end of the stream, or an error) to arrive: true when
  // they have, and receive() then returns without blocking. Only the reading thread calls it.
  bool arrives_within(std::chrono::microseconds wait) const {
    return net::wait_readable_for(fd_, wait) != 0;
  }
  FrameSplitter& frames() { return frames_; }

  // Stops the connection both ways: wakes a blocked receive(), later sends fail.
  void shut();
  bool is_shut() const { return shut_.load(); }
  // The same, by a thread other than its reader that gave the connection up, saying why; the
  // reason of the first shut only is kept, for the reader to report.
  void shut_for(const std::string& reason);
  std::string shut_reason() const;
  // The bytes the reading thread has taken so far, and whether more have come that it has not
  // taken yet (from any thread, without waiting).
  std::uint64_t bytes_received() const { return bytes_received_.load(std::memory_order_acquire); }
  bool bytes_waiting() const { return net::wait_readable_for(fd_, std::chrono::microseconds(0)) > 0; }
  // True for the one caller that reports this connection's end.
  bool claim_close_report() { return !close_reported_.exchange(true); }
  bool close_reported() const { return close_reported_.load(); }
  // True for the one caller that reads this connection.
  bool claim_reader() { return !reader_claimed_.exchange(true); }

 private:
  explicit Connection(net::Socket fd) : fd_(fd) {}
  bool handshake(Clock::time_point deadline, int min_version, int max_version,
                 std::string& failure);

  const net::Socket fd_;
  // One send at a time: a send's turn, waited for no longer than its deadline.
  bool take_send_turn(Clock::time_point deadline);
  void end_send_turn();
  std::mutex send_mutex_;  // guards sending_
  std::condition_variable send_turn_free_;
  bool sending_ = false;
  FrameSplitter frames_;
  int server_version_ = 0;
  std::string connection_time_;
  std::atomic<bool> shut_{false};
  mutable std::mutex shut_mutex_;  // guards shut_reason_
  std::string shut_reason_;
  std::atomic<bool> broken_{false};  // a send failed: the stream may hold part of a frame
  std::atomic<bool> close_reported_{false};
  std::atomic<bool> reader_claimed_{false};
  // The bytes the reading thread has taken, for the hang-up check of a send on another thread.
  std::atomic<std::uint64_t> bytes_received_{0};
};

}  // namespace tarnwick::broker
