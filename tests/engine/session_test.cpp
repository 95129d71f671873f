// The broker session: the paper-account guard, the request-id counter, errors, live prices
// and market-data subscriptions.
#include <algorithm>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "engine_fixture.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class SessionTest : public EngineTest {};

TEST_F(SessionTest, NextValidIdSeedsTheCounterAndAsksForAccountsAndPositions) {
  app->nextValidId(500);
  EXPECT_TRUE(app->connected());
  // Beside the accounts and positions, what happened while away: the day's executions and
  // completed orders.
  EXPECT_THAT(broker->sent, ElementsAre("reqManagedAccts", "reqPositions", "reqExecutions client 0",
                                        "reqCompletedOrders true"));
  window->drain();
  EXPECT_THAT(window->calls(), ElementsAre("update_status: Connected to IB. Fetching positions..."));
  EXPECT_EQ(app->nextId(), 501);
  app->nextValidId(500);  // a reconnection's next valid id never brings back an id handed out
  EXPECT_EQ(app->nextId(), 502);
  EXPECT_EQ(app->nextId(), 503);
  app->nextValidId(900);  // a higher one is taken as it is
  EXPECT_EQ(app->nextId(), 901);
}

// A restarted platform may give out a next valid id below the ids of orders it still holds:
// whatever the program saw on any connection keeps the counter above it.
TEST_F(SessionTest, NoIdSeenOnAnyConnectionIsHandedOutAgain) {
  broker::Order user_order;
  user_order.action = "SELL";
  user_order.totalQuantity = 50;
  broker::Execution execution;
  execution.orderId = 950;
  broker::Order completed;
  completed.orderRef = "tarnwick:AAPL_C_150.00_20250117:exit:970";
  const struct {
    const char* name;
    std::function<void()> seen;
    OrderId next;
  } cases[] = {
      {"an open order", [&] { app->openOrder(900, stock_contract("AAPL"), user_order, order_state("Submitted")); },
       901},
      {"an execution", [&] { app->execDetails(-1, stock_contract("AAPL"), execution); }, 951},
      {"a completed order, by the id in its reference",
       [&] { app->completedOrder(stock_contract("AAPL"), completed, order_state("Filled")); }, 971},
      {"a status", [&] { app->orderStatus(990, "Submitted", 0, 50, 0, 0, 0, 0, 0, "", 0); }, 991},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_engine();
    app->nextValidId(500);
    c.seen();
    app->connectionClosed();
    app->nextValidId(100);  // the platform restarted
    EXPECT_EQ(app->nextId(), c.next);
  }
}

TEST_F(SessionTest, TheStrategyFilesOrderIdsKeepANewRunAboveThem) {
  app->nextValidId(500);
  app->managedAccounts("DU123456");
  const auto contract = option_contract("AAPL", "C", 150, "20250117");
  app->position("DU123456", contract, 2.0, 250.0);
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  ASSERT_EQ(app->initialize_position_trading(0, make_strategy_config("2", "150", "150.5", "145.5", "145.25")),
            PlacementOutcome::kPlaced);
  const broker::OrderId entry_id = broker->orders.at(0).id;
  app->openOrder(entry_id, broker->orders[0].contract, reported_order(broker->orders[0].order, 9001),
                 order_state("Submitted"));
  window->drain();
  std::ifstream in(dir.file("strategy_state.json"));
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"order_id\": " + std::to_string(entry_id)), std::string::npos) << saved;

  make_engine();  // the next run, on a platform that counts from 100 again
  app->nextValidId(100);
  EXPECT_EQ(app->nextId(), entry_id + 1);
}

