// A restart: saved strategies matched by permanent id to the orders still open at the broker,
// their strategy states rebuilt, stale saved orders dropped, and the states linked again
// after every later open-order list.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/testing/state_access.h"
#include "engine_fixture.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;
using testing::StateAccess;

// Order ids are given out anew after a restart, so the permanent ids are what ties a saved order
// to one the broker lists. The tests save these values and report them back under the order ids 10
// and 11.
constexpr long long kEntryPerm = 9001;
constexpr long long kExitPerm = 9002;

// A test first writes the strategy file as an earlier run would have, then starts an engine on it
// and reports the orders still open. The end of the open-order list sets off the reconciliation.
class ReconcileTest : public EngineTest {
 protected:
  const std::string key_ = "AAPL_C_150.00_20250117";
  // Two contracts, that is 200 shares: the entry triggers at 150 with a limit of 150.5, the
  // stop-loss at 145.5 with a limit of 145.25.
  const StrategyConfig config_ = make_strategy_config("2", "150", "150.5", "145.5", "145.25");

  // What an earlier run left in the strategy file.
  void saved(bool entry, bool exit) {
    // The store gets a stream of its own, which keeps its messages away from the console lines
    // that the tests check. The store is gone before the engine opens the same file.
    std::ostringstream quiet;
    store::StrategyPersistence store(dir.file("strategy_state.json"), quiet);
    if (entry) store.save_entry_order("AAPL", "C", 150, "20250117", kEntryPerm, config_);
    if (exit) store.save_exit_order("AAPL", "C", 150, "20250117", kExitPerm, exit_config_of(config_));
  }

  // The broker lists an order still open, with its permanent id.
  void open_at_broker(OrderId id, long long perm_id, const char* action, double stop, double limit,
                      const char* status = "PreSubmitted") {
    // The order is for the stock, not the option, and its 200 shares stand for the two contracts
    // of config_. The permanent id is the part that the reconciliation matches.
    broker::Order o;
    o.action = action;
    o.totalQuantity = 200;
    o.orderType = "STP LMT";
    o.auxPrice = stop;
    o.lmtPrice = limit;
    o.permId = perm_id;
    app->openOrder(id, create_stock_contract("AAPL"), o, order_state(status));
  }

  // The orders are reported after the snapshot of positions and before the list of open orders
  // ends, as the matching runs at that end. The console is cleared in between, so the tests see
  // the lines of the reconciliation and not those of the connection.
  void restart_with(const std::vector<std::function<void()>>& open_orders) {
    make_engine();
    window->act_as_gui_thread();
    start_session({option_contract("AAPL", "C", 150, "20250117")}, 40);
    for (const auto& report : open_orders) report();
    clear_console();
    finish_open_orders();
  }

  std::optional<store::SavedStrategy> saved_strategy() const {
    const auto engine_state = app->read_state();
    return engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
  }
};

// The saved permanent id 9001 is found on the listed order 10, so the state takes 10 as its entry
// id. The entry is still working, so there is no current position yet.
TEST_F(ReconcileTest, OpenEntryGetsItsStateBackWithTheBrokersOrderId) {
  saved(true, false);
  restart_with({[&] { open_at_broker(10, kEntryPerm, "BUY", 150, 150.5); }});
  const PositionState state = state_of(key_);
  EXPECT_EQ(state.entry_order_id(), 10);
  EXPECT_EQ(state.exit_order_id(), std::nullopt);
  EXPECT_EQ(state.entry_action, "BUY");
  EXPECT_EQ(state.current_position, std::nullopt);
  // The settings come from the strategy file; the broker's order does not carry the stop-loss
  // prices.
  EXPECT_EQ(state.config, config_);
  EXPECT_FALSE(state.paused);
  EXPECT_THAT(order_log(key_), ElementsAre("Restored entry order 10 from previous session"));
  // The order of the steps is the point: the saved strategies are matched first, then the panels
  // are built, then the states are created and linked, and the portfolio updates start last.
  EXPECT_TRUE(console_has_in_order({
      "📋 RECONCILIATION START: Processing 1 active orders", "=== RECONCILIATION DEBUG ===",
      "Found 1 strategies with PermIds: [9001]", "Found 1 active orders: [10]", "Order 10 has PermId 9001",
      "Matching strategy found: AAPL C (entry)", "✅ Order exists - PermId 9001 marked as found",
      "Looking for position: AAPL C $150.0 20250117",
      "  ✅ EXACT MATCH FOUND: Position index 0 for AAPL C $150.0 20250117", "Position index found: 0",
      "Restored strategy for AAPL C $150.0 with entry order 10", "=== END RECONCILIATION DEBUG ===", "",
      "✅ RECONCILIATION COMPLETED: Strategy reconciliation successful",
      "📊 POPULATING UI: 1 positions to display", "🏗️ CREATING POSITION STATES: Processing reconciled strategies",
      "🔗 LINKED: Position AAPL_C_150.00_20250117 entry_order_id = 10",
      "✅ POSITION STATES CREATED: 1 total states", "📋 POSITION_STATES KEYS: ['AAPL_C_150.00_20250117']",
      "✅ UI POPULATION COMPLETED",
      "🔔 ENABLING PORTFOLIO UPDATES: Starting real-time portfolio streaming for account DU123456"}));
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🟢", "Entry order pending"}));
  // The entry fills after the restart: the stop-loss goes out with the restored settings.
  app->orderStatus(10, "Filled", 200, 0, 150.4, kEntryPerm, 0, 150.4, 0, "", 0);
  // The entry itself was placed by the earlier run, so the stop-loss is the first order this
  // engine sends. Its trigger of 145.5 comes from the restored settings.
  ASSERT_EQ(broker->orders.size(), 1u);
  EXPECT_EQ(broker->orders[0].order.action, "SELL");
  EXPECT_EQ(broker->orders[0].order.auxPrice, 145.5);
  EXPECT_FALSE(console_has("❌ CRITICAL: CALL exit but entry_action=None (expected BUY)"));
}

