// Notices a broker connection that has gone silent with its socket still open. The protocol
// has no heartbeat: when nothing has come from the broker for `probe_after`, the client asks
// for the server's time, and when still nothing has come `answer_within` after that question,
// the connection is taken as lost. Anything the broker sends counts as an answer, so a broker
// whose frames come late but within those times is never taken for a dead one.
//
// SilenceWatch is the rule, on the count of bytes read and a time the caller gives;
// ConnectionWatch runs it for one connection on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::broker {

class Connection;

class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds probe_after{10000};   // silence before the question; 0: never
    std::chrono::milliseconds answer_within{8000};  // then the wait for anything at all
    std::chrono::milliseconds look_every{1000};     // how often the byte count is looked at
  };
  enum class Step { kNothing, kProbe, kLost };

  SilenceWatch(Limits limits, Clock::time_point now) : limits_(limits), heard_at_(now) {}

  // What to do at `now`, with `received` bytes read from the connection so far; `waiting`:
  // bytes have come that the reader has not taken yet (its callbacks are busy), which counts
  // as hearing from the broker.
  Step look(std::uint64_t received, bool waiting, Clock::time_point now);
  // The text that says why the connection was taken as lost, at `now`.
  std::string lost_text(Clock::time_point now) const;

 private:
  Limits limits_;
  std::uint64_t received_ = 0;
  Clock::time_point heard_at_;  // when a look last found new bytes (or the watch began)
  std::optional<Clock::time_point> asked_at_;
};

class ConnectionWatch {
 public:
  // Watches `conn` from now on: `probe` sends the question (without calling back); a
  // connection taken as lost is shut with the reason (Connection::shut_for).
  ConnectionWatch(std::shared_ptr<Connection> conn, SilenceWatch::Limits limits,
                  std::function<void()> probe);
  ~ConnectionWatch();  // stops watching
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

 private:
  void watch(SilenceWatch::Limits limits);

  std::shared_ptr<Connection> conn_;
  std::function<void()> probe_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::broker
