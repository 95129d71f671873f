// A bare socket client for the simulator's tests: it speaks the client side of the
// protocol field by field (through the broker's wire code), so that the tests see
// exactly what the simulated broker sends.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/wire.h"

namespace tarnwick::sim::testing {

using Fields = std::vector<std::string>;
using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(int port);  // connects to 127.0.0.1:port; throws when refused
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_bytes(std::string_view bytes);
  // Sends copies of `frame` without blocking until the socket takes no more for `patience`
  // (a broker that does not read); returns the copies sent whole. The part of the last copy
  // not taken goes out first with the next send.
  size_t send_until_blocked(std::string_view frame, std::chrono::milliseconds patience = 200ms);
  void send_greeting(int min_version = 100, int max_version = 151);
  void send(broker::FieldWriter& w);
  void send(std::initializer_list<std::string_view> fields);

  // The next frame's fields; none on timeout or when the peer closed.
  std::optional<Fields> next(std::chrono::milliseconds timeout = 2s);
  // Frames up to and including the first with message id `msg_id`; empty when it never came.
  std::vector<Fields> until(int msg_id, std::chrono::milliseconds timeout = 2s);
  // Everything the broker sent before the answer to a reqCurrentTime sent now.
  std::vector<Fields> drain();
  // True when the peer closes the connection within `timeout` (frames before it are dropped).
  bool closed(std::chrono::milliseconds timeout = 2s);

  // Greeting, the server version frame, startApi; returns the server version frame.
  Fields handshake(int client_id);
  // handshake() and then every frame of the session start (nextValidId and what the
  // broker sends with it).
  std::vector<Fields> connect_api(int client_id);

  // Largest number of bytes one read returned, and the reads made.
  size_t largest_read() const { return largest_read_; }
  size_t reads() const { return reads_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string unsent_;  // the rest of a frame send_until_blocked could not finish
  broker::FrameSplitter in_;
  size_t largest_read_ = 0;
  size_t reads_ = 0;
};

// The stock STP LMT order of the hedge (110 fields), as the client library sends it.
void write_place_order(broker::FieldWriter& w, int order_id, std::string_view symbol, std::string_view action,
                       double quantity, std::string_view order_type, std::optional<double> lmt,
                       std::optional<double> aux, std::string_view order_ref = "");
// Fields of the message with id `msg_id` among `frames`, in order.
std::vector<Fields> of(const std::vector<Fields>& frames, int msg_id);

}  // namespace tarnwick::sim::testing
