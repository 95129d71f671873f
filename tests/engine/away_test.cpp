// What happened while the engine was away: after a reconnection and at a restart, the day's
// executions and completed orders beside the open orders tell what became of each strategy's
// orders, and the strategy carries on from there. Also the order reference that makes an
// order recognisable without its permanent id, a send that fails, and the time limit for end
// markers that never come.
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/order_ref.h"
#include "engine_fixture.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr OrderId kEntry = 502;  // 501 goes to the panel's price stream
constexpr OrderId kExit = 503;
constexpr long long kEntryPerm = 9001;
constexpr long long kExitPerm = 9002;
const std::string kKey = "AAPL_C_150.00_20250117";

TEST(OrderRefTest, NamesTheStrategyAndTheLegAndReadsBack) {
  EXPECT_EQ(make_order_ref(kKey, OrderLeg::kExit, 503), "tarnwick:AAPL_C_150.00_20250117:exit:503");
  EXPECT_EQ(parse_order_ref("tarnwick:AAPL_C_150.00_20250117:exit:503"),
            (OrderRef{kKey, OrderLeg::kExit, 503}));
  EXPECT_EQ(parse_order_ref("tarnwick:A:B_C_1.00_2025:entry:7"), (OrderRef{"A:B_C_1.00_2025", OrderLeg::kEntry, 7}));
  for (const char* foreign : {"", "MV", "HX-20250102-0001", "tarnwick:", "tarnwick:K:entry:", "tarnwick:K:other:5",
                              "tarnwick:K:entry:5x", "tarnwick::entry:5"})
    EXPECT_EQ(parse_order_ref(foreign), std::nullopt) << foreign;
}

class AwayTest : public EngineTest {
 protected:
  void SetUp() override { open(); }

  void open() {
    filled_.clear();  // a first run: the account holds none of the strategy's shares
    window->act_as_gui_thread();
    start_session({option_contract("AAPL", "C", 150, "20250117")}, 500);
    finish_open_orders();
  }
  StrategyConfig config() const { return make_strategy_config("2", "150", "150.5", "145.5", "145.25"); }

  const RecordingBroker::Placed& placed(OrderId id) const {
    for (const auto& p : broker->orders)
      if (p.id == id) return p;
    throw std::runtime_error("order " + std::to_string(id) + " was not placed");
  }
  // The broker reports an order the engine placed, with its permanent id.
  void report(OrderId id, long long perm_id, const std::string& status = "Submitted") {
    const auto& p = placed(id);
    app->openOrder(id, p.contract, reported_order(p.order, perm_id), order_state(status));
    app->orderStatus(id, status, 0, p.order.totalQuantity, 0, perm_id, 0, 0, 0, "", 0);
  }
  void fill(OrderId id, double price) {
    filled_[id] = 200;
    app->orderStatus(id, "Filled", 200, 0, price, 0, 0, price, 0, "", 0);
  }
  // The account's stock as the fills so far make it, in a connection's position list.
  void list_stock() {
    double stock = 0;
    for (const auto& [id, shares] : filled_) stock += (placed(id).order.action == "BUY" ? 1 : -1) * shares;
    if (stock != 0) app->position("DU123456", stock_contract("AAPL"), stock, 150.0);
  }
  std::map<OrderId, double> filled_;