// A 103 for a strategy's order is told with the order and the stock and the order placed
// again once under a new id; a second 103 places nothing more and holds the strategy.
TEST_F(SessionTest, ADuplicateOrderIdIsPlacedAgainOnceUnderANewId) {
  const std::string key = "AAPL_C_150.00_20250117";
  window->act_as_gui_thread();
  app->managedAccounts("DU123456");
  app->nextValidId(500);  // 501: the price stream
  app->position("DU123456", option_contract("AAPL", "C", 150, "20250117"), 2.0, 250.0);
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  ASSERT_EQ(app->initialize_position_trading(0, make_strategy_config("2", "150", "150.5", "145.5", "145.25")),
            PlacementOutcome::kPlaced);
  ASSERT_EQ(broker->of("placeOrder"), std::vector<std::string>{"placeOrder 502 AAPL BUY 200 STP LMT"});

  app->error(777, 103, "Duplicate order id");  // no strategy's order: only the status bar
  EXPECT_EQ(broker->of("placeOrder").size(), 1u);
  app->error(502, 103, "Duplicate order id");
  EXPECT_EQ(broker->of("placeOrder").back(), "placeOrder 503 AAPL BUY 200 STP LMT");
  EXPECT_EQ(state_of(key).entry_order_id(), 503);
  // The ledger follows: the refused order works nowhere, the one placed again is its own order.
  EXPECT_EQ(state_of(key).ledger.may_be_working_ids(), std::vector<OrderId>{503});
  ASSERT_TRUE(state_of(key).ledger.order(503));
  EXPECT_EQ(state_of(key).ledger.order(503)->state, LedgerOrderState::kSent);
  EXPECT_TRUE(console_has("⚠️ " + key + ": Entry order 502 (BUY 200 AAPL) refused by IB: duplicate order id "
                          "(error 103) - placing it again under a new id"));
  const auto log = order_log(key);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "⚠️ Entry order 502 (BUY 200 AAPL) refused by IB: duplicate order id (error 103) - placing "
                      "it again under a new id"),
            log.end());

  app->error(503, 103, "Duplicate order id");
  EXPECT_EQ(broker->of("placeOrder").size(), 2u);  // never a loop
  EXPECT_FALSE(state_of(key).entry_order_id());
  EXPECT_TRUE(state_of(key).held_reason);
  ASSERT_TRUE(state_of(key).ledger.order(503));
  EXPECT_EQ(state_of(key).ledger.order(503)->state, LedgerOrderState::kRejected);
  EXPECT_TRUE(state_of(key).ledger.may_be_working_ids().empty());
  // An execution under that id is the other order's, never the strategy's shares.
  broker::Execution other;
  other.execId = "other.1";
  other.orderId = 503;
  other.shares = 10;
  other.price = 100;
  app->execDetails(-1, stock_contract("AAPL"), other);
  EXPECT_EQ(state_of(key).ledger.shares(), 0.0);
  EXPECT_EQ(state_of(key).ledger.phase(), LedgerPhase::kFlat);
  EXPECT_EQ(app->get_position_status(key).description, "Entry order rejected by IB: duplicate order id (error 103)");
  EXPECT_TRUE(console_has("❌ " + key + ": Entry order 503 (BUY 200 AAPL) refused by IB: duplicate order id "
                          "(error 103) again - not placed a third time; use Resume to place it"));
  window->drain();
  const auto calls = window->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "update_status: Error 103: Duplicate order id"), calls.end());
}

// The same refusal while the window has no panel for the position (not built yet after a
// restart): the strategy's order is placed again all the same.
TEST_F(SessionTest, ADuplicateOrderIdIsPlacedAgainWithoutAPanel) {
  const std::string key = "AAPL_C_150.00_20250117";
  window->act_as_gui_thread();
  app->managedAccounts("DU123456");
  app->nextValidId(500);
  app->position("DU123456", option_contract("AAPL", "C", 150, "20250117"), 2.0, 250.0);
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  ASSERT_EQ(app->initialize_position_trading(0, make_strategy_config("2", "150", "150.5", "145.5", "145.25")),
            PlacementOutcome::kPlaced);
  {
    auto lock = app->lock_state();
    window->forget_panels();
  }
  app->error(502, 103, "Duplicate order id");
  EXPECT_EQ(broker->of("placeOrder").back(), "placeOrder 503 AAPL BUY 200 STP LMT");
  EXPECT_EQ(state_of(key).entry_order_id(), 503);
}

TEST_F(SessionTest, ErrorsAndNoticesOnlyReachTheStatusBar) {
  app->error(-1, 2104, "Market data farm connection is OK:usfarm");
  app->connectionClosed();
  window->drain();
  EXPECT_THAT(window->calls(), ElementsAre("show_reconnection_dialog_safe",
                                           "update_status: Error 2104: Market data farm connection is OK:usfarm"));
  EXPECT_FALSE(app->connected());
  EXPECT_TRUE(console_lines().empty());
}

