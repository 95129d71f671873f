// Why a connection to the simulated broker failed, on the console: a port nobody listens on
// (the address, the port and the system's error), and a second program with the same client
// id (326, with what to do).
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "live_session.h"
#include "sim/sim_socket.h"

namespace tarnwick::engine::test {
namespace {

using sim::SimBroker;

// A port held by a socket that never listens: refused, and no other test's broker is given it.
class UnlistenedPort {
 public:
  UnlistenedPort() : socket_(sim::net::bind_without_listening(why_)) {}
  ~UnlistenedPort() {
    if (socket_ != sim::net::kNoSocket) sim::net::close_socket(socket_);
  }
  UnlistenedPort(const UnlistenedPort&) = delete;
  UnlistenedPort& operator=(const UnlistenedPort&) = delete;
  bool held() const { return socket_ != sim::net::kNoSocket; }
  int port() const { return sim::net::local_port(socket_); }
  const std::string& why() const { return why_; }

 private:
  std::string why_;
  sim::net::Socket socket_;
};

TEST(LiveConnection, ARefusedConnectionNamesTheAddressThePortAndTheSystemsError) {
  TempDir dir;
  SimBroker sim;  // never started
  const UnlistenedPort unlistened;
  ASSERT_TRUE(unlistened.held()) << unlistened.why();
  const int port = unlistened.port();
  LiveSession session(sim, dir.file("strategy_state.json"));
  EXPECT_FALSE(session.connect_to(port));
  session.join_message_thread();
  const std::string console = session.console_text();
  const std::string line =
      "❌ CONNECTION TO IB FAILED (error 502): Couldn't connect to TWS: 127.0.0.1:" + std::to_string(port) + ": ";
  const auto at = console.find(line);
  ASSERT_NE(at, std::string::npos) << console;
#if !defined(_WIN32)
  EXPECT_EQ(console.compare(at + line.size(), 19, "Connection refused."), 0) << console;  // the system's words
#endif
}

TEST(LiveConnection, ASecondProgramWithTheSameClientIdIsToldWhatToDo) {
  TempDir first_dir, second_dir;
  SimBroker sim;
  sim.start();
  LiveSession first(sim, first_dir.file("strategy_state.json"));
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(first.wait_ready(0));
  LiveSession second(sim, second_dir.file("strategy_state.json"));
  second.connect();
  ASSERT_TRUE(eventually([&] {
    return second.console_text().find("❌ CONNECTION TO IB REFUSED (error 326): ") != std::string::npos;
  })) << second.console_text();
  const std::string console = second.console_text();
  EXPECT_NE(console.find("another program is connected to this TWS / IB Gateway with client id 0"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Close it, or have it use another client id"), std::string::npos) << console;
  EXPECT_TRUE(first.app->connected());  // the first program's connection is untouched
}

}  // namespace
}  // namespace tarnwick::engine::test