  void arm_and_report() {
    ASSERT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);
    report(kEntry, kEntryPerm);
  }
  void hedge() {
    arm_and_report();
    fill(kEntry, 150.4);
    report(kExit, kExitPerm);
  }

  // What the broker's lists hold of an order placed by the engine.
  void executed(OrderId id, long long perm_id, double price) {
    broker::Execution x;
    x.execId = "0001." + std::to_string(perm_id);
    x.orderId = id;
    x.permId = perm_id;
    x.orderRef = placed(id).order.orderRef;
    x.shares = x.cumQty = placed(id).order.totalQuantity;
    filled_[id] = x.shares;
    x.price = x.avgPrice = price;
    broker->executions.push_back({stock_contract("AAPL"), x});
  }
  void completed(OrderId id, long long perm_id, const std::string& status) {
    broker::Order o = reported_order(placed(id).order, perm_id);
    broker->completed.push_back({stock_contract("AAPL"), o, status});
  }

  // The connection drops and comes back; `open_orders` reports what the broker still works.
  void reconnect(long next_id, const std::function<void()>& open_orders = [] {}) {
    broker->connected = false;
    app->connectionClosed();
    broker->connected = true;
    app->managedAccounts("DU123456");
    app->nextValidId(next_id);
    list_stock();
    app->positionEnd();
    open_orders();
    clear_console();
    finish_open_orders();
  }
  // The program restarts on the same strategy file.
  void restart(long next_id, const std::function<void()>& open_orders = [] {}, bool lists_end = true) {
    restart_to_open_orders(next_id, open_orders, lists_end);
    clear_console();
    finish_open_orders();
  }
  // A restart up to the broker's open orders, before their end.
  void restart_to_open_orders(long next_id, const std::function<void()>& open_orders = [] {},
                              bool lists_end = true) {
    auto executions = broker->executions;
    auto completed_orders = broker->completed;
    auto orders = broker->orders;
    make_engine();
    broker->answer_lists = lists_end;
    broker->executions = executions;
    broker->completed = completed_orders;
    broker->orders = orders;
    window->act_as_gui_thread();
    app->managedAccounts("DU123456");
    app->nextValidId(next_id);
    app->position("DU123456", option_contract("AAPL", "C", 150, "20250117"), 2.0, 250.0);
    list_stock();
    app->positionEnd();
    open_orders();
  }
  // An order of an earlier run, listed open again.
  void listed(OrderId id, long long perm_id, const std::string& status = "Submitted") {
    app->openOrder(id, placed(id).contract, reported_order(placed(id).order, perm_id), order_state(status));
  }

  std::vector<std::string> placed_since(std::size_t n) const {
    std::vector<std::string> out;
    for (std::size_t i = n; i < broker->orders.size(); ++i) {
      const auto& o = broker->orders[i];
      out.push_back(std::to_string(o.id) + " " + o.order.action + " " + text::float_text(o.order.auxPrice));
    }
    return out;
  }
  std::optional<store::SavedStrategy> saved() const {
    const auto engine_state = app->read_state();
    return engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
  }
};

TEST_F(AwayTest, EveryOrderCarriesItsStrategysReference) {
  hedge();
  EXPECT_EQ(placed(kEntry).order.orderRef, "tarnwick:AAPL_C_150.00_20250117:entry:502");
  EXPECT_EQ(placed(kExit).order.orderRef, "tarnwick:AAPL_C_150.00_20250117:exit:503");
}

// A drop while the entry works: what the broker's lists say of it decides what follows.
struct EntryFateCase {
  const char* name;
  bool executed, completed_filled, completed_cancelled;
  std::vector<std::string> placed;  // after the reconnection
  const char* console;              // a line that says what was found
};

