// A broker that stops reading its socket (a frozen platform), against the simulated paper
// broker: the engine's sends fill the socket's buffers, and a send that cannot go out within
// the client's time limit drops the connection. The window's operations, which take the
// engine lock, return within that limit, the cancellation that could not go out is logged
// NOT SENT, and the engine reconnects once the broker reads again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSendLimit = 1s;
constexpr auto kMargin = 1500ms;  // scheduling on a loaded machine

TEST(LiveStall, ABrokerThatStopsReadingLeavesTheWindowLiveAndEndsInAReconnection) {
  sim::SimBroker sim(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100, .receive_buffer_bytes = 4096});
  sim.add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  sim.set_price("AAPL", 149);
  sim.start();
  TempDir dir;
  LiveSession session(sim, dir.file("strategy_state.json"), nullptr, [](WindowServices& w, IBAppOptions o) {
    o.client.send_timeout = kSendLimit;
    o.client.pacing.messages = 0;  // unpaced: the flood fills the socket's buffers, not the pacer's queue
    o.client.send_buffer_bytes = 4096;  // fills soon on every system
    return std::make_unique<IBApp>(w, o);
  });
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(session.wait_ready(1));
  ASSERT_EQ(session.on_gui([&] {
    return session.app->initialize_position_trading(0, make_strategy_config("1.13", "150", "150.5", "145.5", "145.25"));
  }),
            PlacementOutcome::kPlaced);
  ASSERT_TRUE(eventually([&] { return sim.orders().size() == 1; }));
  const int entry = sim.orders().front().order_id;

  sim.stop_reading();
  // Requests fill the socket's buffers until a send is held up by them.
  std::atomic<long> calls{0};
  std::thread flood([&] {
    while (session.app->reqCurrentTime()) ++calls;
  });
  // (No call for a while, longer than a loaded machine keeps a thread waiting for its turn,
  // and well within the send's time limit.)
  for (long seen = -1; seen != calls.load();) {
    seen = calls.load();
    std::this_thread::sleep_for(300ms);
  }

  // Pause on the GUI thread: it cancels the entry under the engine lock while the socket
  // takes nothing; the window reads the engine's state meanwhile and after.
  const auto start = Clock::now();
  std::thread pause([&] { session.on_gui([&] { session.app->pause_position(0); return true; }); });
  // The strategy is paused before the cancellation goes out (however late the GUI thread gets
  // to it); a read then is not held up by the send the full socket holds up.
  const bool paused = eventually([&] { return session.app->read_state().position_states().begin()->second.paused; },
                                 kSendLimit);
  const auto read_start = Clock::now();
  (void)session.app->read_state().position_states().size();
  const auto read_took = Clock::now() - read_start;
  pause.join();
  const auto pause_took = Clock::now() - start;
  const auto gui_start = Clock::now();
  session.on_gui([&] { return session.app->read_state().position_states().size(); });
  const auto gui_took = Clock::now() - gui_start;
  flood.join();

  EXPECT_TRUE(paused);
  EXPECT_LT(pause_took, kSendLimit + kMargin);
  EXPECT_LT(read_took, kSendLimit + kMargin);
  EXPECT_LT(gui_took, kMargin);
  EXPECT_TRUE(eventually([&] { return !session.app->isConnected(); }));
  EXPECT_NE(session.console_text().find("Cancellation of order " + std::to_string(entry) + " NOT SENT"),
            std::string::npos)
      << session.console_text();
  EXPECT_EQ(session.window.calls_starting("show_reconnection_dialog_safe").size(), 1u);
  EXPECT_TRUE(sim.order(entry)->working());  // the cancellation never reached the broker

  // The broker reads again: the engine connects as its reconnection does and is whole again.
  session.join_message_thread();
  sim.resume_reading();
  ASSERT_TRUE(eventually([&] {
    if (session.connect()) return true;
    session.join_message_thread();
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return session.app->isConnected() && session.app->app_fully_initialized(); }));
  EXPECT_TRUE(eventually([&] {
    const std::string all = session.console_text();
    const auto first = all.find("🔎 AFTER CONNECTING");
    return first != std::string::npos && all.find("🔎 AFTER CONNECTING", first + 1) != std::string::npos;
  })) << session.console_text();  // the reconnection's catch-up has run
}

}  // namespace
}  // namespace tarnwick::engine::test