// A connection's failure says why on the console (and so in the session log): once per
// reason while the reconnect loop keeps trying, again once a connection came up in between.
TEST_F(SessionTest, ConnectionFailuresAreToldOncePerReason) {
  const std::string refused =
      "Couldn't connect to TWS: 127.0.0.1:7497: Connection refused. Check that TWS or IB Gateway is running with "
      "API socket clients enabled on this port.";
  const std::string in_use = "Unable to connect as the client id is already in use. Retry with a unique client id.";
  const std::string refused_line = "❌ CONNECTION TO IB FAILED (error 502): " + refused;
  const std::string in_use_line =
      "❌ CONNECTION TO IB REFUSED (error 326): " + in_use +
      " - another program is connected to this TWS / IB Gateway with client id 0 (a second copy of Tarnwick, or "
      "another API program). Close it, or have it use another client id; Tarnwick keeps trying and connects by "
      "itself once the id is free.";
  const struct {
    const char* name;
    std::function<void()> event;
    std::vector<std::string> lines;  // the console lines it adds
  } steps[] = {
      {"a refused connection", [&] { app->error(-1, 502, refused); }, {refused_line}},
      {"the next attempt, refused the same way", [&] { app->error(-1, 502, refused); }, {}},
      {"the client id in use", [&] { app->error(-1, 326, in_use); }, {in_use_line}},
      {"refused again", [&] { app->error(-1, 502, refused); }, {refused_line}},
      {"a connection came up", [&] { app->nextValidId(500); }, {}},
      {"refused after it", [&] { app->error(-1, 502, refused); }, {refused_line}},
      {"an order's error", [&] { app->error(12, 201, "Order rejected"); }, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clear_console();
    step.event();
    EXPECT_EQ(console_lines(), step.lines);
  }
  window->drain();
  const auto calls = window->calls();
  // The status bar shows each error as it did.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update_status: Error 502: " + refused), 4);
}

// A window that tells, each time the engine asks for the reconnection overlay, whether the
// engine lock was free then: another thread takes it at once unless the call came with it held.
class LockProbingWindow : public testing::RecordingWindow {
 public:
  void show_reconnection_dialog_safe() override {
    RecordingWindow::show_reconnection_dialog_safe();
    auto taken = std::make_shared<std::promise<void>>();
    probes.emplace_back([this, taken] {
      auto lock = engine->lock_state();
      taken->set_value();
    });
    lock_was_free.push_back(taken->get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready);
  }
  // Once the lock is free again.
  void join_probes() {
    for (std::thread& probe : probes) probe.join();
    probes.clear();
  }

  IBApp* engine = nullptr;
  std::vector<bool> lock_was_free;
  std::vector<std::thread> probes;
};

TEST(ConnectionClosed, CallsTheWindowOnlyOnceTheEngineLockIsReleased) {
  TempDir dir;
  LockProbingWindow window;
  RecordingBroker broker;
  std::ostringstream console;
  IBAppOptions options;
  options.strategy_file = dir.file("strategy_state.json");
  options.console = &console;
  options.requests = &broker;
  IBApp app(window, options);
  window.attach(app);
  broker.attach(app);
  window.engine = &app;

  app.nextValidId(1);
  app.connectionClosed();  // from the broker's message thread
  EXPECT_THAT(window.lock_was_free, ElementsAre(true));
  app.nextValidId(1);
  {
    // Reached inside an engine step, as when a send fails and the client closes at once.
    auto lock = app.lock_state();
    app.connectionClosed();
    EXPECT_FALSE(app.connected());
  }
  window.drain();
  window.join_probes();
  EXPECT_THAT(window.lock_was_free, ElementsAre(true, true));
  EXPECT_EQ(window.calls_starting("show_reconnection_dialog_safe").size(), 2u);
}

struct AccountCase {
  const char* accounts;
  std::vector<std::string> console;
  const char* pending;  // "" = none
  bool paper_confirmed;
  int disconnects;
};

TEST_F(SessionTest, AccountGuardAcceptsOnlyPaperAccounts) {
  const AccountCase cases[] = {
      {"DU111,DU222,",
       {"Managed accounts: ['DU111', 'DU222', '']", "Checking account: DU111",
        "✅ CONFIRMED: Account DU111 is a PAPER TRADING account",
        "Account DU111 validated - portfolio updates will be enabled after UI initialization",
        "Checking account: DU222", "✅ CONFIRMED: Account DU222 is a PAPER TRADING account",
        "Account DU222 validated - portfolio updates will be enabled after UI initialization"},
       "DU222", true, 0},
      {" DU9 ",
       {"Managed accounts: [' DU9 ']", "Checking account: DU9",
        "✅ CONFIRMED: Account DU9 is a PAPER TRADING account",
        "Account DU9 validated - portfolio updates will be enabled after UI initialization"},
       "DU9", true, 0},
      {"du123",
       {"Managed accounts: ['du123']", "Checking account: du123",
        "⚠️  WARNING: Account du123 appears to be a LIVE TRADING account"},
       "", false, 1},
      {"DU1,U2,U3,DU4",
       {"Managed accounts: ['DU1', 'U2', 'U3', 'DU4']", "Checking account: DU1",
        "✅ CONFIRMED: Account DU1 is a PAPER TRADING account",
        "Account DU1 validated - portfolio updates will be enabled after UI initialization",
        "Checking account: U2", "⚠️  WARNING: Account U2 appears to be a LIVE TRADING account",
        "Checking account: U3", "⚠️  WARNING: Account U3 appears to be a LIVE TRADING account",
        "Checking account: DU4", "✅ CONFIRMED: Account DU4 is a PAPER TRADING account",
        "Account DU4 validated - portfolio updates will be enabled after UI initialization"},
       "DU4", false, 2},
      {",", {"Managed accounts: ['', '']"}, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts);
    make_engine();
    app->nextValidId(1);
    broker->sent.clear();
    app->managedAccounts(c.accounts);
    window->drain();
    EXPECT_THAT(console_lines(), ElementsAreArray(c.console));
    {
      auto lock = app->lock_state();
      EXPECT_EQ(app->pending_account_for_updates().value_or(""), c.pending);
      EXPECT_EQ(app->accounts_confirmed_paper(), c.paper_confirmed);
    }
    EXPECT_EQ(broker->of("disconnect").size(), static_cast<std::size_t>(c.disconnects));
    // The window is destroyed once, however many live accounts there were.
    EXPECT_EQ(window->calls_starting("destroy_window").size(), c.disconnects > 0 ? 1u : 0u);
    EXPECT_EQ(app->connected(), c.disconnects == 0);
  }
}

TEST_F(SessionTest, NothingIsSentBeforeTheAccountsAreConfirmedNorAfterALiveAccount) {
  const auto aapl = option_contract("AAPL", "C", 150, "20250117");
  app->nextValidId(500);
  app->position("DU1", aapl, 1, 100);
  app->positionEnd();
  app->openOrderEnd();
  window->drain();
  const StrategyConfig config = make_strategy_config("1", "150", "150.5", "145", "144.5");
  window->act_as_gui_thread();
  // No managedAccounts yet on this connection.
  EXPECT_EQ(app->initialize_position_trading(0, config), PlacementOutcome::kNotSent);
  EXPECT_TRUE(broker->of("placeOrder").empty());
  EXPECT_TRUE(console_has("⛔ CALL entry order for AAPL NOT SENT: the accounts of this connection "
                          "are not confirmed as paper trading accounts"));
  app->managedAccounts("DU1");
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  EXPECT_EQ(broker->of("placeOrder").size(), 1u);
  const OrderId entry_id = broker->orders[0].id;
  EXPECT_EQ(entry_id, 502);  // 501 went to the price stream of the panel
  app->openOrder(entry_id, stock_contract("AAPL"), reported_order(broker->orders[0].order, 9001),
                 order_state("Submitted"));

  // A live account later in the process: disconnect, and every later send is refused,
  // also on a new connection whose accounts are all paper accounts.
  app->managedAccounts("U777");
  broker->connected = true;
  app->nextValidId(900);
  app->managedAccounts("DU1");
  broker->sent.clear();
  app->pause_position(0);
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kNotSent);
  app->cancel_all_orders();
  EXPECT_TRUE(broker->of("placeOrder").empty());
  EXPECT_TRUE(broker->of("cancelOrder").empty());
  EXPECT_TRUE(console_has("⛔ Cancellation of order 502 NOT SENT: a live trading account was "
                          "reported - nothing is sent to IB"));
}