TEST_F(AwayTest, EntryWhoseReportWasMissedIsActedOnAfterReconnecting) {
  const EntryFateCase cases[] = {
      {"filled, executions only", true, false, false, {"601 SELL 145.5"},
       "🔁 FILL FOUND AFTER RECONNECTING: AAPL_C_150.00_20250117 entry order 502 filled @ $150.40 while the program was away"},
      {"filled, both lists", true, true, false, {"601 SELL 145.5"}, "📊 ENTRY FILLED for AAPL_C_150.00_20250117: "
                                                                     "entry_action=BUY, option_type=C, fill_price=$150.40"},
      {"cancelled at the broker", false, false, true, {}, "🚫 ORDER CANCELLED AT IB WHILE AWAY: AAPL_C_150.00_20250117 entry order 502"},
      {"never received", false, false, false, {"601 BUY 150.0"},
       "🔁 ORDER NOT AT IB AFTER RECONNECTING: AAPL_C_150.00_20250117 entry order 502 is neither working, filled nor "
       "cancelled - placing it again once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_first_run_engine();
    open();
    ASSERT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);
    if (c.executed || c.completed_filled || c.completed_cancelled) report(kEntry, kEntryPerm);
    if (c.executed) executed(kEntry, kEntryPerm, 150.4);
    if (c.completed_filled) completed(kEntry, kEntryPerm, "Filled");
    if (c.completed_cancelled) completed(kEntry, kEntryPerm, "Cancelled");
    const std::size_t before = broker->orders.size();
    reconnect(600);
    EXPECT_EQ(placed_since(before), c.placed);
    EXPECT_TRUE(console_has(c.console));
    const PositionState state = state_of(kKey);
    if (c.completed_cancelled) {
      EXPECT_EQ(state.entry_order_id(), std::nullopt);
      EXPECT_EQ(order_log(kKey).end()[-3], "Entry order cancelled in TWS");
      EXPECT_THAT(window->calls_starting("update_position_controls_for_manual_cancellation"),
                  ElementsAre("update_position_controls_for_manual_cancellation(0)"));
    } else if (c.placed[0].find("SELL") != std::string::npos) {
      EXPECT_EQ(state.exit_order_id(), 601);
      EXPECT_EQ(state.current_position, "BUY");
      EXPECT_EQ(state.entry_price, 150.4);
    } else {
      EXPECT_EQ(state.entry_order_id(), 601);
      EXPECT_TRUE(console_has_in_order({"🔁 ORDER NOT AT IB AFTER RECONNECTING: AAPL_C_150.00_20250117 entry order 502 "
                                        "is neither working, filled nor cancelled - placing it again once",
                                        "Placing CALL entry STP LMT order: 601 for AAPL @ trigger $150.00, limit $150.50"}));
      EXPECT_EQ(order_log(kKey).end()[-3], "Order 502 never reached IB - placing it again with a new order id");
    }
    // A second reconnection finds the new order working: nothing more is placed.
    const std::size_t settled = broker->orders.size();
    reconnect(700, [&] {
      if (settled > before) listed(broker->orders.back().id, 9100);
    });
    EXPECT_EQ(broker->orders.size(), settled);
  }
}

// An order the broker had reported working and whose lists no longer show it after a
// reconnection (the platform restarted, a new trading day) did reach IB: it is placed again,
// and the lines say that IB dropped it, never that it was not sent.
TEST_F(AwayTest, AnOrderTheBrokerDroppedAfterReportingItIsNotCalledUnsent) {
  arm_and_report();  // 502 reported working
  const std::size_t before = broker->orders.size();
  reconnect(600);
  EXPECT_EQ(placed_since(before), (std::vector<std::string>{"601 BUY 150.0"}));
  EXPECT_TRUE(console_has_in_order(
      {"🔁 ORDER NOT AT IB AFTER RECONNECTING: AAPL_C_150.00_20250117 entry order 502 is neither working, filled nor "
       "cancelled - placing it again once",
       "⛔ Entry order 502 for AAPL NO LONGER AT IB: IB had reported it working, but its lists after reconnecting no "
       "longer show it (dropped by IB, as at a restart of the platform or a new trading day)"}));
  EXPECT_THAT(console->str(), ::testing::Not(HasSubstr("NOT SENT")));
  EXPECT_EQ(order_log(kKey).end()[-3], "Order 502 is no longer at IB - placing it again with a new order id");
}

TEST_F(AwayTest, OrderPlacedAgainTakesANewIdEvenWhenTheBrokerHandsOutTheOldOne) {
  ASSERT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);  // 502, never received
  reconnect(502);  // the broker gives out 502 again
  ASSERT_EQ(broker->orders.size(), 2u);
  EXPECT_GT(broker->orders[1].id, kEntry);  // a new id, never the lost order's
  EXPECT_TRUE(console_has("⛔ Entry order 502 for AAPL NOT SENT: IB never received it (the connection closed as it went out)"));
  EXPECT_EQ(state_of(kKey).entry_order_id(), broker->orders[1].id);
}