// The stop-loss is open but the entry is not, which means that the entry was filled: the hedge is
// restored as held, with "BUY" as its current position. The entry's record is then cleaned up and
// the stop-loss keeps its own.
TEST_F(ReconcileTest, OpenStopLossRestoresAHedgeThatResumeProtectsAgain) {
  saved(true, true);
  restart_with({[&] { open_at_broker(11, kExitPerm, "SELL", 145.5, 145.25); }});
  const PositionState state = state_of(key_);
  EXPECT_EQ(state.exit_order_id(), 11);
  EXPECT_EQ(state.entry_order_id(), std::nullopt);
  EXPECT_EQ(state.entry_action, "BUY");
  EXPECT_EQ(state.current_position, "BUY");
  // The entry's settings are merged into the state before its record is dropped, so a later cycle
  // can still place an entry.
  EXPECT_EQ(state.config, merge_configs(config_, exit_config_of(config_)));
  EXPECT_TRUE(console_has("Order for AAPL C $150.0 20250117 (entry) no longer exists - cleaning up"));
  auto strategy = saved_strategy();
  ASSERT_TRUE(strategy);
  EXPECT_FALSE(strategy->entry);
  ASSERT_TRUE(strategy->exit);
  EXPECT_EQ(strategy->exit->perm_id, kExitPerm);
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🟡", "Position hedged - stop-loss active"}));

  // Pause and resume re-protect the stock with a stop-loss, not a second entry.
  app->pause_position(0);
  // Pausing asks for the cancellation of order 11. The broker's confirmation is reported before
  // resuming, so the old stop-loss is known to be over when the new one is placed.
  EXPECT_THAT(broker->of("cancelOrder"), ElementsAre("cancelOrder 11"));
  app->orderStatus(11, "Cancelled", 0, 200, 0, kExitPerm, 0, 0, 0, "", 0);
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  // The price of the entry's fill was not restored, hence 0.00 in the log. The new stop-loss does
  // not depend on it.
  EXPECT_EQ(order_log(key_).end()[-4], "Placing new exit order (entry was @ $0.00)");
  ASSERT_EQ(broker->orders.size(), 1u);
  EXPECT_EQ(broker->orders[0].order.action, "SELL");
}

