// The position snapshot and the real-time portfolio mirror of the engine's and the window's
// index-parallel lists.
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The keys come out in list order, so a comparison with ElementsAre checks the index of a record
// as well as its presence. A key joins symbol, right, strike with two decimals and expiry, as in
// "AAPL_C_100.00_20240119".
std::vector<std::string> keys_of(const std::vector<PositionRecord>& list) {
  std::vector<std::string> keys;
  for (const auto& p : list) keys.push_back(base::generate_position_key_from_dict(p));
  return keys;
}

class PositionsTest : public EngineTest {
 protected:
  // The market value follows from the fixed price: 1.25 a share times 100 shares a contract is 125
  // for one contract, so a size of 3 reports 375. Tests vary the contract, the size and the
  // unrealized profit; the average cost and the account stay the same.
  void portfolio(const broker::Contract& c, double size, double unrealized = 0.0) {
    app->updatePortfolio(c, size, 1.25, size * 125.0, 250.0, unrealized, 0.0, "DU123456");
  }
  std::vector<std::string> engine_keys() const {
    return keys_of(app->read_state().positions());
  }
  // The window's list is read under the engine's state lock. Comparing these keys with
  // engine_keys() shows whether the two lists still agree index by index.
  std::vector<std::string> window_keys() const {
    auto lock = app->lock_state();
    return keys_of(window->positions());
  }
};