TEST_F(AwayTest, StopLossFilledWhileAwayStartsTheNextCycle) {
  hedge();
  executed(kExit, kExitPerm, 145.3);
  completed(kExit, kExitPerm, "Filled");
  reconnect(600, [&] { listed(kEntry, kEntryPerm, "Filled"); });
  EXPECT_EQ(placed_since(2), (std::vector<std::string>{"601 BUY 150.0"}));
  EXPECT_TRUE(console_has_in_order({"🔁 FILL FOUND AFTER RECONNECTING: AAPL_C_150.00_20250117 stop-loss order 503 "
                                    "filled @ $145.30 while the program was away",
                                    "🔄 EXIT FILLED for AAPL_C_150.00_20250117: Restarting cycle for C option"}));
  EXPECT_EQ(state_of(kKey).entry_order_id(), 601);
  EXPECT_EQ(state_of(kKey).exit_order_id(), std::nullopt);
}

TEST_F(AwayTest, IdleReconnectionsAfterFullCyclesKeepTheNextEntryProtected) {
  hedge();
  fill(kExit, 145.3);  // a full cycle: the new entry 504 works
  report(504, 9003);
  for (long next_id : {600, 700}) {  // after one and after two reconnections
    reconnect(next_id, [&] {
      listed(kEntry, kEntryPerm, "Filled");  // an old filled order the broker still lists
      listed(504, 9003);
    });
    EXPECT_EQ(state_of(kKey).entry_order_id(), 504);
    EXPECT_EQ(state_of(kKey).exit_order_id(), std::nullopt);  // the filled stop-loss is not taken up
  }
  const std::size_t before = broker->orders.size();
  fill(504, 150.6);
  EXPECT_EQ(placed_since(before), (std::vector<std::string>{"702 SELL 145.5"}));
}

TEST_F(AwayTest, FailedSendIsNotSentWithResumeAndPlacedOnceReconnected) {
  arm_and_report();
  broker->fail_write = true;  // the stop-loss goes into a connection that is closing
  fill(kEntry, 150.4);
  EXPECT_EQ(order_log(kKey).back(),
            "CALL EXIT ORDER NOT SENT: the connection to IB failed while the order was being sent - use Resume to place it again");
  EXPECT_TRUE(console_has("⛔ CALL exit order for AAPL NOT SENT: the connection to IB failed while the order was being sent"));
  EXPECT_EQ(state_of(kKey).exit_order_id(), std::nullopt);
  EXPECT_EQ(broker->orders.size(), 1u);
  executed(kEntry, kEntryPerm, 150.4);
  reconnect(600);
  EXPECT_EQ(placed_since(1), (std::vector<std::string>{"601 SELL 145.5"}));
  EXPECT_TRUE(console_has("🔁 PLACING AFTER RECONNECTING: AAPL_C_150.00_20250117 stop-loss order that could not be "
                          "sent while IB was not connected"));
  EXPECT_EQ(state_of(kKey).exit_order_id(), 601);
}

TEST_F(AwayTest, NotSentLinesNameTheRealReason) {
  arm_and_report();
  app->managedAccounts("U777");  // a live account: disconnect, nothing is ever sent again
  broker->connected = true;
  fill(kEntry, 150.4);
  EXPECT_EQ(order_log(kKey).back(), "CALL EXIT ORDER NOT SENT: a live trading account was reported - nothing is "
                                    "sent to IB - use Resume to place it again");
  EXPECT_EQ(broker->orders.size(), 1u);
}

TEST_F(AwayTest, FillWhileNotRunningIsContinuedAtRestart) {
  arm_and_report();
  executed(kEntry, kEntryPerm, 150.4);
  completed(kEntry, kEntryPerm, "Filled");
  restart(600);
  EXPECT_TRUE(console_has("Order for AAPL C $150.0 20250117 (entry) filled while the program was not running - "
                          "PermId 9001 kept, the strategy carries on from its fill"));
  EXPECT_FALSE(console_has("Order for AAPL C $150.0 20250117 (entry) no longer exists - cleaning up"));
  EXPECT_EQ(placed_since(1), (std::vector<std::string>{"602 SELL 145.5"}));
  EXPECT_EQ(state_of(kKey).exit_order_id(), 602);
  EXPECT_EQ(state_of(kKey).current_position, "BUY");
}