// Ticks reach the window coalesced: one pending update per symbol holding its latest prices,
// one queued task for all of them, and nothing for a symbol that no listed position is on.
TEST_F(SessionTest, TicksOfTheThreePriceKindsReachThePriceBoxCoalesced) {
  window->act_as_gui_thread();
  start_session({option_contract("AAPL", "C", 150, "20250117"), option_contract("MSFT", "C", 300, "20250117")}, 100);
  finish_open_orders();
  app->subscribe_to_symbol("IBM");  // followed, but on no listed position
  EXPECT_THAT(broker->of("reqMktData"), ElementsAre("reqMktData 101 AAPL STK SMART USD ticks='' 00 options=0",
                                                    "reqMktData 102 MSFT STK SMART USD ticks='' 00 options=0",
                                                    "reqMktData 103 IBM STK SMART USD ticks='' 00 options=0"));
  EXPECT_EQ(app->nextId(), 104);  // one counter for orders and market data
  window->clear_calls();
  std::thread([&] {
    app->tickPrice(101, broker::tick::BID, 10.5, {});
    app->tickPrice(101, 6, 99.0, {});                  // high: not used
    app->tickPrice(777, broker::tick::ASK, 11.0, {});  // no symbol holds the id
    app->tickPrice(102, broker::tick::LAST, 20.0, {});
    app->tickPrice(103, broker::tick::LAST, 190.0, {});
    app->tickPrice(101, broker::tick::ASK, 10.75, {});
  }).join();
  EXPECT_EQ(window->queued(), 1u);
  EXPECT_EQ(app->price_outbox().pending(), 2u);
  window->drain();
  EXPECT_THAT(window->calls_starting("update_price_display"),
              ElementsAre("update_price_display: AAPL bid=10.5 ask=10.75 last=0.0",
                          "update_price_display: MSFT bid=0.0 ask=0.0 last=20.0"));
  EXPECT_EQ(app->price_outbox().pending(), 0u);
  EXPECT_EQ(app->price_outbox().peak_pending(), 2u);
  const auto engine_state = app->read_state();
  EXPECT_EQ(engine_state.live_prices().size(), 3u);
}