// Positions arrive unsorted and are recorded as they come; positionEnd() then sorts the options,
// prints them and asks for the open orders. A position report after that point is ignored, because
// sizes then come through updatePortfolio.
TEST_F(PositionsTest, SnapshotKeepsOptionsSortedAndStocksBySymbolThenAsksForOpenOrders) {
  app->managedAccounts("DU123456");
  app->nextValidId(1);
  clear_console();
  // The connection has already sent its own requests by now. Clearing them lets the later check
  // prove that this snapshot leads to a single request, reqAllOpenOrders.
  broker->sent.clear();
  app->position("DU123456", option_contract("MSFT", "P", 100, "20240119"), 1, 310.5);
  app->position("DU123456", option_contract("AAPL", "P", 95, "20240119"), -2, 120);
  app->position("DU123456", option_contract("AAPL", "C", 100, "20240216"), 1, 100);
  app->position("DU123456", option_contract("AAPL", "C", 100, "20240119"), 3, 50);
  // A report of size zero does not touch the record made just before it: the sorted listing below
  // still shows this call with size 3.0.
  app->position("DU123456", option_contract("AAPL", "C", 100, "20240119"), 0, 50);  // closed
  // A future is neither an option nor a stock, so it appears in neither the option keys nor the
  // stock positions checked below.
  broker::Contract future = option_contract("ES", "", 0, "202503");
  future.secType = "FUT";
  app->position("DU123456", future, 1, 5000);
  app->position("DU123456", stock_contract("AAPL"), 50, 180);
  // A second report for the same stock replaces the first instead of adding to it: the map ends
  // with one AAPL entry of 100 shares, not 150.
  app->position("DU123456", stock_contract("AAPL"), 100, 181.5);
  app->positionEnd();
  app->position("DU123456", stock_contract("TSLA"), 10, 200);  // after the snapshot
  window->drain();

  EXPECT_TRUE(console_has_in_order({
                  "Position. Account: DU123456, Symbol: MSFT, SecType: OPT, Exchange: SMART, Currency: USD, "
                  "Position: 1.0, AvgCost: 310.5, Expiry: 20240119",
                  "Position. Account: DU123456, Symbol: AAPL, SecType: OPT, Exchange: SMART, Currency: USD, "
                  "Position: -2.0, AvgCost: 120.0, Expiry: 20240119",
                  "Position. Account: DU123456, Symbol: AAPL, SecType: OPT, Exchange: SMART, Currency: USD, "
                  "Position: 1.0, AvgCost: 100.0, Expiry: 20240216",
                  "Position. Account: DU123456, Symbol: AAPL, SecType: OPT, Exchange: SMART, Currency: USD, "
                  "Position: 3.0, AvgCost: 50.0, Expiry: 20240119",
                  "Stock Position. Account: DU123456, Symbol: AAPL, Position: 50.0, AvgCost: 180.0",
                  "Stock Position. Account: DU123456, Symbol: AAPL, Position: 100.0, AvgCost: 181.5",
                  "📍 positionEnd() called - marking initial position load as complete",
                  "Symbol: AAPL, Type: C, Strike: 100.0, Size: 3.0",
                  "Symbol: AAPL, Type: C, Strike: 100.0, Size: 1.0",
                  "Symbol: AAPL, Type: P, Strike: 95.0, Size: -2.0",
                  "Symbol: MSFT, Type: P, Strike: 100.0, Size: 1.0",
                  "⚠️ Position callback IGNORED (after initial load): TSLA STK",
                  "   (Real-time updates come via updatePortfolio, not position callback)"}));
  // The ordered search above tolerates extra lines, so this pins the start: nothing is printed
  // between clearing the console and the first position.
  EXPECT_EQ(console_lines().front(),
            "Position. Account: DU123456, Symbol: MSFT, SecType: OPT, Exchange: SMART, Currency: USD, "
            "Position: 1.0, AvgCost: 310.5, Expiry: 20240119");
  // The order is by symbol, then right, then expiry for equal strikes. MSFT arrived first and ends
  // last; the January call arrived after the February one and ends before it.
  EXPECT_THAT(engine_keys(), ElementsAre("AAPL_C_100.00_20240119", "AAPL_C_100.00_20240216",
                                         "AAPL_P_95.00_20240119", "MSFT_P_100.00_20240119"));
  // The list is exact, so asking twice, or asking for anything else during the snapshot, fails
  // here.
  EXPECT_THAT(broker->sent, ElementsAre("reqAllOpenOrders"));
  EXPECT_EQ(window->last_status(), "Loading positions and reconciling with open orders...");
  const auto state = app->read_state();
  // Until a portfolio update brings a price, the value is size times average cost: -2 times 120 is
  // -240, with the market price left at 0. Index 2 is the AAPL put after sorting.
  EXPECT_EQ(state.positions()[2].marketValue, -240.0);
  EXPECT_EQ(state.positions()[2].marketPrice, 0.0);
  ASSERT_EQ(state.stock_positions().size(), 1u);
  EXPECT_EQ(state.stock_positions().at("AAPL").position, 100.0);
  EXPECT_EQ(state.stock_positions().at("AAPL").account, "DU123456");
  EXPECT_EQ(app->orphaned_count(), 0);
  EXPECT_TRUE(state.sorted_positions());
}

// A snapshot that holds just a stock still has to run through to the panels, with an empty list.
// The account is not announced through managedAccounts here, so the real-time updates have nothing
// to be requested for, although the position report itself names one.
TEST_F(PositionsTest, SnapshotWithoutOptionsStillAsksForOpenOrdersAndShowsNone) {
  app->nextValidId(1);
  app->position("DU1", stock_contract("AAPL"), 100, 180);
  // Null means that no snapshot has ended yet. An ended snapshot without options is a different
  // case: it goes on to populate the window with an empty list, as checked below.
  EXPECT_EQ(app->read_state().sorted_positions(), nullptr);
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  EXPECT_TRUE(console_has("📭 No option positions found"));
  EXPECT_TRUE(console_has("📊 POPULATING UI: 0 positions to display"));
  EXPECT_THAT(window->calls_starting("update_status"),
              ElementsAre("update_status: Connected to IB. Fetching positions...",
                          "update_status: No option positions found",
                          "update_status: Found 0 option positions"));
  EXPECT_THAT(window->calls_starting("populate_positions"), ElementsAre("populate_positions: []"));
  // This is the full run of requests in order. It has no reqAccountUpdates, which agrees with the
  // console line below about the absent account.
  EXPECT_THAT(broker->of("req"), ElementsAre("reqManagedAccts", "reqPositions", "reqExecutions client 0",
                                             "reqCompletedOrders true", "reqAllOpenOrders"));
  EXPECT_TRUE(console_has("⚠️ PORTFOLIO UPDATES: No account available for updates"));
}