// Cancel Orders at close stopped a strategy whose stop-loss had filled and whose next entry it
// cancelled, all while the program ran, and at the restart it stays paused. The lines say so.
TEST_F(AwayTest, LinesAboutAPausedStrategysOrdersSayWhatTheProgramDid) {
  hedge();
  executed(kEntry, kEntryPerm, 150.4);
  completed(kEntry, kEntryPerm, "Filled");
  fill(kExit, 145.3);
  executed(kExit, kExitPerm, 145.3);
  completed(kExit, kExitPerm, "Filled");
  constexpr OrderId kNextEntry = 504;
  ASSERT_EQ(placed_since(2), (std::vector<std::string>{"504 BUY 150.0"}));
  report(kNextEntry, 9003);
  app->cancel_all_orders();  // the close dialog's Cancel Orders
  app->orderStatus(kNextEntry, "Cancelled", 0, 200, 0, 9003, 0, 0, 0, "", 0);
  completed(kNextEntry, 9003, "Cancelled");
  const std::size_t placed_before = broker->orders.size();
  restart(600);
  EXPECT_TRUE(console_has("Order for AAPL C $150.0 20250117 (entry) was cancelled by Tarnwick - PermId 9003 kept, "
                          "the strategy stays paused - Resume to restart"));
  EXPECT_TRUE(console_has("Order for AAPL C $150.0 20250117 (exit) filled - PermId 9002 kept, the strategy stays "
                          "paused - Resume to restart"));
  EXPECT_FALSE(console_has("while the program was not running"));
  EXPECT_FALSE(console_has("carries on"));
  EXPECT_EQ(broker->orders.size(), placed_before);
  EXPECT_TRUE(state_of(kKey).paused);
}