// A restored strategy whose saved settings cannot give a stop-loss is paused as soon as it
// is restored, before its entry can fill unprotected.
TEST_F(ReconcileTest, RestoredStrategyThatCannotPlaceItsStopLossIsHeldAtOnce) {
  // Each row spoils one setting of an otherwise good strategy. Two contracts are held, so 3 is too
  // many; 0.5 is less than one; the others are texts that do not read as a usable number, among
  // them 'inf', which many number parsers would accept.
  const struct {
    StrategyConfig config;
    const char* problem;
  } cases[] = {
      {make_strategy_config("3", "150", "150.5", "145.5", "145.25"), "position size '3' is above the 2.0 contracts held"},
      {make_strategy_config("0.5", "150", "150.5", "145.5", "145.25"), "position size '0.5' is below 1 contract"},
      {make_strategy_config("two", "150", "150.5", "145.5", "145.25"), "invalid decimal text for position size: 'two'"},
      {make_strategy_config("2", "150", "150.5", "inf", "145.25"), "could not convert string to float: 'inf'"},
      // Read by the form's rules: a digit separator is no number.
      {make_strategy_config("1_000", "150", "150.5", "145.5", "145.25"),
       "invalid decimal text for position size: '1_000'"},
      {make_strategy_config("2", "150", "150.5", "145.5", "x"), "could not convert string to float: 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    {
      std::ostringstream quiet;
      store::StrategyPersistence store(dir.file("strategy_state.json"), quiet);
      store.save_entry_order("AAPL", "C", 150, "20250117", kEntryPerm, c.config);
    }
    restart_with({[&] { open_at_broker(10, kEntryPerm, "BUY", 150, 150.5); }});
    EXPECT_TRUE(console_has("⚠️  Restored strategy AAPL_C_150.00_20250117 cannot place its stop-loss: " +
                            std::string(c.problem) + " - paused until its settings are fixed"));
    // The hold follows the path of a user's pause, so the open entry is cancelled as well. The
    // reason is logged ahead of it to tell the user what to mend before resuming.
    EXPECT_THAT(order_log(key_),
                ElementsAre("Restored entry order 10 from previous session",
                            "Restored strategy cannot place its stop-loss: " + std::string(c.problem) +
                                " - fix the settings, then Resume",
                            "PAUSE requested - cancelling orders", "Cancelled order 10",
                            "Position PAUSED - trading suspended"));
    EXPECT_TRUE(state_of(key_).paused);
    EXPECT_THAT(broker->of("cancelOrder"), ElementsAre("cancelOrder 10"));
    // The panels are rebuilt first, so the paused controls land on the new panel.
    const auto calls = window->calls();
    // Finds where the rebuild of the panels and the paused controls stand in the recorded calls,
    // so that their order can be compared.
    const auto rebuilt = std::find_if(calls.begin(), calls.end(),
                                      [](const std::string& s) { return s.rfind("populate_positions", 0) == 0; });
    const auto paused = std::find(calls.begin(), calls.end(), "update_position_controls(0): paused=True");
    // Also fails when one of the calls is absent: a search without a result gives the end, and
    // neither position would then satisfy both conditions.
    EXPECT_TRUE(rebuilt < paused && paused != calls.end());
    // A fill that beats the cancellation places nothing.
    app->orderStatus(10, "Filled", 200, 0, 150.4, kEntryPerm, 0, 150.4, 0, "", 0);
    // The cancellation was only asked for, so the fill of 200 shares can still arrive. The paused
    // strategy takes it without sending an order.
    EXPECT_TRUE(broker->orders.empty());
    // Removes the record so that the next row starts from its own saved entry alone.
    std::filesystem::remove(dir.file("strategy_state.json"));
  }
}

// An entry and a stop-loss of the same option belong to one state, not two. Both are still open at
// the broker, so both records stay in the file.
TEST_F(ReconcileTest, BothOrdersOpenMakeOneStateWithBothIds) {
  saved(true, true);
  restart_with({[&] { open_at_broker(10, kEntryPerm, "BUY", 150, 150.5); },
                [&] { open_at_broker(11, kExitPerm, "SELL", 145.5, 145.25); }});
  const PositionState state = state_of(key_);
  EXPECT_EQ(state.entry_order_id(), 10);
  EXPECT_EQ(state.exit_order_id(), 11);
  EXPECT_THAT(order_log(key_), ElementsAre("Restored entry order 10 from previous session",
                                           "Restored exit order 11 from previous session"));
  auto strategy = saved_strategy();
  ASSERT_TRUE(strategy && strategy->entry && strategy->exit);
}