// Without positionEnd() there are no sorted positions, so the panels are skipped instead of being
// built empty. The portfolio updates do not depend on the snapshot: the account is known, and the
// last status shows them enabled.
TEST_F(PositionsTest, OpenOrderEndBeforeAnySnapshotBuildsNothing) {
  app->managedAccounts("DU1");
  app->openOrderEnd();
  window->drain();
  EXPECT_TRUE(console_has("❌ UI POPULATION SKIPPED: No sorted_positions available"));
  EXPECT_EQ(window->last_status(), "Real-time portfolio updates enabled for DU1");
  EXPECT_TRUE(window->calls_starting("populate_positions").empty());
}

// One row is one portfolio update against a fresh list of three options. The console lines and
// window calls are compared exactly, so an empty list in a row demands silence.
struct UpdateCase {
  const char* name;
  broker::Contract contract;
  double size;
  std::vector<std::string> console;
  std::vector<std::string> window_calls;
  std::vector<std::string> keys_after;  // both lists
};

// The window calls carry the index they act on, which ties the change on screen to the change in
// the engine's list. The same expected keys are then checked against both.
TEST_F(PositionsTest, OptionUpdatesReplaceAppendOrRemoveAtTheSameIndexInBothLists) {
  const auto c150 = option_contract("AAPL", "C", 150, "20250117");
  const auto p150 = option_contract("AAPL", "P", 150, "20250117");
  const auto m300 = option_contract("MSFT", "C", 300, "20250117");
  const std::vector<std::string> three = {"AAPL_C_150.00_20250117", "AAPL_P_150.00_20250117",
                                          "MSFT_C_300.00_20250117"};
  // The contract is taken by value, so the rows change a copy and the contracts that open the
  // session stay as they are.
  auto with_strike = [](broker::Contract c, double s) {
    c.strike = s;
    return c;
  };
  auto with_right = [](broker::Contract c, std::string r) {
    c.right = std::move(r);
    return c;
  };
  // Strikes match when they are less than a cent apart: 150.005 is 0.005 away from 150 and updates
  // index 0, while 150.02 is 0.02 away and becomes a fourth record. New records go to the end, not
  // to their sorted place. Closing index 0 moves the other two down by one.
  const UpdateCase cases[] = {
      {"new size on screen", p150, 3, {"      After: IBApp has 3, GUI has 3"},
       {"update_single_position(1): AAPL_P_150.00_20250117 position=3.0"}, three},
      {"strike within a cent matches", with_strike(c150, 150.005), 5,
       {"      After: IBApp has 3, GUI has 3"},
       {"update_single_position(0): AAPL_C_150.00_20250117 position=5.0"}, three},
      {"new option", with_strike(c150, 160), 1,
       {"", "   ➕ ADDING NEW position (not found in GUI list)", "      Before: IBApp has 3, GUI has 3",
        "      After IBApp append: IBApp has 4", "      After GUI add: IBApp has 4, GUI has 4"},
       {"add_single_position: AAPL_C_160.00_20250117"},
       {three[0], three[1], three[2], "AAPL_C_160.00_20250117"}},
      {"strike two cents off is another option", with_strike(c150, 150.02), 1,
       {"", "   ➕ ADDING NEW position (not found in GUI list)", "      Before: IBApp has 3, GUI has 3",
        "      After IBApp append: IBApp has 4", "      After GUI add: IBApp has 4, GUI has 4"},
       {"add_single_position: AAPL_C_150.02_20250117"},
       {three[0], three[1], three[2], "AAPL_C_150.02_20250117"}},
      {"right in another case is another option", with_right(c150, "c"), 1,
       {"", "   ➕ ADDING NEW position (not found in GUI list)", "      Before: IBApp has 3, GUI has 3",
        "      After IBApp append: IBApp has 4", "      After GUI add: IBApp has 4, GUI has 4"},
       {"add_single_position: AAPL_c_150.00_20250117"},
       {three[0], three[1], three[2], "AAPL_c_150.00_20250117"}},
      {"closed", c150, 0,
       {"", "   ➖ REMOVING position at index 0: AAPL C $150.00", "      Before: IBApp has 3, GUI has 3",
        "      After IBApp delete: IBApp has 2", "      After GUI remove: IBApp has 2, GUI has 2"},
       {"remove_single_position(0)"}, {three[1], three[2]}},
      {"closed but not on screen", with_strike(c150, 999), 0, {}, {}, three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row keeps a removal or an addition in one row from changing the
    // indexes that the next row expects.
    make_engine();
    start_session({c150, p150, m300});
    finish_open_orders();
    // The start of the session prints lines and calls the window too. Both records are emptied so
    // that the exact comparisons below see just this one update.
    clear_console();
    window->clear_calls();
    portfolio(c.contract, c.size);
    // The update is queued for the GUI thread and takes effect when the queue is drained, so the
    // lists may be compared only after this line.
    window->drain();
    EXPECT_THAT(console_lines(), ElementsAreArray(c.console));
    std::vector<std::string> list_calls;
    // The window records other calls as well. Keeping those with "_single_position" in their name
    // leaves the updates, additions and removals that a row describes.
    for (const auto& call : window->calls())
      if (call.find("_single_position") != std::string::npos) list_calls.push_back(call);
    EXPECT_THAT(list_calls, ElementsAreArray(c.window_calls));
    EXPECT_THAT(engine_keys(), ElementsAreArray(c.keys_after));
    EXPECT_THAT(window_keys(), ElementsAreArray(c.keys_after));
  }
}

// A key listed twice belongs to its first record: the portfolio updates it, only it arms,
// pauses or resumes, and removing the duplicate leaves the owner's strategy alone. When the
// owner goes, the duplicate takes the key over.
TEST_F(PositionsTest, AKeyListedTwiceHasOneOwner) {
  const auto c150 = option_contract("AAPL", "C", 150, "20250117");
  const auto m300 = option_contract("MSFT", "C", 300, "20250117");
  const PositionKey key = "AAPL_C_150.00_20250117";
  const StrategyConfig config = make_strategy_config("2", "150", "150.5", "145.5", "145.25");
  // Builds the same start for both scopes: the call at indexes 0 and 1, MSFT at 2, with index 0 as
  // the owner of the shared key. An ASSERT that fails in here leaves the lambda but not the test.
  const auto begin = [&] {
    make_engine();
    start_session({c150, c150, m300});
    finish_open_orders();
    window->act_as_gui_thread();
    ASSERT_EQ(app->owner_index(key), 0);
    ASSERT_FALSE(app->owns_listed(1));
  };
  {
    SCOPED_TRACE("the duplicate goes");
    begin();
    window->clear_calls();
    portfolio(c150, 5);
    window->drain();
    EXPECT_THAT(window->calls_starting("update_single_position"),
                ElementsAre("update_single_position(0): AAPL_C_150.00_20250117 position=5.0"));
    // The duplicate is refused as though its index did not exist, and no order goes out. The same
    // settings at index 0 then place one entry, so the refusal comes from the index and not from
    // the settings.
    EXPECT_EQ(app->initialize_position_trading(1, config), PlacementOutcome::kInvalidIndex);
    EXPECT_TRUE(broker->orders.empty());
    ASSERT_EQ(app->initialize_position_trading(0, config), PlacementOutcome::kPlaced);
    ASSERT_EQ(broker->orders.size(), 1u);
    // Both records share one strategy state under the key. Pausing through the duplicate must
    // therefore do nothing, or it would pause the owner's strategy.
    app->pause_position(1);
    EXPECT_EQ(app->resume_position(1), PlacementOutcome::kInvalidIndex);
    EXPECT_FALSE(state_of(key).paused);
    // Taken before the removal, so that the check afterwards compares the presence of a saved
    // strategy with what it was, whether or not one had been written.
    const auto saved = app->saved_strategy("AAPL", "C", 150, "20250117");
    // Removing a panel normally takes its strategy with it. Here the key still has its owner at
    // index 0, so the state stays, no order is cancelled and the number of orders remains 1.
    window->remove_single_position(1);
    window->drain();
    EXPECT_TRUE(has_state(key));
    EXPECT_TRUE(broker->of("cancelOrder").empty());
    EXPECT_EQ(app->saved_strategy("AAPL", "C", 150, "20250117").has_value(), saved.has_value());
    EXPECT_EQ(app->owner_index(key), 0);
    EXPECT_EQ(broker->orders.size(), 1u);
  }
  {
    SCOPED_TRACE("the owner goes");
    begin();
    ASSERT_EQ(app->initialize_position_trading(0, config), PlacementOutcome::kPlaced);
    // Size zero closes the first record and its strategy ends with it. The list shrinks from call,
    // call, MSFT to call, MSFT, so the former duplicate now stands at index 0 and owns the key.
    portfolio(c150, 0);
    window->drain();
    EXPECT_THAT(window->calls_starting("remove_single_position"), ElementsAre("remove_single_position(0)"));
    EXPECT_FALSE(has_state(key));
    EXPECT_TRUE(console_has("   Reason: Position closed in portfolio"));
    EXPECT_EQ(app->owner_index(key), 0);
    EXPECT_TRUE(app->owns_listed(0));
    EXPECT_EQ(app->initialize_position_trading(0, config), PlacementOutcome::kPlaced);
    // One entry from before the removal and one from the new owner. The count starts from nothing
    // in this scope because begin() built a new engine.
    EXPECT_EQ(broker->orders.size(), 2u);
  }
}

// Fills reported on the broker's thread while the GUI thread removes a panel above the armed
// ones and rebuilds the list, again and again: every entry's stop-loss goes out once, for its
// own symbol and the side of its own right, and no strategy is taken for an orphan.
TEST_F(PositionsTest, FillsDuringRemovalsAndRebuildsPlaceEachStopLossForItsOwnPosition) {
  // The filler carries no strategy. It sorts first, so removing its panel moves the armed
  // positions down by one and makes an index remembered from before point at the wrong one.
  const broker::Contract filler = option_contract("AAA", "C", 100, "20250117");
  // Calls and puts alternate by position: BBB is a call, CCC a put, and so on. A stop-loss that
  // took its side from a neighbouring position would then have the wrong action.
  std::vector<broker::Contract> armed;
  for (const char* symbol : {"BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH", "III"})
    armed.push_back(option_contract(symbol, armed.size() % 2 ? "P" : "C", 50, "20250117"));
  std::vector<broker::Contract> all = {filler};
  all.insert(all.end(), armed.begin(), armed.end());
  window->act_as_gui_thread();
  start_session(all);
  finish_open_orders();
  // A copy of the full list, from which the GUI work rebuilds the panels again and again. The
  // symbols are in alphabetical order already, so the armed positions are at indexes 1 to 8.
  const std::vector<PositionRecord> listed = app->listed_positions();
  ASSERT_EQ(listed.size(), all.size());
  const StrategyConfig config = make_strategy_config("1", "50", "50.5", "45.5", "45.25");
  for (int i = 1; i <= static_cast<int>(armed.size()); ++i)
    ASSERT_EQ(app->initialize_position_trading(i, config), PlacementOutcome::kPlaced);
  // The entries are copied because the fills below add stop-losses to broker->orders. Walking that
  // vector while it grows would invalidate the iterators, and the number of entries must stay at 8
  // for the checks at the end.
  const std::vector<RecordingBroker::Placed> entries = broker->orders;
  long long perm = 7000;
  // Acknowledges the entries as working, with permanent ids from 7001 to 7008, before the first
  // fill is reported.
  for (const auto& placed : entries) {
    app->openOrder(placed.id, placed.contract, reported_order(placed.order, ++perm), order_state("Submitted"));
    app->orderStatus(placed.id, "Submitted", 0, placed.order.totalQuantity, 0, perm, 0, 0, 0, "", 0);
  }
  // Window work from the set-up is finished here on the test's thread, before another thread takes
  // over the queue.
  window->drain();

  // From here on a separate thread runs the window's queue, and the test's own thread plays the
  // broker's thread that reports the fills.
  window->start_gui_thread();
  std::atomic<bool> done{false};
  std::thread gui_work([&] {
    while (!done) {
      // One removal and rebuild waiting at a time: the GUI thread works through them while
      // the fills arrive, and none is left queued once they are done (where a sleep shorter
      // than the system's timer tick returns at once, as under Wine, they would otherwise
      // pile up by the thousand).
      if (window->queued() == 0) {
        // The task uses the window and the list by reference, so both must outlive the queue.
        // Between its two steps DDD stands at index 2 instead of 3, and a fill may arrive at
        // either moment.
        window->post_to_gui([&] {
          window->remove_single_position(0);
          window->populate_positions(listed);
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // An entry of one contract is 100 shares, reported as filled with none remaining. The short
  // pause spreads the fills over several removals and rebuilds instead of letting them pass in one
  // burst.
  for (const auto& placed : entries) {
    app->orderStatus(placed.id, "Filled", 100, 0, 50.25, 0, 0, 50.25, 0, "", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The order matters: the flag ends the posting loop, the join makes sure that nothing more is
  // posted, the wait lets the queue run empty, and then the GUI thread can stop.
  done = true;
  gui_work.join();
  ASSERT_TRUE(window->wait_idle());
  window->stop_gui_thread();

  auto lock = app->lock_state();
  // Eight entries and eight stop-losses make 16. A lost stop-loss or one placed twice changes this
  // number.
  ASSERT_EQ(broker->orders.size(), 2 * entries.size());
  for (const auto& contract : armed) {
    SCOPED_TRACE(contract.symbol);
    const HedgeSide side = hedge_side_of_right(contract.right);
    int stops = 0;
    // The first entries.size() orders are the entries, so the search begins behind them. The
    // symbols differ between the armed positions, so the symbol alone tells whose stop-loss an
    // order is.
    for (std::size_t i = entries.size(); i < broker->orders.size(); ++i) {
      const auto& placed = broker->orders[i];
      if (placed.contract.symbol != contract.symbol) continue;
      ++stops;
      EXPECT_EQ(placed.order.action, exit_action_of(side));
    }
    EXPECT_EQ(stops, 1);
    // This record exists just to form the key, for example "BBB_C_50.00_20250117". It hides the
    // outer list of the same name within this loop. The state must still be there, as a rebuild
    // must not drop a strategy.
    PositionRecord listed;
    listed.symbol = contract.symbol;
    listed.strikePrice = 50;
    listed.right = contract.right;
    listed.expiry = "20250117";
    EXPECT_TRUE(has_state(base::generate_position_key_from_dict(listed)));
  }
}

// Window work that the broker's thread queues for a panel finds the panel by its position's
// key when it runs on the GUI thread: a panel removed above it in between moves the work down
// with it, and a panel gone by then gets none of it.
TEST_F(PositionsTest, QueuedPanelWorkFindsItsPanelByKeyWhenItRuns) {
  const auto c150 = option_contract("AAPL", "C", 150, "20250117");
  const auto p150 = option_contract("AAPL", "P", 150, "20250117");
  const auto m300 = option_contract("MSFT", "C", 300, "20250117");
  struct Case {
    const char* name;
    broker::Contract closed;  // closed on the GUI thread before the queued work runs
    std::vector<std::string> panel_calls;
  };
  // The strategy runs on MSFT at index 2. When the call at index 0 closes first, the queued work
  // must land on index 1; when MSFT itself closes, the work finds no panel and does nothing.
  const Case cases[] = {
      {"a panel above it goes", c150,
       {"update_config_from_order(1): order 504", "update_position_controls(1): paused=False",
        "update_position_status_indicator(1)"}},
      {"its own panel goes", m300, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("strategy_state.json"));  // the last case's strategy is not this one's
    make_engine();
    window->act_as_gui_thread();
    start_session({c150, p150, m300});
    finish_open_orders();
    ASSERT_EQ(app->initialize_position_trading(2, make_strategy_config("1", "310", "310.5", "290", "289.5")),
              PlacementOutcome::kPlaced);
    window->drain();
    ASSERT_EQ(broker->orders.size(), 1u);
    const auto placed = broker->orders.back();
    // The report comes from another thread, so its window work is queued and waits for the drain
    // below. Joining at once makes sure that the work is in the queue before the position is
    // closed.
    std::thread([&] {
      app->openOrder(placed.id, placed.contract, reported_order(placed.order, 9001), order_state("Submitted"));
    }).join();
    window->clear_calls();
    // No size is set, and the update counts as the closing of the position.
    PortfolioUpdate closing;
    closing.contract = c.closed;
    closing.accountName = "DU123456";
    // Called directly so that the closing overtakes the queued panel work. Sent through
    // updatePortfolio, it would line up behind that work and the index would not have moved yet.
    app->_process_portfolio_update_on_gui_thread(closing);
    window->drain();
    std::vector<std::string> panel_calls;
    for (const auto& call : window->calls())
      if (call.starts_with("update_config_from_order") || call.starts_with("update_position_controls") ||
          call.starts_with("update_position_status_indicator"))
        panel_calls.push_back(call);
    EXPECT_THAT(panel_calls, ElementsAreArray(c.panel_calls));
  }
}

// The session has its positions, but the open-order list has not ended, so the panels are not
// built. Updates for the option and for the stock are both ignored at this stage.
TEST_F(PositionsTest, UpdatesBeforeThePanelsExistAreDropped) {
  start_session({option_contract("AAPL", "C", 150, "20250117")});
  portfolio(option_contract("AAPL", "C", 150, "20250117"), 9);
  portfolio(stock_contract("AAPL"), 100);
  window->drain();
  EXPECT_EQ(window->queued(), 0u);
  EXPECT_TRUE(console_has("⏳ Portfolio update ignored - app not fully initialized yet"));
  broker::Contract future = option_contract("ES", "", 0, "202503");
  future.secType = "FUT";
  finish_open_orders();
  portfolio(future, 1);
  // Checked without draining first, so zero shows that the update for the future was never queued,
  // even though the panels exist by now.
  EXPECT_EQ(window->queued(), 0u);
}

// A stock has no panel of its own; its updates refresh the headers of the options on the same
// symbol. AAPL is refreshed once for the 100 shares and once for the closing, while TSLA, which
// was not held, is logged and refreshes nothing.
TEST_F(PositionsTest, StockUpdatesFollowTheSymbolsHeaders) {
  start_session({option_contract("AAPL", "C", 150, "20250117")});
  finish_open_orders();
  clear_console();
  window->clear_calls();
  portfolio(stock_contract("AAPL"), 100, -12.5);
  portfolio(stock_contract("AAPL"), 0);
  portfolio(stock_contract("TSLA"), 0);
  window->drain();
  EXPECT_THAT(console_lines(),
              ElementsAre("🏢 Stock Portfolio Update: AAPL - Position: 100.0",
                          "   Stock position updated/added for AAPL: 100.0 shares, P&L: $-12.50",
                          "🏢 Stock Portfolio Update: AAPL - Position: 0.0",
                          "   Stock position closed for AAPL",
                          "🏢 Stock Portfolio Update: TSLA - Position: 0.0"));
  EXPECT_THAT(window->calls(), ElementsAre("update_headers_for_symbol: AAPL",
                                           "update_headers_for_symbol: AAPL"));
}

TEST_F(PositionsTest, AccountDownloadEndCountsTheOptionPositions) {
  start_session({option_contract("AAPL", "C", 150, "20250117"), option_contract("AAPL", "P", 150, "20250117"),
                 option_contract("MSFT", "C", 1, "20250117")});
  clear_console();
  app->accountDownloadEnd("DU123456");
  window->drain();
  EXPECT_THAT(console_lines(), ElementsAre("📋 Account download complete for: DU123456",
                                           "🔴 Real-time portfolio streaming is now active"));
  EXPECT_EQ(window->last_status(),
            "Real-time portfolio streaming active for DU123456. 3 positions being monitored.");
}

// After a reconnection the engine's list is sorted again before the window's is rebuilt from
// it; updates in between would land on the wrong record.
TEST_F(PositionsTest, ReconnectionRequestsUpdatesAgainAndAppliesNoneWhileTheListsDiffer) {
  // The 140 strike sorts before the 150 strike but is appended after it when it arrives as an
  // update. That difference lets the re-sort after the reconnection swap the two indexes.
  const auto c150 = option_contract("AAPL", "C", 150, "20250117");
  auto c140 = c150;
  c140.strike = 140;
  start_session({c150});
  finish_open_orders();
  portfolio(c140, 1);  // appended at the end of both lists
  window->drain();
  ASSERT_THAT(window_keys(), ElementsAre("AAPL_C_150.00_20250117", "AAPL_C_140.00_20250117"));

  broker->sent.clear();
  app->connectionClosed();
  app->managedAccounts("DU123456");
  app->nextValidId(800);
  app->positionEnd();  // the engine's list is now C140, C150; the window's is not
  // In the engine's list index 1 is now the 150 call, but in the window's list it is still the 140
  // call. This update is queued ahead of the rebuild, so it runs while the lists disagree and has
  // to be dropped.
  portfolio(c150, 7);  // arrives before the rebuild
  app->openOrderEnd();
  clear_console();
  window->drain();
  EXPECT_TRUE(console_has("⏳ Portfolio update ignored - position lists are being rebuilt"));
  EXPECT_THAT(engine_keys(), ElementsAre("AAPL_C_140.00_20250117", "AAPL_C_150.00_20250117"));
  EXPECT_THAT(window_keys(), ElementsAre("AAPL_C_140.00_20250117", "AAPL_C_150.00_20250117"));
  EXPECT_THAT(broker->of("reqAccountUpdates"), ElementsAre("reqAccountUpdates true DU123456"));
  // The same update again, now that both lists have the 150 call at index 1. It is applied in
  // both, and the 140 call at index 0 keeps its size of 1.
  portfolio(c150, 7);
  window->drain();
  const auto state = app->read_state();
  EXPECT_EQ(state.positions()[1].position, 7.0);
  EXPECT_EQ(window->positions()[1].position, 7.0);
  EXPECT_EQ(state.positions()[0].position, 1.0);
}

// A second positionEnd() and openOrderEnd() on the same connection must not subscribe again or
// reconcile again. Both are answered with a console line instead.
TEST_F(PositionsTest, UpdatesAreAskedForOnceOnAConnection) {
  start_session({option_contract("AAPL", "C", 150, "20250117")});
  finish_open_orders();
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  EXPECT_EQ(broker->of("reqAccountUpdates").size(), 1u);
  EXPECT_TRUE(console_has("🔄 PORTFOLIO UPDATES: Already enabled"));
  EXPECT_TRUE(console_has("🔄 RECONCILIATION SKIPPED: Already completed in this session"));
}

}  // namespace
}  // namespace tarnwick::engine::test
