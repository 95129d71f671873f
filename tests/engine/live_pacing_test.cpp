// The engine's requests against a broker that drops a client at its 51st message in a second:
// a start-up with 200 option positions on 40 symbols and 60 strategies armed, then a day the
// broker forgot (every order gone) with the 60 entries placed again. Every request keeps to the
// limit, and each strategy ends with its one working entry.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test {
namespace {

using sim::SimBroker;

constexpr int kSymbols = 40, kPerSymbol = 5, kStrategies = 60;
const StrategyConfig kEntryAbove = make_strategy_config("1", "200", "200.5", "90", "89.5");

std::string symbol(int i) { return "S" + std::to_string(i); }

TEST(LivePacing, AStartUpAndAForgottenDayWithManyStrategiesKeepToTheBrokersRate) {
  SimBroker sim({.accounts = {"DU1234567"}, .next_valid_id = 100, .max_messages_per_second = 50});
  for (int s = 0; s < kSymbols; ++s) {
    sim.set_price(symbol(s), 100.0);
    for (int k = 0; k < kPerSymbol; ++k)
      sim.add_position({.contract = sim::option(symbol(s), "C", 100 + k, "20261218"), .quantity = 1, .avg_cost = 300});
  }
  sim.start();
  TempDir dir;
  LiveSession session(sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{}, 5s);
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(eventually([&] { return session.wait_ready(kSymbols * kPerSymbol); }, 30s));

  std::vector<PositionKey> keys;
  for (int i = 0; i < kStrategies; ++i) {
    keys.push_back(*session.app->get_position_key_from_index(i));
    ASSERT_EQ(session.on_gui([&] { return session.app->initialize_position_trading(i, kEntryAbove); }),
              PlacementOutcome::kPlaced);
  }
  // Each strategy's one entry works at the broker under the id the strategy holds.
  const auto hedges_right = [&] {
    return eventually(
        [&] {
          std::map<int, int> working;  // order id -> orders
          for (const auto& o : sim.orders())
            if (o.working() && o.spec.action == "BUY") ++working[o.order_id];
          if (working.size() != keys.size()) return false;
          for (const auto& key : keys) {
            const auto state = session.app->position_state(key);
            if (!state || !state->entry_order_id() || working.count(static_cast<int>(*state->entry_order_id())) != 1)
              return false;
          }
          return true;
        },
        30s);
  };
  // What a failed wait says: the console's lines of the connection and its socket, whether it is
  // up, the placements the broker received, and each strategy whose entry does not work at the
  // broker under its id, with what the broker holds under that id.
  const auto missing_hedges = [&] {
    std::string out;
    std::size_t placed = 0;
    for (const auto& r : sim.requests_received())
      if (r.name == "placeOrder") ++placed;
    for (const auto& key : keys) {
      const auto state = session.app->position_state(key);
      if (!state || !state->entry_order_id()) {
        out += " " + key + ": no entry id;";
        continue;
      }
      const auto order = sim.order(static_cast<int>(*state->entry_order_id()));
      if (order && order->working() && order->spec.action == "BUY") continue;
      out += " " + key + ": entry " + std::to_string(*state->entry_order_id()) +
             (order ? " " + order->spec.action + " " + order->status : std::string(" unknown to the broker")) + ";";
    }
    std::string why;  // the console's lines of a lost connection
    std::istringstream console(session.console_text());
    for (std::string line; std::getline(console, line);)
      if (line.find("socket") != std::string::npos || line.find("onnection") != std::string::npos) why += line + " | ";
    return why + (session.app->isConnected() ? "connected" : "not connected") + ", placeOrder requests " +
           std::to_string(placed) + ", orders " + std::to_string(sim.orders().size()) +
           out;
  };
  // Every symbol's stream, as the engine holds it, asked for on the connection.
  const auto streams_out = [&] {
    return eventually(
        [&] {
          std::set<long> asked;
          for (const auto& r : sim.requests_received())
            if (r.name == "reqMktData" && r.connection == sim.connections_accepted()) asked.insert(r.int_field(2));
          return session.with_state([&](const IBApp::StateView& engine_state) {
            if (engine_state.symbol_reqids().size() != kSymbols) return false;
            for (const auto& [sym, id] : engine_state.symbol_reqids())
              if (!asked.count(id)) return false;
            return true;
          });
        },
        30s);
  };
  ASSERT_TRUE(hedges_right()) << "connections: " << sim.connections_accepted() << "; " << missing_hedges();
  ASSERT_TRUE(streams_out()) << "connected: " << session.app->isConnected();
  EXPECT_GT(sim.request_count(), 2u * 50);  // more than two seconds' worth
  EXPECT_EQ(sim.connections_accepted(), 1);  // never dropped for its rate

  // The broker forgets the day: every order is gone, and the reconnection places them again.
  sim.restart_new_day();
  ASSERT_TRUE(eventually([&] { return !session.app->isConnected(); }));
  session.join_message_thread();
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(hedges_right()) << "connections: " << sim.connections_accepted() << "; " << missing_hedges();
  ASSERT_TRUE(streams_out()) << "connected: " << session.app->isConnected();
  EXPECT_EQ(sim.connections_accepted(), 2);
  EXPECT_TRUE(session.app->isConnected());
}

}  // namespace
}  // namespace tarnwick::engine::test
