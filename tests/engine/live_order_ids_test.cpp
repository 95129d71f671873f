// Order ids against the simulated paper broker when its platform restarts and counts ids from
// below the orders it still holds: one strategy, two on one stock, two stocks, and the user's
// own API order. After each: no id placed twice or over another order, and every strategy's
// hedge order working at the broker as the engine holds it. And a refusal for a taken id
// (error 103) told and placed again once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test {
namespace {

using sim::SimBroker;

// A strategy on one option position; its entry triggers at `cross`, its stop-loss at `back`.
struct Armed {
  const char* symbol;
  double strike;
  StrategyConfig config;
  double start, cross, back;
  double shares;
  std::string key() const { return base::generate_position_key(symbol, "C", strike, "20250117"); }
};

const Armed kAaplA{"AAPL", 150, make_strategy_config("1", "150", "150.5", "145.5", "145.25"), 149, 150.2, 145.4, 100};
const Armed kAaplB{"AAPL", 155, make_strategy_config("2", "151", "151.5", "146", "145.75"), 149, 151.2, 145.4, 200};
const Armed kMsft{"MSFT", 400, make_strategy_config("1", "400", "400.5", "395", "394.75"), 399, 400.2, 394.9, 100};

class LiveOrderIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    // Panels in the engine's order: AAPL 150, AAPL 155, MSFT 400.
    for (const Armed* a : {&kAaplA, &kAaplB, &kMsft})
      sim->add_position({.contract = sim::option(a->symbol, "C", a->strike, "20250117"), .quantity = 2,
                         .avg_cost = 512.31});
    sim->set_price("AAPL", kAaplA.start);
    sim->set_price("MSFT", kMsft.start);
    sim->start();
  }

  void start_program() {
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(1500));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(3));
  }
  static int panel_of(const Armed& a) { return &a == &kAaplA ? 0 : &a == &kAaplB ? 1 : 2; }
  void arm(const Armed& a) {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(panel_of(a), a.config); }),
              PlacementOutcome::kPlaced);
    expected[&a] = "BUY";
    ASSERT_TRUE(hedges_right());
  }
  // The entry fills: the stop-loss follows.
  void fill_entry(const Armed& a) {
    sim->set_price(a.symbol, a.cross);
    expected[&a] = "SELL";
    ASSERT_TRUE(hedges_right());
  }
  // The stop-loss fills: the next entry follows.
  void fill_stop_loss(const Armed& a) {
    sim->set_price(a.symbol, a.back);
    expected[&a] = "BUY";
    ASSERT_TRUE(hedges_right());
  }
  // The platform restarts and counts order ids again from where the program's first order
  // would come next after the price streams asked for again, its orders kept; the program
  // connects again, as its reconnect loop does.
  void restart_platform_rolling_ids_back() {
    int lowest = sim->next_valid_id();
    for (const auto& o : sim->orders()) lowest = std::min(lowest, o.order_id);
    int streams = 0;  // of a connection
    for (const auto& r : sim->requests_received()) streams += r.name == "reqMktData" && r.connection == 1;
    sim->restart_rolling_back_ids(lowest - 1 - streams, std::chrono::milliseconds(150));
    ASSERT_TRUE(session->reconnect_after_drop());
    ASSERT_TRUE(settled_after_connecting(2));
  }
  // What the broker's lists said after the `n`th connection has been acted on.
  bool settled_after_connecting(int n) {
    return eventually([&] {
      const std::string all = session->console_text();
      int seen = 0;
      for (auto at = all.find("🔎 AFTER CONNECTING"); at != std::string::npos;
           at = all.find("🔎 AFTER CONNECTING", at + 1))
        ++seen;
      return seen >= n;
    });
  }

  // Every placeOrder went out under an id of its own, never one the broker held already.
  void expect_no_id_reused(const std::set<int>& others = {}) {
    std::set<int> placed;
    for (const auto& r : sim->requests_received()) {
      if (r.name != "placeOrder") continue;
      const int id = r.int_field(1);
      EXPECT_TRUE(placed.insert(id).second) << "order id " << id << " placed twice\n" << describe();
      EXPECT_FALSE(others.count(id)) << "order id " << id << " of another order taken\n" << describe();
    }
    EXPECT_EQ(session->console_text().find("error 103"), std::string::npos) << describe();
  }
  // Each armed strategy has exactly one working order at the broker, of the side it is at and
  // its size, under the id the engine holds.
  bool hedges_right() {
    const bool ok = eventually(
        [&] {
          for (const auto& [armed, action] : expected) {
            const std::string ref = "tarnwick:" + armed->key() + ":";
            std::vector<sim::OrderRecord> working;
            for (const auto& o : sim->orders())
              if (o.working() && o.spec.order_ref.rfind(ref, 0) == 0) working.push_back(o);
            if (working.size() != 1 || working[0].spec.action != action ||
                working[0].spec.total_quantity != armed->shares || working[0].contract.symbol != armed->symbol)
              return false;
            const bool held = session->with_state([&](const IBApp::StateView& engine_state) {
              const PositionState* state = engine_state.position_states().find(armed->key());
              return state && (action == "BUY" ? state->entry_order_id() : state->exit_order_id()) == working[0].order_id;
            });
            if (!held) return false;
          }
          return true;
        },
        std::chrono::seconds(8));
    if (!ok) ADD_FAILURE() << "hedges not as expected\n" << describe();
    return ok;
  }
  // Once the price streams are asked for again on the latest connection, as on the first one.
  bool streams_asked_again() {
    return eventually([&] {
      std::map<int, int> streams;  // by connection
      for (const auto& r : sim->requests_received())
        if (r.name == "reqMktData") ++streams[r.connection];
      const int latest = sim->connections_accepted();
      return latest > 1 && streams[latest] >= streams[1];
    });
  }
  // The highest id the program sent a request under (an order or a price stream).
  int highest_id_sent() const {
    int highest = 0;
    for (const auto& r : sim->requests_received()) {
      if (r.name == "placeOrder") highest = std::max(highest, r.int_field(1));
      if (r.name == "reqMktData") highest = std::max(highest, r.int_field(2));
    }
    return highest;
  }
  std::string describe() const {
    std::string out;
    for (const auto& o : sim->orders())
      out += std::to_string(o.order_id) + " " + o.contract.symbol + " " + o.spec.action + " " +
             std::to_string(static_cast<int>(o.spec.total_quantity)) + " " + o.status + " " + o.spec.order_ref + "\n";
    return out + (session ? session->console_text() : "");
  }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
  std::map<const Armed*, std::string> expected;  // the action of each strategy's working order
};

