// The simulated broker's record of one API connection, shared by the files that implement
// SimBroker: its socket, handshake state, queued output, fault counters and subscriptions.
// Only SimBroker's own sources include it.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "broker/wire.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {

using Clock = std::chrono::steady_clock;

struct SimBroker::Chunk {
  std::string bytes;
  size_t offset = 0;
  Clock::time_point due;
};

struct SimBroker::Connection {
  enum class State { kPrefix, kVersion, kAwaitStartApi, kReady, kStalled };

  net::Socket fd = net::kNoSocket;
  int id = 0;
  int client_id = -1;
  State state = State::kPrefix;
  broker::FrameSplitter in;
  std::deque<Chunk> out;
  std::string batch;       // frames of the current step when coalescing
  int frames_left = -1;    // frames this connection may still be sent; -1: no limit
  bool close_when_flushed = false;
  // The drop plan this connection is counting down to, and the requests it still receives
  // before that drop (kReceived plans).
  std::optional<DropPlan> plan;
  int requests_left = -1;
  bool dead = false;
  bool silent = false;  // sent nothing, its requests unanswered (SimBroker::go_silent)
  // When its requests of the last second came, for the message-rate limit.
  std::deque<Clock::time_point> received_at;  // when each request of the last second arrived
  Clock::time_point last_arrival{};
  Clock::time_point last_due{};
  bool positions = false;        // reqPositions subscription
  std::string account_updates;   // reqAccountUpdates subscription, empty: none
  std::map<int, std::string> tickers;  // market data: ticker id -> symbol
  // Per list (ListEnd): the requests of it this connection made, and whether its end marker
  // is withheld on this connection (Withhold::kConnection).
  std::array<int, 3> list_requests{};
  std::array<bool, 3> end_withheld{};

  // The handshake has been answered: the connection may be sent frames.
  bool answered() const { return state == State::kAwaitStartApi || state == State::kReady; }
};

}  // namespace tarnwick::sim
