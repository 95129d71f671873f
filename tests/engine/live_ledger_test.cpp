// The strategy's ledger against the broker's own ways of telling an order's fate, over loopback
// against the simulated paper broker: a stop-loss that fills between a restart's link of it and
// the catch-up, a pause answered ApiCancelled, and a stop-loss refused before any report of it. The account holds 100 AAPL of its own; the hedge is
// 2 contracts, 200 shares. Restarts run with the strategy file as the program writes it and
// with only the permanent ids and the settings. After each: one working hedge order for the
// shares the fills say, or the strategy held with a line that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "live_session.h"
#include "strategy_file_forms.h"

namespace tarnwick::engine::test::ledger {

using sim::SimBroker;

const StrategyConfig kConfig = make_strategy_config("2", "150", "150.5", "145.5", "145.25");
constexpr double kStart = 149, kCross = 150.2, kBack = 145.4;  // entry triggers at 150, stop at 145.5
const std::string kKey = "AAPL_C_150.00_20250117";
constexpr double kOwnShares = 100;

enum class FileForm { kToday, kPermIdsAndSettings };

class LiveLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    sim->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
    sim->add_position({.contract = sim::stock("AAPL"), .quantity = kOwnShares, .avg_cost = 120.0});
    sim->set_price("AAPL", kStart);
    sim->start();
  }
  void TearDown() override { session.reset(); }

  std::string file() const { return dir.file("strategy_state.json"); }
  void open_session() {
    session = std::make_unique<LiveSession>(*sim, file(), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
  }
  void start_program() {
    open_session();
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(1));
  }
  // The program stops; the file is left in `form` for the next start.
  void stop_program(FileForm form) {
    session.reset();
    if (form == FileForm::kPermIdsAndSettings) keep_perm_ids_and_settings(file());
  }
  void arm() {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
              PlacementOutcome::kPlaced);
    ASSERT_TRUE(hedge_in_place("BUY", 200));
  }

  std::vector<sim::OrderRecord> working_hedges() const {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if (o.working() && o.spec.order_ref.rfind("tarnwick:", 0) == 0) out.push_back(o);
    return out;
  }
  double stock() const {
    const auto p = sim->position("AAPL");
    return p ? p->quantity : 0.0;
  }
  // Exactly one working hedge order, `action` for `shares`, the strategy's current one.
  bool hedge_in_place(const std::string& action, double shares) {
    const bool ok = eventually(
        [&] {
          const auto working = working_hedges();
          if (working.size() != 1 || working[0].spec.action != action || working[0].spec.total_quantity != shares)
            return false;
          const auto state = session->app->position_state(kKey);
          return state && !state->paused &&
                 (action == "BUY" ? state->entry_order_id() : state->exit_order_id()) == working[0].order_id;
        },
        std::chrono::seconds(8));
    if (!ok) ADD_FAILURE() << "no single working " << action << " " << shares << " order\n" << describe();
    return ok;
  }
  bool console_has(const std::string& part) const { return session->console_text().find(part) != std::string::npos; }
  std::string describe() const {
    std::string out = "stock " + std::to_string(stock()) + "\n";
    for (const auto& o : sim->orders())
      out += std::to_string(o.order_id) + " " + o.spec.action + " " + std::to_string(o.spec.total_quantity) + " " +
             o.status + " filled " + std::to_string(o.filled) + " " + o.spec.order_ref + "\n";
    if (session) {
      const std::string text = session->console_text();
      out += text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
    return out;
  }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
};

class LiveLedgerFileTest : public LiveLedgerTest, public ::testing::WithParamInterface<FileForm> {};