TEST_F(SessionTest, ASymbolSubscribedAgainStopsItsEarlierStream) {
  app->nextValidId(100);
  window->act_as_gui_thread();
  app->subscribe_to_symbol("AAPL");
  app->subscribe_to_symbol("AAPL");
  EXPECT_THAT(broker->sent, ElementsAre("reqManagedAccts", "reqPositions", "reqExecutions client 0",
                                        "reqCompletedOrders true",
                                        "reqMktData 101 AAPL STK SMART USD ticks='' 00 options=0",
                                        "cancelMktData 101",
                                        "reqMktData 102 AAPL STK SMART USD ticks='' 00 options=0"));
  app->tickPrice(101, broker::tick::BID, 1.0, {});  // the old stream's tick belongs to no symbol
  window->drain();
  EXPECT_TRUE(window->calls_starting("update_price_display").empty());
  // Emptying the ids stops the streams of this connection too...
  broker->sent.clear();
  app->reset_price_subscriptions();
  EXPECT_THAT(broker->sent, ElementsAre("cancelMktData 102"));
  app->subscribe_to_symbol("AAPL");
  // ...but a stream of an earlier connection ended with it and is not cancelled.
  app->connectionClosed();
  app->nextValidId(200);
  broker->sent.clear();
  app->reset_price_subscriptions();
  app->subscribe_to_symbol("AAPL");
  app->subscribe_to_symbol("AAPL");
  EXPECT_THAT(broker->sent, ElementsAre("reqMktData 201 AAPL STK SMART USD ticks='' 00 options=0",
                                        "cancelMktData 201",
                                        "reqMktData 202 AAPL STK SMART USD ticks='' 00 options=0"));
}

TEST_F(SessionTest, PositionKeyOfAPanelIndexComesFromTheWindowsList) {
  start_session({option_contract("AAPL", "C", 150, "20250117")});
  finish_open_orders();
  EXPECT_EQ(app->get_position_key_from_index(0), "AAPL_C_150.00_20250117");
  EXPECT_EQ(app->get_position_key_from_index(1), std::nullopt);
  EXPECT_EQ(app->get_position_key_from_index(-1), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::engine::test