// The strategy file was lost (or unreadable) after the earlier run's entry filled: the day's
// lists still name the entry by its reference, so a Start protects the shares the account still
// holds of it instead of buying a second lot beside them.
TEST_F(AwayTest, StartAfterTheStrategyFileWasLostProtectsTheEarlierRunsFilledEntry) {
  struct Case {
    const char* name;
    bool cycle_done;      // the earlier run's stop-loss filled as well
    double account;       // AAPL shares the account holds at the restart (100 its own)
    std::vector<std::string> placed;
    const char* line;     // expected on the console, if any
  };
  const Case cases[] = {
      {"entry's shares held", false, 300, {"602 SELL 145.5"},
       "🛡️ EARLIER RUN'S SHARES HELD: AAPL_C_150.00_20250117 - entry order 502 of an earlier run filled 200 "
       "shares today and no stop-loss followed; the account holds 300.0 - placing their stop-loss instead of a "
       "new entry"},
      {"entry's shares gone", false, 100, {"602 BUY 150.0"},
       "⚠️  AAPL_C_150.00_20250117: entry order 502 of an earlier run filled 200 shares today, and the account "
       "no longer holds them - starting with a new entry"},
      {"whole cycle done", true, 100, {"602 BUY 150.0"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_engine();
    broker->executions.clear();
    broker->completed.clear();
    std::filesystem::remove(dir.file("strategy_state.json"));
    open();
    if (c.cycle_done) hedge();
    else arm_and_report();  // the entry fills while the program is down
    executed(kEntry, kEntryPerm, 150.4);
    completed(kEntry, kEntryPerm, "Filled");
    if (c.cycle_done) {
      executed(kExit, kExitPerm, 145.3);
      completed(kExit, kExitPerm, "Filled");
    }
    std::filesystem::remove(dir.file("strategy_state.json"));
    const std::size_t before = broker->orders.size();
    restart(600);
    ASSERT_FALSE(has_state(kKey));
    app->updatePortfolio(stock_contract("AAPL"), c.account, 150, c.account * 150, 120, 0, 0, "DU123456");
    window->drain();
    clear_console();
    ASSERT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);
    EXPECT_EQ(placed_since(before), c.placed);
    if (c.line) {
      EXPECT_TRUE(console_has(c.line)) << console->str();
    }
    if (!c.cycle_done && c.account == 300) {
      EXPECT_EQ(state_of(kKey).current_position, "BUY");
      EXPECT_EQ(state_of(kKey).shares_before_entry, 100.0);
      EXPECT_EQ(placed(602).order.totalQuantity, 200);
    }
  }
}

// At a restart the lists can be complete before the first panels are built, and the strategy
// is settled only then; a fill heard live in between has moved the strategy on, and the older
// lists must not take it back to the order that filled.
TEST_F(AwayTest, AFillHeardBeforeTheRestartsSettlingIsNotUndoneByTheOlderLists) {
  hedge();
  restart_to_open_orders(600, [&] { listed(kExit, kExitPerm); });
  app->openOrderEnd();  // the lists are complete; the settling waits for the first panels
  // The panels are built; the stop-loss fills before the settling's turn comes.
  while (!app->owner_index(kKey) && window->drain(1) == 1) {
  }
  ASSERT_TRUE(app->owner_index(kKey));
  ASSERT_EQ(console->str().find("🔎 AFTER CONNECTING"), std::string::npos);  // not settled yet
  fill(kExit, 145.3);
  ASSERT_EQ(placed_since(2), (std::vector<std::string>{"602 BUY 150.0"})) << console->str();
  window->drain();
  EXPECT_TRUE(console_has("🔎 AAPL_C_150.00_20250117 moved on after the lists were read (its orders changed since) "
                          "- carried on from what was heard meanwhile"));
  EXPECT_EQ(state_of(kKey).entry_order_id(), 602);
  EXPECT_EQ(state_of(kKey).exit_order_id(), std::nullopt);
  report(602, 9003);
  fill(602, 150.4);  // the new entry's fill gets its stop-loss
  EXPECT_EQ(placed_since(2), (std::vector<std::string>{"602 BUY 150.0", "603 SELL 145.5"}));
}

TEST_F(AwayTest, RestartAdoptsAStopLossWhosePermanentIdWasNeverSaved) {
  arm_and_report();
  fill(kEntry, 150.4);  // the stop-loss 503 is sent; the program dies before the broker's report
  executed(kEntry, kEntryPerm, 150.4);
  restart(600, [&] { listed(kExit, kExitPerm); });
  EXPECT_TRUE(console_has("🔗 ADOPTED: Position AAPL_C_150.00_20250117 exit_order_id = 503 (order reference "
                          "tarnwick:AAPL_C_150.00_20250117:exit:503, PermId 9002 saved)"));
  EXPECT_EQ(placed_since(2), std::vector<std::string>{});  // no second stop-loss
  EXPECT_EQ(state_of(kKey).exit_order_id(), kExit);
  ASSERT_TRUE(saved() && saved()->exit);
  EXPECT_EQ(saved()->exit->perm_id, kExitPerm);
  EXPECT_EQ(app->get_position_status(kKey), (PositionStatus{"🟡", "Position hedged - stop-loss active"}));
}

TEST_F(AwayTest, RestartAfterTheStopLossFilledPlacesTheNextEntryOnce) {
  hedge();
  fill(kExit, 145.3);  // the program dies before the new entry 504 was sent...
  broker->orders.pop_back();
  executed(kEntry, kEntryPerm, 150.4);
  executed(kExit, kExitPerm, 145.3);
  completed(kEntry, kEntryPerm, "Filled");
  completed(kExit, kExitPerm, "Filled");
  restart(600);
  EXPECT_EQ(placed_since(2), (std::vector<std::string>{"602 BUY 150.0"}));
}

// The broker forgot the day: a flat strategy's saved entry is in none of its lists. The strategy
// is kept and its entry placed again, once, under a new id; the file then names the new order.
TEST_F(AwayTest, SavedEntryNothingExplainsIsPlacedAgainOnceAtARestart) {
  arm_and_report();
  restart(600);
  EXPECT_TRUE(console_has_in_order(
      {"Order for AAPL C $150.0 20250117 (entry) is not at IB - PermId 9001 kept, its strategy is decided from its "
       "own fills and the account's stock",
       "🔁 ENTRY NOT AT IB AFTER RESTART: AAPL_C_150.00_20250117 saved entry order is neither working, filled nor "
       "cancelled in the broker's lists and the account holds 0.0 AAPL shares - placing it again once"}));
  EXPECT_FALSE(console_has("no longer exists - cleaning up"));
  EXPECT_EQ(placed_since(1), (std::vector<std::string>{"602 BUY 150.0"}));
  EXPECT_EQ(state_of(kKey).entry_order_id(), 602);
  EXPECT_THAT(order_log(kKey), ::testing::Contains("Saved entry order is no longer at IB and the strategy holds no "
                                                   "shares - placing it again with a new order id"));
  // Start over it before the broker has reported the new entry: refused, never a second entry.
  EXPECT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kRefused);
  EXPECT_EQ(placed_since(1).size(), 1u);
  report(602, 9003);
  ASSERT_TRUE(saved() && saved()->entry);
  EXPECT_EQ(saved()->entry->perm_id, 9003);
  // A second restart finds the new entry working: linked, nothing more placed.
  restart(700, [&] { listed(602, 9003); });
  EXPECT_EQ(placed_since(2), std::vector<std::string>{});
  EXPECT_EQ(state_of(kKey).entry_order_id(), 602);
}

