// A tiny broker for the client's tests: listens on 127.0.0.1, takes one connection at a time,
// answers (or withholds) the handshake, records every request frame and sends whatever bytes
// the test gives it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_test_util.h"

namespace tarnwick::broker::testing {

class ScriptedBroker {
 public:
  enum class Greeting { kAnswer, kSilent, kClose };
  struct Options {
    Greeting greeting = Greeting::kAnswer;
    int server_version = 151;
    std::string connection_time = "20250323 22:21:01 Greenwich Mean Time";
    // Sent in the same write as the handshake answer.
    std::string with_answer;
  };

  ScriptedBroker() : ScriptedBroker(Options{}) {}
  explicit ScriptedBroker(Options options);
  ~ScriptedBroker();

  int port() const { return port_; }

  // The client's greeting bytes ("API\0" and the framed version range) of the last connection.
  std::string greeting() const;
  std::vector<Fields> requests() const;
  bool wait_requests(std::size_t count, int ms = 5000) const;
  // Number of connections accepted / seen ending from the client's side.
  int accepted() const;
  int ended() const;
  bool wait_ended(int count, int ms = 5000) const;

  // Bytes to the current connection, in one write.
  void send(std::string_view bytes);
  void send_frame(const Fields& fields) { send(frame_of(fields)); }
  // Ends the current connection from the broker's side.
  void close_client();

 private:
  void serve();
  void handle(int fd);
  bool read_exact(int fd, char* out, std::size_t n);

  Options options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int client_fd_ = -1;
  std::string greeting_;
  std::vector<Fields> requests_;
  int accepted_ = 0;
  int ended_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::broker::testing