TEST_F(LiveOrderIdsTest, OneStrategyCyclesOnAfterTheIdsRollBack) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplA));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  ASSERT_NO_FATAL_FAILURE(restart_platform_rolling_ids_back());
  ASSERT_NO_FATAL_FAILURE(fill_stop_loss(kAaplA));  // the new entry: not the filled entry's id
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  expect_no_id_reused();
}

TEST_F(LiveOrderIdsTest, TwoStrategiesOnOneStockKeepTheirOwnOrders) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplA));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  ASSERT_NO_FATAL_FAILURE(restart_platform_rolling_ids_back());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplB));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplB));  // its stop-loss: not a change of the first one's
  EXPECT_EQ(sim->position("AAPL")->quantity, 300);
  expect_no_id_reused();
}

TEST_F(LiveOrderIdsTest, TwoStocksKeepTheirOwnOrders) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplA));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  ASSERT_NO_FATAL_FAILURE(restart_platform_rolling_ids_back());
  ASSERT_NO_FATAL_FAILURE(arm(kMsft));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kMsft));
  EXPECT_EQ(sim->position("MSFT")->quantity, 100);
  expect_no_id_reused();
}

TEST_F(LiveOrderIdsTest, TheUsersOwnApiOrderIsNeverTakenOver) {
  // The user's order sits a few ids above where the restarted platform counts from: the
  // program's price streams and orders would reach it.
  const int user_id = sim->add_user_order({.contract = sim::stock("AAPL"),
                                           .spec = {.action = "SELL", .total_quantity = 50, .order_type = "LMT",
                                                    .lmt_price = 160.0},
                                           .order_id = 103,
                                           .from_api = true});
  sim->restart_rolling_back_ids(99, std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return sim->listening(); }));
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplA));
  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  ASSERT_NO_FATAL_FAILURE(fill_stop_loss(kAaplA));
  expect_no_id_reused({user_id});
  const auto user = sim->order(user_id);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->working());
  EXPECT_EQ(user->spec.action, "SELL");
  EXPECT_EQ(user->spec.total_quantity, 50);
  EXPECT_EQ(user->spec.lmt_price, 160.0);
  EXPECT_EQ(user->spec.order_ref, "");
  const auto saved = session->with_state([&](const IBApp::StateView& engine_state) {
    return engine_state.persistence().get_strategies_by_perm_id();
  });
  EXPECT_FALSE(saved.contains(user->perm_id));  // never saved as the program's own
}