TEST_F(AwayTest, RestartWhoseListsNeverEndKeepsTheSavedOrderAndPlacesNothing) {
  arm_and_report();
  away_limit = std::chrono::milliseconds(100);
  restart(600, [] {}, false);
  const std::string unknown =
      "✋ STRATEGY HELD: AAPL_C_150.00_20250117 - its saved orders are not open and the broker's lists are "
      "incomplete: their fate is unknown - use Resume";
  for (int i = 0; i < 500 && !console_has(unknown); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    window->drain();
  }
  EXPECT_TRUE(console_has_in_order({"Order for AAPL C $150.0 20250117 (entry) is not open and the broker's lists of "
                                    "executions and completed orders are incomplete - PermId 9001 kept, its fate is "
                                    "unknown",
                                    unknown}));
  ASSERT_TRUE(saved() && saved()->entry);
  EXPECT_EQ(broker->orders.size(), 1u);
  // Held: Resume offered, and no line says that orders were cancelled.
  EXPECT_THAT(window->calls_starting("update_position_controls"), ElementsAre("update_position_controls(0): paused=True"));
  EXPECT_EQ(app->get_position_status(kKey), (PositionStatus{"🔴", "Held - nothing placed, see the order log"}));
}

TEST_F(AwayTest, ListsWithoutEndWaitForTheLimitThenPlaceNothingUnsure) {
  away_limit = std::chrono::milliseconds(200);
  make_engine();
  open();
  arm_and_report();
  // Only the open orders end; the executions and completed orders never do.
  broker->answer_lists = false;
  broker->connected = false;
  app->connectionClosed();
  broker->connected = true;
  app->managedAccounts("DU123456");
  app->nextValidId(600);
  app->positionEnd();
  app->openOrderEnd();
  EXPECT_FALSE(console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session"));  // still waiting
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && !console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session");
  }());
  EXPECT_TRUE(console_has("⚠️ AWAY REPORT INCOMPLETE: no end of the executions, completed orders list within 200 ms - "
                          "going on without it; an order whose fate is unknown is left for Resume"));
  EXPECT_TRUE(console_has("✋ STRATEGY HELD: AAPL_C_150.00_20250117 - entry order 502 is not open and the broker's "
                          "lists are incomplete: its fate is unknown - use Resume"));
  EXPECT_EQ(broker->orders.size(), 1u);
}

TEST_F(AwayTest, FillsConsoleLinesAreWrittenAfterTheNextOrderWentOut) {
  arm_and_report();
  std::vector<std::string> console_at_send;
  broker->on_place = [&] { console_at_send = console_lines(); };
  clear_console();
  fill(kEntry, 150.4);
  EXPECT_TRUE(console_at_send.empty());
  EXPECT_THAT(console_lines(),
              ElementsAre("📊 ENTRY FILLED for AAPL_C_150.00_20250117: entry_action=BUY, option_type=C, fill_price=$150.40",
                          "Placing CALL EXIT order: 503 for AAPL - SELL @ trigger $145.50, limit $145.25",
                          "📝 CALL EXIT: entry_action=BUY, exit_action=SELL, position_key=AAPL_C_150.00_20250117"));
}

}  // namespace
}  // namespace tarnwick::engine::test
