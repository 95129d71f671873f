/*
 * Judges from a connection's received bytes whether it has gone silent, looking at intervals on a
 * thread of its own. A long enough silence brings one probe; if nothing arrives in time after it,
 * the connection is shut with a text giving both durations, and the thread ends.
 */
#include "broker/silence_watch.h"

#include "broker/connection.h"

namespace tarnwick::broker {
namespace {

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

SilenceWatch::Step SilenceWatch::look(std::uint64_t received, bool waiting, Clock::time_point now) {
  // Bytes still waiting to be read count as a sign of life too, so a slow reader is not mistaken
  // for a silent broker. Anything received, not only the probe's answer, clears the open question.
  if (received != received_ || waiting) {
    received_ = received;
    heard_at_ = now;
    asked_at_.reset();
    return Step::kNothing;
  }
  if (limits_.probe_after.count() <= 0) return Step::kNothing;
  if (asked_at_) return now - *asked_at_ >= limits_.answer_within ? Step::kLost : Step::kNothing;
  if (now - heard_at_ < limits_.probe_after) return Step::kNothing;
  asked_at_ = now;
  return Step::kProbe;
}

std::string SilenceWatch::lost_text(Clock::time_point now) const {
  return "Nothing came from the broker for " + std::to_string(whole_seconds(now - heard_at_)) +
         " s, not even an answer to the question for its time asked " +
         std::to_string(whole_seconds(now - asked_at_.value_or(now))) +
         " s ago - the connection is taken as lost";
}

ConnectionWatch::ConnectionWatch(std::shared_ptr<Connection> conn, SilenceWatch::Limits limits,
                                 std::function<void()> probe)
    : conn_(std::move(conn)), probe_(std::move(probe)) {
  if (limits.probe_after.count() > 0) thread_ = std::thread([this, limits] { watch(limits); });
}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionWatch::watch(SilenceWatch::Limits limits) {
  SilenceWatch rule(limits, SilenceWatch::Clock::now());
  const auto every = limits.look_every.count() > 0 ? limits.look_every : std::chrono::milliseconds(1000);
  std::unique_lock lock(mutex_);
  // Waiting on the condition lets the destructor end the thread without sitting out the interval.
  while (!stop_cv_.wait_for(lock, every, [this] { return stopping_; })) {
    if (conn_->is_shut()) return;
    const auto now = SilenceWatch::Clock::now();
    switch (rule.look(conn_->bytes_received(), conn_->bytes_waiting(), now)) {
      case SilenceWatch::Step::kNothing: break;
      case SilenceWatch::Step::kProbe:
        // Released so that the destructor can set stopping_ while the probe runs; its join still
        // waits for the probe to return.
        lock.unlock();
        probe_();
        lock.lock();
        break;
      case SilenceWatch::Step::kLost:
        conn_->shut_for(rule.lost_text(now));
        return;
    }
  }
}

}  // namespace tarnwick::broker