// An id the program could not know of was taken while it was away (an order entered and
// cancelled in the platform meanwhile): the broker refuses the stop-loss under it, and the
// program says so and places it again once under a new id.
TEST_F(LiveOrderIdsTest, AStopLossRefusedForATakenIdIsPlacedAgainOnce) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm(kAaplA));
  // A reconnection's own requests (the price streams again) take ids: found out once, so that
  // the id taken meanwhile is the one the stop-loss gets after the next one.
  const int before = highest_id_sent();
  ASSERT_NO_FATAL_FAILURE(restart_platform_rolling_ids_back());
  ASSERT_TRUE(streams_asked_again());
  const int taken = highest_id_sent() + (highest_id_sent() - before) + 1;

  const int port = sim->port();
  sim->stop();
  ASSERT_TRUE(eventually([&] { return !session->app->isConnected(); }));
  session->join_message_thread();
  sim->add_user_order({.contract = sim::stock("AAPL"),
                       .spec = {.action = "BUY", .total_quantity = 10, .order_type = "LMT", .lmt_price = 100.0},
                       .order_id = taken});
  sim->cancel_by_user(taken);
  sim->restart_rolling_back_ids(before - 5, std::chrono::milliseconds(0));
  sim->start(port);
  ASSERT_TRUE(eventually([&] {
    if (session->connect()) return true;
    session->join_message_thread();
    return false;
  }));
  ASSERT_TRUE(settled_after_connecting(3));
  ASSERT_TRUE(streams_asked_again());
  ASSERT_EQ(highest_id_sent() + 1, taken);

  ASSERT_NO_FATAL_FAILURE(fill_entry(kAaplA));
  const std::string refused = "Stop-loss order " + std::to_string(taken) +
                              " (SELL 100 AAPL) refused by IB: duplicate order id (error 103) - placing it again "
                              "under a new id";
  EXPECT_NE(session->console_text().find("⚠️ " + kAaplA.key() + ": " + refused), std::string::npos) << describe();
  const auto log = session->with_state([&](const IBApp::StateView& engine_state) {
    return engine_state.order_logs().at(kAaplA.key());
  });
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.find("⚠️ " + refused) != std::string::npos;
  }));
  std::vector<int> stop_losses;
  for (const auto& r : sim->requests_received())
    if (r.name == "placeOrder" && r.field(16) == "SELL") stop_losses.push_back(r.int_field(1));
  EXPECT_EQ(stop_losses, (std::vector<int>{taken, taken + 1}));  // placed again once, nothing more
  // The refused order works nowhere in the ledger; the one placed again is the strategy's stop-loss.
  const auto state = session->app->position_state(kAaplA.key());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ledger.may_be_working_ids(), std::vector<OrderId>{taken + 1});
  EXPECT_DOUBLE_EQ(state->ledger.shares(), 100.0);
}

}  // namespace
}  // namespace tarnwick::engine::test