// The stop-loss fills after the restarted program has linked it from the file and before the
// executions list comes (its time limit passes first): its fill is counted once, the next entry
// is for the strategy's 200, and so is the stop-loss after it. Once with the fill's reports heard
// before the strategy is settled from the lists, and once with the settling between the fill's
// execution and its order's report (the window busy until the execution is heard, the broker's
// frames slowed so that the order's report comes later).
TEST_P(LiveLedgerFileTest, AStopLossFilledBetweenTheRestartsLinkAndItsCatchUpIsCountedOnce) {
  for (const bool settled_between : {false, true}) {
    SCOPED_TRACE(settled_between ? "settled between the execution and the order's report" : "reports heard first");
    session.reset();
    std::filesystem::remove(file());
    SetUp();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(hedge_in_place("SELL", 200));
    const int stop_loss = working_hedges().at(0).order_id;
    const long long perm_id = sim->order(stop_loss)->perm_id;
    ASSERT_TRUE(eventually([&] {  // the stop-loss's record saved, for the restart to link it from
      return session->with_state([&](const IBApp::StateView& engine_state) {
        const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
        return saved && saved->exit && saved->exit->perm_id == perm_id;
      });
    })) << describe();
    stop_program(GetParam());

    sim->hold_requests("reqExecutions");
    const std::size_t mark = sim->request_count();
    open_session();
    ASSERT_TRUE(session->connect());
    struct Unblock {
      testing::RecordingWindow& window;
      ~Unblock() { window.unblock_gui_thread(); }
    } unblock{session->window};  // (on a failure too: the session closes on the GUI thread)
    if (settled_between) session->window.block_gui_thread();
    ASSERT_TRUE(sim->wait_for_request("reqExecutions", std::chrono::seconds(5), mark)) << describe();
    ASSERT_TRUE(eventually([&] {
      const auto state = session->app->position_state(kKey);
      return state && state->exit_order_id() == stop_loss;
    })) << describe();
    if (settled_between) sim->set_faults({.split_chunk = 64, .split_delay = std::chrono::milliseconds(20)});
    sim->set_price("AAPL", kBack);  // the stop-loss fills; the executions list is still to come
    ASSERT_TRUE(eventually([&] { return sim->order(stop_loss)->status == "Filled"; }));
    if (settled_between) {
      ASSERT_TRUE(eventually([&] {
        const auto state = session->app->position_state(kKey);
        return state && state->ledger.average_price(stop_loss).has_value();
      })) << describe();
      session->window.unblock_gui_thread();
      ASSERT_TRUE(session->window.wait_idle());
      sim->set_faults({});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its reports on their way
    sim->release_requests();
    ASSERT_TRUE(session->wait_ready(1));
    EXPECT_TRUE(hedge_in_place("BUY", 200));
    EXPECT_EQ(stock(), kOwnShares);
    sim->set_price("AAPL", kCross);
    EXPECT_TRUE(hedge_in_place("SELL", 200));
    EXPECT_EQ(stock(), kOwnShares + 200);
    EXPECT_FALSE(console_has("SHARES LEFT")) << describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Live, LiveLedgerFileTest,
                         ::testing::Values(FileForm::kToday, FileForm::kPermIdsAndSettings),
                         [](const auto& info) {
                           return std::string(info.param == FileForm::kToday ? "TodaysFile" : "PermIdsAndSettings");
                         });

// A pause whose cancellation the broker answers ApiCancelled: the order is over, and Resume
// places the cycle's order again (never "still works at IB").
TEST_F(LiveLedgerTest, APauseAnsweredApiCancelledLetsResumePlaceAgain) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_faults({.api_cancelled = true});
  for (const bool hedged : {false, true}) {
    SCOPED_TRACE(hedged ? "stop-loss" : "entry");
    if (hedged) {
      sim->set_price("AAPL", kCross);
      ASSERT_TRUE(hedge_in_place("SELL", 200));
    }
    const int id = working_hedges().at(0).order_id;
    session->on_gui([&] { session->app->pause_position(0); return true; });
    ASSERT_TRUE(eventually([&] { return sim->order(id)->status == "ApiCancelled"; })) << describe();
    ASSERT_TRUE(eventually([&] {  // its report heard: the order is over for the strategy
      const auto state = session->app->position_state(kKey);
      const LedgerOrder* order = state ? state->ledger.order(id) : nullptr;
      return !order || !may_be_working(order->state);
    })) << describe();
    session->on_gui([&] { return session->app->resume_position(0); });
    EXPECT_TRUE(hedge_in_place(hedged ? "SELL" : "BUY", 200));
    EXPECT_FALSE(console_has("RESUME WAITS")) << describe();
  }
}

// The broker refuses the stop-loss before it has reported it at all: a lone Inactive status, or
// error 110 alone. The strategy is held with the order and the bare shares named, nothing retried
// on its own; Resume places the stop-loss.
TEST_F(LiveLedgerTest, AStopLossRefusedBeforeAnyReportOfItHoldsTheStrategyWithItsReason) {
  for (const sim::Refusal how : {sim::Refusal::kInactive, sim::Refusal::kError110}) {
    SCOPED_TRACE(how == sim::Refusal::kInactive ? "Inactive" : "error 110");
    session.reset();
    std::filesystem::remove(file());
    SetUp();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->refuse_orders(how, ":exit:");
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(eventually([&] { return stock() == kOwnShares + 200; }));
    const std::string held = "✋ STRATEGY HELD: " + kKey + " - stop-loss order ";
    EXPECT_TRUE(eventually([&] { return console_has(held); })) << describe();
    EXPECT_TRUE(console_has("200 AAPL shares without a stop-loss")) << describe();
    EXPECT_EQ(session->app->get_position_status(kKey).emoji, "🔴");
    EXPECT_NE(session->app->get_position_status(kKey).description, "No active orders - unhedged");
    const std::size_t requests = sim->request_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sim->wait_for_request("placeOrder", std::chrono::milliseconds(0), requests));  // no storm
    EXPECT_TRUE(working_hedges().empty());
    session->on_gui([&] { return session->app->resume_position(0); });
    EXPECT_TRUE(hedge_in_place("SELL", 200));
  }
}

}  // namespace tarnwick::engine::test::ledger