// Neither saved order is open and nothing else tells what became of them (the stop-loss was
// last): the strategy is kept and held for the user, its records with it; nothing is placed and
// the user's own order is left alone.
TEST_F(ReconcileTest, SavedOrdersNoLongerOpenAreKeptAndHeldAndTheUsersOrderIsLeftAlone) {
  // Order 12 has the permanent id 7777, which matches neither 9001 nor 9002. It must not be taken
  // for one of the strategy's own orders.
  saved(true, true);
  restart_with({[&] { open_at_broker(12, 7777, "BUY", 1, 1, "Submitted"); }});
  EXPECT_TRUE(console_has_in_order({"Found 2 strategies with PermIds: [9001, 9002]", "Found 1 active orders: [12]",
                                    "Order 12 has PermId 7777", "No matching strategy found for PermId 7777",
                                    "Order for AAPL C $150.0 20250117 (entry) is not at IB - PermId 9001 kept, its "
                                    "strategy is decided from its own fills and the account's stock",
                                    "Order for AAPL C $150.0 20250117 (exit) is not at IB - PermId 9002 kept, its "
                                    "strategy is decided from its own fills and the account's stock",
                                    "✋ STRATEGY HELD: AAPL_C_150.00_20250117 - stop-loss saved order is not at IB and the "
                                    "account holds 0.0 AAPL shares (its own shares are not recorded, 0.0 of other strategies' fills) - "
                                    "use Resume to start a new entry"}));
  EXPECT_FALSE(console_has("no longer exists - cleaning up"));
  // Unlike an entry whose stop-loss is still open, these records are not cleaned up: with neither
  // order listed, nothing proves that either one was filled or cancelled.
  const auto strategy = saved_strategy();
  ASSERT_TRUE(strategy && strategy->entry && strategy->exit);
  ASSERT_TRUE(has_state(key_));
  EXPECT_TRUE(state_of(key_).held_reason.has_value());
  EXPECT_TRUE(broker->orders.empty());
  EXPECT_TRUE(broker->of("cancelOrder").empty());
  const auto engine_state = app->read_state();
  // The user's order is still tracked among the active orders, although no strategy claims it.
  EXPECT_TRUE(engine_state.active_orders().contains(12));
}

// The saved order is found at the broker, but the option it belongs to is not in the snapshot. No
// state is built without a position, and the record stays for a time when the position is listed
// again.
TEST_F(ReconcileTest, SavedOrderOfAPositionNoLongerHeldKeepsItsRecord) {
  {
    std::ostringstream quiet;
    store::StrategyPersistence store(dir.file("strategy_state.json"), quiet);
    store.save_entry_order("MSFT", "P", 300, "20250117", kEntryPerm, config_);
  }
  // The connection is played by hand here because the snapshot has to end without any option.
  make_engine();
  app->managedAccounts("DU1");
  app->nextValidId(40);
  app->positionEnd();  // no option held: the orphan clean-up does not run
  open_at_broker(10, kEntryPerm, "SELL", 300, 299);
  clear_console();
  finish_open_orders();
  EXPECT_TRUE(console_has_in_order({"  ❌ EXACT MATCH NOT FOUND: No position found for MSFT P $300.0 20250117",
                                    "⚠️  Position NOT found for MSFT P $300.0",
                                    "  ❌ EXACT MATCH NOT FOUND: No position found for MSFT P $300.0 20250117",
                                    "⚠️  Position index not found for MSFT P $300.0"}));
  const auto engine_state = app->read_state();
  // The match by permanent id alone is not enough to create a state; the file must still hold the
  // MSFT strategy afterwards.
  EXPECT_TRUE(engine_state.position_states().empty());
  EXPECT_TRUE(engine_state.persistence().get_strategy("MSFT", "P", 300, "20250117"));
}

TEST_F(ReconcileTest, LaterOpenOrderListsLinkTheStatesAgainWithoutReconciling) {
  saved(true, false);
  restart_with({[&] { open_at_broker(10, kEntryPerm, "BUY", 150, 150.5); }});
  // Clears the entry's link through test access and pauses the strategy. The saved record still
  // has the permanent id 9001, from which the link can be found again.
  StateAccess::with_state_for_testing(*app, [&](StateAccess& access) {  // as if the link had been lost
    PositionState& state = access.position_state(key_);
    state.paused_by_user();
    state.ledger.current_order_over(OrderLeg::kEntry);  // its cancellation was asked for and reported meanwhile
  });
  // A reconnection: the broker lists the order again.
  app->connectionClosed();
  // The full sequence of a new connection, after which the broker lists order 10 again.
  // Reconciliation runs once in a session, so this second list goes through the linking alone.
  app->managedAccounts("DU123456");
  app->nextValidId(60);
  app->positionEnd();
  open_at_broker(10, kEntryPerm, "BUY", 150, 150.5);
  clear_console();
  finish_open_orders();
  EXPECT_TRUE(console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session"));
  EXPECT_TRUE(console_has("🔗 LINKED: Position AAPL_C_150.00_20250117 entry_order_id = 10"));
  EXPECT_TRUE(console_has("🔔 RE-ENABLING PORTFOLIO UPDATES: Requesting real-time portfolio streaming again for "
                          "account DU123456 after reconnection"));
  const PositionState state = state_of(key_);
  EXPECT_EQ(state.entry_order_id(), 10);
  EXPECT_TRUE(state.paused);  // an existing state keeps everything else
  // One subscription for each connection: the first start and the reconnection. The panels are
  // likewise built twice, as checked next.
  EXPECT_EQ(broker->of("reqAccountUpdates").size(), 2u);
  EXPECT_THAT(window->calls_starting("populate_positions"),
              ElementsAre("populate_positions: ['AAPL_C_150.00_20250117']",
                          "populate_positions: ['AAPL_C_150.00_20250117']"));
}

// With just the stop-loss saved, the settings hold the exit prices but no entry trigger or limit.
// The hedge can be protected, yet the next cycle has nothing to place its entry with.
TEST_F(ReconcileTest, HedgeRestoredFromItsStopLossAloneCannotStartANewCycleAndSaysSo) {
  saved(false, true);
  restart_with({[&] { open_at_broker(11, kExitPerm, "SELL", 145.5, 145.25); }});
  const PositionState state = state_of(key_);
  EXPECT_EQ(state.config, exit_config_of(config_));
  EXPECT_EQ(state.current_position, "BUY");
  window->clear_calls();
  // The fill of the stop-loss closes the cycle and calls for a new entry. The absent
  // 'entry_trigger' has to end in a paused strategy and a log line, not in an exception that
  // escapes from the broker's callback.
  EXPECT_NO_THROW(app->orderStatus(11, "Filled", 200, 0, 145.3, kExitPerm, 0, 145.3, 0, "", 0));
  EXPECT_EQ(order_log(key_).back(),
            "New entry order not placed - missing setting 'entry_trigger'; check the settings, then Resume");
  EXPECT_TRUE(broker->orders.empty());
  EXPECT_TRUE(state_of(key_).paused);
  EXPECT_THAT(window->calls_starting("update_position_controls"),
              ElementsAre("update_position_controls(0): paused=True"));
}

// The restart finds no saved strategy and no open order, so the reconciliation completes without
// creating a state. A state can therefore come only from the step that creates and links states at
// a later open-order list.
TEST_F(ReconcileTest, SavedStrategyWithoutAStateGetsOneAtTheNextOpenOrderList) {
  restart_with({});
  // Saved meanwhile, as a report during a reconnection does.
  StateAccess::with_state_for_testing(*app, [&](StateAccess& state) {
    // Written through the engine's own store, not through a second one on the file, so the running
    // engine knows of the record.
    state.persistence().save_entry_order("AAPL", "C", 150, "20250117", kEntryPerm, config_);
  });
  open_at_broker(10, kEntryPerm, "BUY", 150, 150.5);
  clear_console();
  finish_open_orders();
  EXPECT_TRUE(console_has_in_order({"🎯 CREATED POSITION_STATE: Key AAPL_C_150.00_20250117 for AAPL C $150.0",
                                    "🔗 LINKED: Position AAPL_C_150.00_20250117 entry_order_id = 10"}));
  EXPECT_EQ(state_of(key_).entry_action, "BUY");
  EXPECT_EQ(state_of(key_).entry_order_id(), 10);
}

// An error during the matching must not stop the start: the panels are still built and the
// portfolio updates still requested, once each.
TEST_F(ReconcileTest, ReconciliationErrorIsReportedAndNotTriedAgain) {
  // A strike key edited by hand so that it reads as no number.
  {
    std::ofstream f(dir.file("strategy_state.json"));
    // The text "abc" stands where the strike belongs, between the right and the expiry, so the
    // record cannot be turned into a position.
    f << R"({"AAPL": {"C": {"abc": {"20250117": {"entry": {"perm_id": 1, "config": {}}}}}}})";
  }
  make_engine();
  window->act_as_gui_thread();
  start_session({option_contract("AAPL", "C", 150, "20250117")}, 40);
  clear_console();
  finish_open_orders();
  bool reported = false;
  // Compares the start of the line alone, because the rest is the text of the error itself.
  for (const auto& line : console_lines()) reported |= line.rfind("❌ RECONCILIATION ERROR: ", 0) == 0;
  EXPECT_TRUE(reported);
  // The closing line of the debug output is absent because the error left the matching before its
  // end.
  EXPECT_FALSE(console_has("=== END RECONCILIATION DEBUG ==="));
  EXPECT_EQ(window->calls_starting("populate_positions").size(), 1u);
  EXPECT_EQ(broker->of("reqAccountUpdates").size(), 1u);
  {
    // The flag is read under the state lock, and the braces release the lock before the next
    // broker callback is made.
    auto lock = app->lock_state();
    // The reconciliation counts as completed in spite of the error. That is why the next end of
    // the open-order list skips it instead of running into the same record again.
    EXPECT_TRUE(app->reconciliation_completed());
  }
  app->openOrderEnd();
  EXPECT_TRUE(console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session"));
}

}  // namespace
}  // namespace tarnwick::engine::test
