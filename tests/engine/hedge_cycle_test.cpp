// The hedge cycle of one armed position as a table of phase and broker event, and the
// controls around it: arming, pause, resume, cancel all, a position that is gone.
#include <filesystem>
#include <regex>

#include "engine/order_ref.h"
#include "engine/testing/state_access.h"
#include "engine_fixture.h"
#include "support/file_errors.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;
using testing::StateAccess;
using ::testing::ElementsAreArray;

constexpr long kNextValidId = 500;  // 501 goes to the panel's price stream
constexpr OrderId kEntry = 502;
constexpr OrderId kExit = 503;
constexpr OrderId kNextEntry = 504;

// Texts of the table with {S} side, {E} entry action, {X} stop-loss action, {R} right.
std::string side_text(std::string s, HedgeSide side) {
  const std::pair<const char*, std::string> subs[] = {
      {"{S}", side_name(side)},
      {"{E}", entry_action_of(side)},
      {"{X}", exit_action_of(side)},
      {"{R}", side == HedgeSide::kCall ? "C" : "P"}};
  for (const auto& [from, to] : subs)
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, 3, to);
  return s;
}

class HedgeCycleTest : public EngineTest {
 public:
  void SetUp() override { open_session(HedgeSide::kCall); }

  void open_session(HedgeSide side) {
    make_first_run_engine();
    side_ = side;
    contract_ = option_contract("AAPL", side == HedgeSide::kCall ? "C" : "P", 150, "20250117");
    key_ = base::generate_position_key("AAPL", contract_.right, 150, "20250117");
    window->act_as_gui_thread();
    start_session({contract_}, kNextValidId);
    finish_open_orders();
  }

  StrategyConfig config() const { return make_strategy_config("2", "150", "150.5", "145.5", "145.25"); }

  void arm() { ASSERT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced); }
  // The broker reports an order the engine placed.
  void report(OrderId id, const std::string& status, long long perm_id) {
    for (const auto& placed : broker->orders)
      if (placed.id == id) {
        app->openOrder(id, placed.contract, reported_order(placed.order, perm_id), order_state(status));
        app->orderStatus(id, status, 0, placed.order.totalQuantity, 0, perm_id, 0, 0, 0, "", 0);
        return;
      }
    FAIL() << "order " << id << " was not placed";
  }
  void fill(OrderId id, double price, double shares = 200) {
    app->orderStatus(id, "Filled", shares, 0, price, 0, 0, price, 0, "", 0);
  }
  // The user changes a working order in TWS: the broker reports it again as it now is.
  void changed_in_tws(OrderId id, double shares, long long perm_id, std::optional<double> trigger = std::nullopt) {
    for (const auto& placed : broker->orders)
      if (placed.id == id) {
        broker::Order order = reported_order(placed.order, perm_id);
        order.totalQuantity = shares;
        if (trigger) order.auxPrice = *trigger;
        app->openOrder(id, placed.contract, order, order_state("Submitted"));
        return;
      }
    FAIL() << "order " << id << " was not placed";
  }
  void cancelled(OrderId id) { app->orderStatus(id, "Cancelled", 0, 200, 0, 0, 0, 0, 0, "", 0); }

  enum class Phase { kEntryPending, kHedged, kPausedPending, kPausedHedged };
  void reach(Phase phase) {
    arm();
    report(kEntry, "Submitted", 9001);
    if (phase == Phase::kHedged || phase == Phase::kPausedHedged) {
      fill(kEntry, 150.25);
      report(kExit, "Submitted", 9002);
    }
    if (phase == Phase::kPausedPending || phase == Phase::kPausedHedged) app->pause_position(0);
  }

  std::string placed_text(std::size_t i) const {
    const auto& o = broker->orders.at(i).order;
    return o.action + " " + std::to_string(static_cast<long long>(o.totalQuantity)) + " " +
           text::float_text(o.auxPrice) + "/" + text::float_text(o.lmtPrice);
  }

  HedgeSide side_ = HedgeSide::kCall;
  broker::Contract contract_;
  std::string key_;
};

enum class Event { kEntryFilled, kExitFilled, kEntryCancelled, kExitCancelled };

struct CycleCase {
  const char* name;
  HedgeCycleTest::Phase start;
  Event event;
  std::vector<std::string> log;         // order-log lines the event writes
  std::vector<std::string> new_orders;  // orders it places
  std::vector<std::string> cancels;     // cancellations it sends
  bool entry_held, exit_held;
  const char* current_position;  // "" = none
  std::optional<double> entry_price;
  PositionStatus status;
  std::vector<std::string> controls;  // control calls of the window
};

TEST_F(HedgeCycleTest, EachPhaseAndEventMovesTheCycleAsTheTableSays) {
  using P = HedgeCycleTest::Phase;
  const CycleCase cases[] = {
      {"entry fills: stop-loss the other way", P::kEntryPending, Event::kEntryFilled,
       {"Order 502: FILLED @ $150.25", "Entry filled @ $150.25 - placing stop-loss order",
        "Current state: entry_action={E}, option_type={R}",
        "{S} EXIT ORDER PLACED: {X} 200 @ trigger $145.50, limit $145.25",
        "State: entry_action={E}, exit_order_id=503, entry_price=$150.25"},
       {"{X} 200 145.5/145.25"}, {}, true, true, "{E}", 150.25,
       {"🟡", "Position hedged - stop-loss active"}, {}},
      {"entry reported filled again: nothing more", P::kHedged, Event::kEntryFilled,
       {"Order 502: FILLED @ $150.25", "Entry fill processed multiple times - exit order 503 already exists"},
       {}, {}, true, true, "{E}", 150.25, {"🟡", "Position hedged - stop-loss active"}, {}},
      {"stop-loss fills: a new entry with the same settings", P::kHedged, Event::kExitFilled,
       {"Order 503: FILLED @ $145.30", "Stop-loss filled @ $145.30 - placing new entry order",
        "Cycle complete: option_type={R}, previous entry_action={E}",
        "{S} ENTRY ORDER PLACED: {E} 200 @ trigger $150.00, limit $150.50",
        "State: entry_action={E}, entry_order_id=504"},
       {"{E} 200 150.0/150.5"}, {}, true, false, "", std::nullopt, {"🟢", "Entry order pending"}, {}},
      {"entry cancelled in TWS: Resume offered", P::kEntryPending, Event::kEntryCancelled,
       {"Entry order cancelled in TWS", "No active orders - Strategy will be cleaned up automatically",
        "Order 502: CANCELLED"},
       {}, {}, false, false, "", std::nullopt, {"🔴", "No active orders - unhedged"},
       {"update_position_controls_for_manual_cancellation(0)"}},
      {"stop-loss cancelled in TWS: its 200 shares bare, held", P::kHedged, Event::kExitCancelled,
       {"Exit order cancelled in TWS", "Held: 200 AAPL shares without a stop-loss - use Resume to protect them",
        "Order 503: CANCELLED"},
       {}, {}, true, false, "{E}", 150.25, {"🔴", "Held - nothing placed, see the order log"},
       {"update_position_controls_for_manual_cancellation(0)"}},
      {"entry fills while paused: recorded, nothing placed", P::kPausedPending, Event::kEntryFilled,
       {"Order 502: FILLED @ $150.25", "Order fill ignored - position is paused"},
       {}, {}, true, false, "{E}", 150.25,
       {"⚪", "Paused - 200 AAPL shares without a stop-loss - Resume protects them"}, {}},
      {"the pause's cancellation of the stop-loss arrives: its shares bare, said", P::kPausedHedged,
       Event::kExitCancelled,
       {"Exit order cancelled by Tarnwick", "Position is paused - button states unchanged",
        "200 AAPL shares without a stop-loss - Resume protects them", "Order 503: CANCELLED"},
       {}, {}, true, false, "{E}", 150.25,
       {"⚪", "Paused - 200 AAPL shares without a stop-loss - Resume protects them"}, {}},
      {"stop-loss fills while paused: the stock is gone", P::kPausedHedged, Event::kExitFilled,
       {"Order 503: FILLED @ $145.30", "Order fill ignored - position is paused"},
       {}, {}, true, true, "", std::nullopt, {"⚪", "Paused"}, {}},
      {"the pause's cancellation arrives", P::kPausedPending, Event::kEntryCancelled,
       {"Entry order cancelled by Tarnwick", "Position is paused - button states unchanged", "Order 502: CANCELLED"},
       {}, {}, false, false, "", std::nullopt, {"⚪", "Paused"}, {}},
  };
  // A fill is also read ahead of the reports before it, as the message loop does when they
  // come in one read: its order goes out first, and the rest is as if it had not.
  for (HedgeSide side : {HedgeSide::kCall, HedgeSide::kPut})
  for (const bool ahead : {false, true}) {
    for (const auto& c : cases) {
      const bool a_fill = c.event == Event::kEntryFilled || c.event == Event::kExitFilled;
      if (ahead && !a_fill) continue;
      SCOPED_TRACE(std::string(side_name(side)) + (ahead ? ", read ahead: " : ": ") + c.name);
      open_session(side);
      reach(c.start);
      const std::size_t placed_before = broker->orders.size();
      const std::size_t log_before = order_log(key_).size();
      const std::size_t cancels_before = broker->of("cancelOrder").size();
      window->clear_calls();
      const OrderId filled = c.event == Event::kEntryFilled ? kEntry : kExit;
      const double price = c.event == Event::kEntryFilled ? 150.25 : 145.30;
      std::unique_ptr<broker::FillAheadListener::Hold> hold;
      if (ahead) {
        hold = app->order_filled_ahead(filled, price);
        // Sent before any report of the fill is delivered, or left to the fill's handling.
        EXPECT_EQ(broker->orders.size() - placed_before, c.new_orders.size());
        EXPECT_EQ(hold != nullptr, !c.new_orders.empty());
        EXPECT_EQ(order_log(key_).size(), log_before);
      }
      switch (c.event) {
        case Event::kEntryFilled:
        case Event::kExitFilled: fill(filled, price); break;
        case Event::kEntryCancelled: cancelled(kEntry); break;
        case Event::kExitCancelled: cancelled(kExit); break;
      }
      hold.reset();
      const auto log = order_log(key_);
      std::vector<std::string> expected_log;
      for (const auto& l : c.log) expected_log.push_back(side_text(l, side));
      EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
                  ElementsAreArray(expected_log));
      std::vector<std::string> placed, expected_placed;
      for (std::size_t i = placed_before; i < broker->orders.size(); ++i) placed.push_back(placed_text(i));
      for (const auto& o : c.new_orders) expected_placed.push_back(side_text(o, side));
      EXPECT_THAT(placed, ElementsAreArray(expected_placed));
      EXPECT_EQ(broker->of("cancelOrder").size(), cancels_before);
      const PositionState state = state_of(key_);
      EXPECT_EQ(state.entry_order_id().has_value(), c.entry_held);
      EXPECT_EQ(state.exit_order_id().has_value(), c.exit_held);
      EXPECT_EQ(state.current_position.value_or(""), side_text(c.current_position, side));
      EXPECT_EQ(state.entry_price, c.entry_price);
      EXPECT_EQ(state.entry_action, entry_action_of(side));  // stays across cycles
      EXPECT_EQ(state.config, config());
      EXPECT_EQ(app->get_position_status(key_), c.status);
      std::vector<std::string> controls;
      for (const auto& call : window->calls())
        if (call.rfind("update_position_controls", 0) == 0) controls.push_back(call);
      EXPECT_THAT(controls, ElementsAreArray(c.controls));
    }
  }
}

TEST_F(HedgeCycleTest, AFillAndItsReadAheadCarryOutTheSameDecision) {
  // Each row once with the fill's status alone, once read ahead first: the same orders, the
  // same order log, the same state; the read ahead sends only where the answer is an order.
  // The session is connected at a server version, so that the order encoded when the filled
  // one was placed goes out as it is where nothing it was made from has changed since; each of
  // the rows after the first two changes one such thing.
  struct Row {
    const char* name;
    Phase start;
    OrderId filled;
    std::function<void(StateAccess&, const std::string&)> edit;  // the strategy before the fill
    bool sends;             // read ahead, the answer's order goes out first
    std::size_t placed;     // orders placed in all
    const char* first = nullptr;  // the first order placed, where the row is about its size
    bool prepared = false;  // read ahead, the order encoded ahead is what goes out
  };
  const auto size_in_tws = [](OrderId id, double shares) {
    return [id, shares](StateAccess& s, const std::string& key) { s.position_state(key).ledger.size_reported(id, shares); };
  };
  const auto settings = [](StrategyConfig config) {
    return [config](StateAccess& s, const std::string& key) { s.position_state(key).config = config; };
  };
  const Row rows[] = {
      {"entry fills: its stop-loss, as encoded ahead", Phase::kEntryPending, kEntry, {}, true, 1,
       "SELL 200 145.5/145.25", true},
      {"stop-loss fills: the next entry, as encoded ahead", Phase::kHedged, kExit, {}, true, 1,
       "BUY 200 150.0/150.5", true},
      {"entry fills under another side's entry action: said, and its stop-loss", Phase::kEntryPending, kEntry,
       [](StateAccess& s, const std::string& key) {
         PositionState& state = s.position_state(key);
         state.entry_placed(*state.entry_order_id(), "SELL");
       }, true, 1, nullptr, true},
      {"entry fills, stop-loss settings do not convert: reported, nothing sent", Phase::kEntryPending, kEntry,
       settings(make_strategy_config("2", "150", "150.5", "x", "145.25")), false, 0},
      {"stop-loss fills, no entry settings: held paused, nothing sent", Phase::kHedged, kExit,
       settings(exit_config_of(make_strategy_config("2", "150", "150.5", "145.5", "145.25"))), false, 0},
      {"stop-loss fills, entry settings do not convert: reported, nothing sent", Phase::kHedged, kExit,
       settings(make_strategy_config("2", "y", "150.5", "145.5", "145.25")), false, 0},
      {"entry fills, stop-loss prices changed since: the stop-loss at the new prices", Phase::kEntryPending, kEntry,
       settings(make_strategy_config("2", "150", "150.5", "145", "144.75")), true, 1, "SELL 200 145.0/144.75"},
      {"stop-loss fills, size changed since: the next entry at the new size", Phase::kHedged, kExit,
       settings(make_strategy_config("1", "150", "150.5", "145.5", "145.25")), true, 1, "BUY 100 150.0/150.5"},
      {"stop-loss cut to 100 in TWS fills: a stop-loss for the 100 left, no entry", Phase::kHedged, kExit,
       size_in_tws(kExit, 100), false, 1, "SELL 100 145.5/145.25"},
      {"stop-loss raised to 300 in TWS fills: held, nothing placed", Phase::kHedged, kExit, size_in_tws(kExit, 300),
       false, 0},
      {"entry raised to 300 in TWS fills: a stop-loss for all 300", Phase::kEntryPending, kEntry,
       size_in_tws(kEntry, 300), true, 1, "SELL 300 145.5/145.25"},
      {"entry cut to 100 in TWS fills: a stop-loss for the 100", Phase::kEntryPending, kEntry, size_in_tws(kEntry, 100),
       true, 1, "SELL 100 145.5/145.25"},
      {"entry fills while paused: nothing sent", Phase::kPausedPending, kEntry, {}, false, 0},
      {"entry fills, the connection's server version changed since: encoded for it now", Phase::kEntryPending,
       kEntry, [this](StateAccess&, const std::string&) { broker->server_version = 150; }, true, 1,
       "SELL 200 145.5/145.25"},
      {"entry fills, the prepared send fails on the way: reported as the handling reports it",
       Phase::kEntryPending, kEntry, [this](StateAccess&, const std::string&) { broker->drop_on_send = true; },
       true, 0, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> logs[2], placed[2], symbols[2];
    PositionState states[2];
    for (const bool ahead : {false, true}) {
      open_session(HedgeSide::kCall);
      broker->server_version = 151;
      reach(row.start);
      if (row.edit) StateAccess::with_state_for_testing(*app, [&](StateAccess& s) { row.edit(s, key_); });
      const std::size_t log_before = order_log(key_).size();
      const std::size_t placed_before = broker->orders.size();
      const std::size_t prepared_before = broker->prepared_sent;
      std::unique_ptr<broker::FillAheadListener::Hold> hold;
      if (ahead) {
        hold = app->order_filled_ahead(row.filled, 150.25);
        EXPECT_EQ(hold != nullptr, row.sends);
        EXPECT_EQ(broker->orders.size() - placed_before, row.sends ? row.placed : 0u);
      }
      EXPECT_EQ(broker->prepared_sent - prepared_before, ahead && row.prepared ? 1u : 0u)
          << (ahead ? "read ahead" : "the fill's handling");
      // Filled whole, at the size the broker holds.
      fill(row.filled, 150.25, static_cast<double>(state_of(key_).ledger.order(row.filled)->shares));
      hold.reset();
      const auto log = order_log(key_);
      logs[ahead].assign(log.begin() + static_cast<long>(log_before), log.end());
      for (std::size_t i = placed_before; i < broker->orders.size(); ++i) {
        placed[ahead].push_back(placed_text(i));
        symbols[ahead].push_back(broker->orders[i].contract.symbol);
      }
      states[ahead] = state_of(key_);
    }
    EXPECT_EQ(placed[0].size(), row.placed);
    if (row.first && !placed[0].empty()) {
      EXPECT_EQ(placed[0].front(), row.first);
    }
    EXPECT_EQ(placed[1], placed[0]);
    EXPECT_EQ(symbols[1], symbols[0]);
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(states[1], states[0]);
  }
}

TEST_F(HedgeCycleTest, AStopLossRaisedInTwsAboveTheStrategysSharesIsWarnedOfAndHoldsItWhenItFills) {
  reach(Phase::kHedged);
  changed_in_tws(kExit, 300, 9002, 145.0);
  const PositionState before = state_of(key_);
  EXPECT_EQ(before.ledger.order(kExit)->shares, 300);
  EXPECT_EQ(before.ledger.order(kExit)->trigger, 145.0);  // the user's prices too
  const std::string warning = "stop-loss order 503 now sells 300 AAPL shares, 100 beyond the strategy's 200 - if it "
                              "fills, the strategy is held and nothing is placed";
  EXPECT_TRUE(console_has("⚠️  " + key_ + ": " + warning));
  auto log = order_log(key_);
  EXPECT_NE(std::find(log.begin(), log.end(), "Stop-loss order 503 size changed in TWS: 200 -> 300 shares"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Warning: " + warning), log.end());
  const std::size_t placed = broker->orders.size();
  fill(kExit, 145.0, 300);
  EXPECT_EQ(broker->orders.size(), placed);  // nothing that could add to the error
  EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + key_ + " - stop-loss order 503 (its size changed in TWS) filled 300 "
                          "AAPL shares, 100 beyond the strategy's 200 - the 100 are the account's; nothing placed, "
                          "check the account, then Resume"));
  const PositionState held = state_of(key_);
  EXPECT_EQ(held.ledger.shares(), 0.0);
  EXPECT_EQ(held.ledger.phase(), LedgerPhase::kFlat);
  EXPECT_FALSE(held.entry_order_id());
  EXPECT_FALSE(held.exit_order_id());
  EXPECT_FALSE(held.current_position);
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🔴", "Held - nothing placed, see the order log"}));
  // Resume starts a new cycle: the strategy holds none, the account is short the 100 it sold
  // beyond (it held none of its own).
  app->updatePortfolio(stock_contract("AAPL"), -100, 145, -100 * 145, 145, 0, 0, "DU123456");
  window->drain();
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  ASSERT_EQ(broker->orders.size(), placed + 1);
  EXPECT_EQ(placed_text(placed), "BUY 200 150.0/150.5");
}

// The user cuts the stop-loss to 100 of the strategy's 200 shares: the order log and the panel
// say the 100 are without a stop-loss, and the program leaves the user's order as it is.
TEST_F(HedgeCycleTest, AStopLossCutInTwsBelowTheStrategysSharesSaysHowManyAreLeftBare) {
  reach(Phase::kHedged);
  const std::size_t placed = broker->orders.size();
  changed_in_tws(kExit, 100, 9002);
  const std::string warning = "stop-loss order 503 now sells 100 AAPL shares of the strategy's 200 - 100 AAPL shares "
                              "without a stop-loss; the order is left as changed, and once it fills the 100 left get "
                              "a stop-loss of their own";
  EXPECT_TRUE(console_has("⚠️  " + key_ + ": " + warning));
  const auto log = order_log(key_);
  EXPECT_NE(std::find(log.begin(), log.end(), "Warning: " + warning), log.end());
  EXPECT_EQ(app->get_position_status(key_),
            (PositionStatus{"🔴", "Stop-loss covers 100 of 200 shares - 100 AAPL shares without a stop-loss"}));
  EXPECT_EQ(broker->orders.size(), placed);  // nothing resized, nothing placed
  EXPECT_TRUE(broker->of("cancelOrder").empty());
  // Once it fills, the 100 left get theirs, and the panel is hedged again.
  fill(kExit, 145.3, 100);
  ASSERT_EQ(broker->orders.size(), placed + 1);
  EXPECT_EQ(placed_text(placed), "SELL 100 145.5/145.25");
  report(broker->orders.back().id, "Submitted", 9003);
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🟡", "Position hedged - stop-loss active"}));
}

// The broker reports the stop-loss Cancelled after all 200 of it filled: its fills leave the
// strategy none, so no line says shares stay held or are without a stop-loss.
TEST_F(HedgeCycleTest, AStopLossReportedCancelledAfterItFilledWholeLeavesNoSharesSaidHeld) {
  reach(Phase::kHedged);
  app->orderStatus(kExit, "Cancelled", 200, 0, 145.3, 9002, 0, 145.3, 0, "", 0);
  for (const auto& line : order_log(key_)) {
    EXPECT_EQ(line.find("shares without a stop-loss"), std::string::npos) << line;
    EXPECT_EQ(line.find("stay held"), std::string::npos) << line;
  }
  EXPECT_EQ(state_of(key_).ledger.shares(), 0.0);
  EXPECT_FALSE(state_of(key_).held_reason);
}

TEST_F(HedgeCycleTest, AnEntryResizedInTwsIsCoveredForTheSharesItFilled) {
  reach(Phase::kEntryPending);
  changed_in_tws(kEntry, 300, 9001);
  auto log = order_log(key_);
  EXPECT_NE(std::find(log.begin(), log.end(), "Entry order 502 size changed in TWS: 200 -> 300 shares"), log.end());
  fill(kEntry, 150.25, 300);
  ASSERT_EQ(broker->orders.size(), 2u);
  EXPECT_EQ(placed_text(1), "SELL 300 145.5/145.25");
  log = order_log(key_);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Entry filled 300 shares (its size was changed in TWS) - the stop-loss covers all 300"),
            log.end());
  // Paused and resumed, its stop-loss is again for the 300 its fills say.
  report(kExit, "Submitted", 9002);
  app->pause_position(0);
  cancelled(kExit);
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  ASSERT_EQ(broker->orders.size(), 3u);
  EXPECT_EQ(placed_text(2), "SELL 300 145.5/145.25");
  // Once it fills, the next cycle is at the strategy's size.
  report(broker->orders.back().id, "Submitted", 9003);
  fill(broker->orders.back().id, 145.3, 300);
  ASSERT_EQ(broker->orders.size(), 4u);
  EXPECT_EQ(placed_text(3), "BUY 200 150.0/150.5");
  EXPECT_EQ(state_of(key_).ledger.shares(), 0.0);
}

// A stop-loss owed because it could not be sent covers the shares the strategy's fills say,
// whatever the order that could not go out was to cover: an entry resized in TWS before its
// fill, a stop-loss cut in TWS whose fill left the rest bare.
TEST_F(HedgeCycleTest, AStopLossOwedAfterAConnectionIsForTheSharesTheFillsSay) {
  const auto reconnect = [&] {
    broker->connected = true;
    app->connectionClosed();
    app->managedAccounts("DU123456");
    app->nextValidId(700 + static_cast<long>(broker->orders.size()) * 10);
    finish_open_orders();
  };
  reach(Phase::kEntryPending);
  changed_in_tws(kEntry, 300, 9001);
  broker->connected = false;
  fill(kEntry, 150.25, 300);
  ASSERT_EQ(broker->orders.size(), 1u);
  reconnect();
  ASSERT_EQ(broker->orders.size(), 2u);
  EXPECT_EQ(placed_text(1), "SELL 300 145.5/145.25");

  open_session(HedgeSide::kCall);
  reach(Phase::kHedged);
  changed_in_tws(kExit, 150, 9002);
  broker->connected = false;
  fill(kExit, 145.3, 150);  // 50 left without a stop-loss, which cannot be sent now
  ASSERT_EQ(broker->orders.size(), 2u);
  reconnect();
  ASSERT_EQ(broker->orders.size(), 3u);
  EXPECT_EQ(placed_text(2), "SELL 50 145.5/145.25");
}

// The user changes the order's size in TWS in the same read as its fill: the report ahead of
// the fill changes what the handling meets, so the read ahead sends nothing and the handling,
// which meets the new size, decides. A report that gives the size known (the fill's own order
// report) does not keep the read ahead from sending.
TEST_F(HedgeCycleTest, AFillReadAheadOfASizeChangedInTheSameReadLeavesTheDecisionToTheHandling) {
  struct Row {
    const char* name;
    Phase start;
    OrderId filled;
    long long perm_id;
    double size;
    std::vector<std::string> placed;
  } rows[] = {
      {"entry raised to 300: a stop-loss for all 300", Phase::kEntryPending, kEntry, 9001, 300,
       {"SELL 300 145.5/145.25"}},
      {"stop-loss cut to 100: a stop-loss for the 100 left, no entry", Phase::kHedged, kExit, 9002, 100,
       {"SELL 100 145.5/145.25"}},
      {"the size known: sent ahead as before", Phase::kEntryPending, kEntry, 9001, 200, {"SELL 200 145.5/145.25"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open_session(HedgeSide::kCall);
    reach(row.start);
    clear_console();
    const std::size_t placed_before = broker->orders.size();
    auto hold = app->order_filled_ahead(row.filled, 150.25, {{row.filled, row.size}});
    const bool sent_ahead = row.size == 200;
    EXPECT_EQ(hold != nullptr, sent_ahead);
    EXPECT_EQ(broker->orders.size() - placed_before, sent_ahead ? 1u : 0u);
    // The reports of the read, then the fill's status.
    if (!sent_ahead) changed_in_tws(row.filled, row.size, row.perm_id);
    fill(row.filled, 150.25, row.size);
    hold.reset();
    std::vector<std::string> placed;
    for (std::size_t i = placed_before; i < broker->orders.size(); ++i) placed.push_back(placed_text(i));
    EXPECT_THAT(placed, ElementsAreArray(row.placed));
    for (const auto& line : console_lines()) EXPECT_EQ(line.find("not taken up"), std::string::npos) << line;
  }
}

TEST_F(HedgeCycleTest, AFillReadAheadWhoseStatusIsNeverDeliveredIsStillHandled) {
  // The message loop stopped (a callback failed, the connection closed) after the order went
  // out on the fill it read ahead, before the fill's status was delivered.
  reach(Phase::kEntryPending);
  const std::size_t log_before = order_log(key_).size();
  auto hold = app->order_filled_ahead(kEntry, 150.25);
  ASSERT_NE(hold, nullptr);
  ASSERT_EQ(broker->orders.size(), 2u);
  hold.reset();
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
              ElementsAre("Entry filled @ $150.25 - placing stop-loss order",
                          "Current state: entry_action=BUY, option_type=C",
                          "CALL EXIT ORDER PLACED: SELL 200 @ trigger $145.50, limit $145.25",
                          "State: entry_action=BUY, exit_order_id=503, entry_price=$150.25"));
  EXPECT_EQ(state_of(key_).exit_order_id(), kExit);
  EXPECT_EQ(broker->orders.size(), 2u);
  // Its status, should it come after all, is a repeat.
  fill(kEntry, 150.25);
  EXPECT_EQ(broker->orders.size(), 2u);
}

TEST_F(HedgeCycleTest, NothingIsSentAheadOfAFillTheHandlingWouldNotSimplySendFor) {
  // (A paused strategy and a fill reported again are in the table above.)
  reach(Phase::kEntryPending);
  const std::size_t placed = broker->orders.size();
  EXPECT_EQ(app->order_filled_ahead(999, 1.0), nullptr);  // no strategy's order
  broker->connected = false;  // the handling reports the stop-loss not sent
  EXPECT_EQ(app->order_filled_ahead(kEntry, 150.25), nullptr);
  EXPECT_EQ(broker->orders.size(), placed);
}

TEST_F(HedgeCycleTest, PanelShowsTheSeparatorBetweenTwoCycles) {
  reach(Phase::kHedged);
  fill(kExit, 145.30);
  const auto box = window->order_log_box(key_);
  const auto sep = std::find(box.begin(), box.end(), "--- New Trading Cycle ---");
  ASSERT_NE(sep, box.end());
  EXPECT_EQ(sep[-1], "Cycle complete: option_type=C, previous entry_action=BUY");
  EXPECT_EQ(sep[1], "CALL ENTRY ORDER PLACED: BUY 200 @ trigger $150.00, limit $150.50");
  // The engine's own log has no separator: the window writes it into the box only.
  const auto log = order_log(key_);
  EXPECT_EQ(std::find(log.begin(), log.end(), "--- New Trading Cycle ---"), log.end());
}

TEST_F(HedgeCycleTest, ArmingLogsThreeLinesAndPlacesTheEntryWithItsId) {
  clear_console();
  const StrategyConfig typed = make_strategy_config("1.13", "150", "150.5", "145.5", "145.25");
  ASSERT_EQ(app->initialize_position_trading(0, typed), PlacementOutcome::kPlaced);
  EXPECT_THAT(console_lines(),
              ElementsAre("Initializing trading for position 0 with config: {'position_size': '1.13', "
                          "'entry_trigger': '150', 'entry_exec': '150.5', 'sl_trigger': '145.5', "
                          "'sl_exec': '145.25'}",
                          "Using position key: AAPL_C_150.00_20250117",
                          "Initialized trading for CALL hedge on AAPL",
                          "Position states now contains: ['AAPL_C_150.00_20250117']",
                          "Placing CALL entry STP LMT order: 502 for AAPL @ trigger $150.00, limit $150.50",
                          "📝 CALL ENTRY: Set entry_action='BUY' for position AAPL_C_150.00_20250117"));
  EXPECT_THAT(order_log(key_), ElementsAre("Trading initialized for CALL hedge",
                                           "CALL ENTRY ORDER PLACED: BUY 113 @ trigger $150.00, limit $150.50",
                                           "State: entry_action=BUY, entry_order_id=502"));
  EXPECT_THAT(window->order_log_box(key_), ElementsAreArray(order_log(key_)));
  ASSERT_EQ(broker->orders.size(), 1u);
  const auto& placed = broker->orders[0];
  EXPECT_EQ(placed.id, 502);
  EXPECT_EQ(placed.contract, create_stock_contract("AAPL"));
  // The order reference names the strategy and the leg, so the order is known as ours at the
  // broker even if its permanent id is never saved.
  broker::Order expected = build_entry_order(typed, HedgeSide::kCall);
  expected.orderRef = "tarnwick:AAPL_C_150.00_20250117:entry:502";
  EXPECT_EQ(placed.order, expected);
  // Sent and not reported yet, it may work all the same: the panel shows it pending.
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🟢", "Entry order pending"}));
  // Every order-log line carries the local time.
  const auto engine_state = app->read_state();
  for (const auto& line : engine_state.order_logs().at(key_))
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] .+)"))) << line;
}

TEST_F(HedgeCycleTest, FirstReportOfAStrategyOrderIsSavedWithItsPermanentId) {
  arm();
  window->clear_calls();
  report(kEntry, "Submitted", 9001);
  EXPECT_THAT(order_log(key_),
              ::testing::IsSupersetOf({"Entry order PermId 9001 saved", "Order 502: BUY 200.0 @ $150.50 - Submitted",
                                     "Order 502: SUBMITTED (waiting for trigger)"}));
  EXPECT_THAT(window->calls(),
              ElementsAre("update_order_log(0): Entry order PermId 9001 saved",
                          "update_order_log(0): Order 502: BUY 200.0 @ $150.50 - Submitted",
                          "update_config_from_order(0): order 502", "update_position_controls(0): paused=False",
                          "update_position_status_indicator(0)",
                          "update_order_log(0): Order 502: SUBMITTED (waiting for trigger)",
                          "update_position_status_indicator(0)"));
  {
    const auto engine_state = app->read_state();
    const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
    ASSERT_TRUE(saved && saved->entry);
    EXPECT_EQ(saved->entry->perm_id, 9001);
    // Beside the settings, the account's shares before the entry, the strategy's own and the
    // order's filled shares.
    StrategyConfig expected = with_shares_before_entry(config(), 0.0);
    expected.emplace_back("strategy_shares", "0.0");
    expected.emplace_back("order_filled_shares", "0.0");
    EXPECT_EQ(saved->entry->config, expected);
  }
  EXPECT_EQ(app->get_position_status(key_), (PositionStatus{"🟢", "Entry order pending"}));
  // A later report of the same order logs again but leaves the file as it is.
  clear_console();
  report(kEntry, "Submitted", 9001);
  EXPECT_FALSE(console_has_in_order({"💾 SAVING ENTRY ORDER: AAPL C $150.0 20250117 PermId=9001"}));
  EXPECT_EQ(order_log(key_).end()[-3], "Entry order PermId 9001 saved");
  fill(kEntry, 150.25);
  report(kExit, "PreSubmitted", 9002);
  EXPECT_TRUE(console_has_in_order({"💾 SAVING EXIT ORDER: AAPL C $150.0 20250117 PermId=9002"}));
  const auto engine_state = app->read_state();
  const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
  ASSERT_TRUE(saved && saved->exit);
  EXPECT_EQ(saved->exit->perm_id, 9002);
  // The stop-loss's record carries the shares the entry's fill brought.
  StrategyConfig expected = with_shares_before_entry(stop_loss_record_config(config()), 0.0);
  expected.emplace_back("strategy_shares", "200.0");
  expected.emplace_back("order_filled_shares", "0.0");
  EXPECT_EQ(saved->exit->config, expected);
}

// A strategy file that cannot be written (a directory in its place): the order log and the
// status bar say so, and never "saved"; the next change writes the record, and both are told.
TEST_F(HedgeCycleTest, AnOrderRecordTheFileCannotTakeIsToldAsNotSavedUntilTheNextChangeSavesIt) {
  const std::string file = dir.file("strategy_state.json");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  arm();
  window->clear_calls();
  report(kEntry, "Submitted", 9001);
  const std::string failure =
      std::string(tarnwick::testing::kDirectoryInPlaceOfFile) + ": '" + tarnwick::testing::quoted_in_error(file) + "'";
  const std::string not_saved = "❌ Entry order PermId 9001 NOT saved - strategy file not written: " + failure +
                                " - tried again at the next change";
  EXPECT_THAT(order_log(key_), ::testing::Contains(not_saved));
  EXPECT_THAT(window->calls(), ::testing::Contains("update_order_log(0): " + not_saved));
  EXPECT_EQ(window->last_status(), std::string("❌ Strategy file not saved (") +
                                       tarnwick::testing::kDirectoryInPlaceOfFile + ") - tried again at the next change");
  // A later report of the order changes nothing, and is not called saved either.
  report(kEntry, "Submitted", 9001);
  EXPECT_THAT(order_log(key_), ::testing::Not(::testing::Contains("Entry order PermId 9001 saved")));

  std::filesystem::remove(file);
  window->clear_calls();
  fill(kEntry, 150.25);
  report(kExit, "Submitted", 9002);
  EXPECT_THAT(window->calls(), ::testing::Contains("update_status: ✅ Strategy file saved again"));
  EXPECT_THAT(order_log(key_), ::testing::IsSupersetOf({"✅ Strategy file saved again", "Exit order PermId 9002 saved"}));
  store::StrategyPersistence reread(file, *console);
  const auto saved = reread.get_strategy("AAPL", "C", 150, "20250117");
  ASSERT_TRUE(saved && saved->exit);
  EXPECT_EQ(saved->exit->perm_id, 9002);
}

TEST_F(HedgeCycleTest, UsersOwnOrdersAreOnlyRecorded) {
  arm();
  broker::Order own;
  own.action = "SELL";
  own.totalQuantity = 10;
  own.orderType = "LMT";
  own.lmtPrice = 200;
  own.permId = 7777;
  window->clear_calls();
  app->openOrder(0, stock_contract("TSLA"), own, order_state("Submitted"));
  app->orderStatus(0, "Cancelled", 0, 10, 0, 7777, 0, 0, 0, "", 0);
  app->orderStatus(999, "Filled", 0, 0, 1, 0, 0, 0, 0, "", 0);  // never reported: ignored
  broker::Execution exec;
  exec.orderId = 0;
  exec.shares = 10;
  app->execDetails(-1, stock_contract("TSLA"), exec);
  EXPECT_TRUE(window->calls().empty());
  const auto engine_state = app->read_state();
  ASSERT_TRUE(engine_state.active_orders().contains(0));
  EXPECT_EQ(engine_state.active_orders().find(0)->status, "Cancelled");
  EXPECT_FALSE(engine_state.active_orders().contains(999));
}

TEST_F(HedgeCycleTest, ExecutionsAndOtherStatusesOfAStrategyOrderAreLogged) {
  reach(Phase::kEntryPending);
  broker::Execution exec;
  exec.orderId = kEntry;
  exec.shares = 100;
  exec.price = 150.125;
  app->execDetails(-1, create_stock_contract("AAPL"), exec);
  app->orderStatus(kEntry, "PreSubmitted", 0, 200, 0, 0, 0, 0, 0, "", 0);
  app->orderStatus(kEntry, "PendingCancel", 0, 200, 0, 0, 0, 0, 0, "", 0);
  app->orderStatus(kEntry, "cancelled", 0, 200, 0, 0, 0, 0, 0, "", 0);
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.end() - 4, log.end()),
              ElementsAre("Execution: 100.0 @ $150.12", "Order 502: PRE-SUBMITTED",
                          "Order 502: PendingCancel", "Order 502: cancelled"));
  const auto engine_state = app->read_state();
  EXPECT_TRUE(engine_state.active_orders().contains(kEntry));
}

TEST_F(HedgeCycleTest, PauseCancelsTheHeldOpenOrdersAndResumeTakesUpWhereItStood) {
  reach(Phase::kHedged);
  window->clear_calls();
  app->pause_position(0);
  // The entry has filled: only the stop-loss may still fill, and only it is cancelled.
  EXPECT_THAT(broker->of("cancelOrder"), ElementsAre("cancelOrder 503"));
  auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("PAUSE requested - cancelling orders", "Cancelled order 503",
                          "Position PAUSED - trading suspended"));
  EXPECT_THAT(window->calls_starting("update_"),
              ::testing::IsSupersetOf({"update_position_controls(0): paused=True",
                                     "update_position_status_indicator(0)", "update_control_buttons_state"}));
  EXPECT_EQ(state_of(key_).entry_order_id(), kEntry);  // ids stay until the broker confirms
  cancelled(kExit);
  EXPECT_EQ(state_of(key_).exit_order_id(), std::nullopt);

  window->clear_calls();
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.end() - 5, log.end()),
              ElementsAre("RESUME requested - restarting trading", "Placing new exit order (entry was @ $150.25)",
                          "CALL EXIT ORDER PLACED: SELL 200 @ trigger $145.50, limit $145.25",
                          "State: entry_action=BUY, exit_order_id=504, entry_price=$150.25",
                          "Position RESUMED - trading reactivated"));
  const PositionState state = state_of(key_);
  EXPECT_FALSE(state.paused);
  EXPECT_EQ(state.entry_order_id(), std::nullopt);
  EXPECT_EQ(state.exit_order_id(), 504);
  EXPECT_EQ(placed_text(broker->orders.size() - 1), "SELL 200 145.5/145.25");
  EXPECT_THAT(window->calls_starting("update_position_controls"),
              ElementsAre("update_position_controls(0): paused=False"));
}

TEST_F(HedgeCycleTest, ResumeOfAPauseBeforeTheFillPlacesANewEntry) {
  reach(Phase::kPausedPending);
  cancelled(kEntry);
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.end() - 5, log.end()),
              ElementsAre("RESUME requested - restarting trading", "Placing new CALL entry order",
                          "CALL ENTRY ORDER PLACED: BUY 200 @ trigger $150.00, limit $150.50",
                          "State: entry_action=BUY, entry_order_id=503", "Position RESUMED - trading reactivated"));
  EXPECT_EQ(state_of(key_).current_position, std::nullopt);
  // A pause with nothing open still pauses.
  app->pause_position(0);
  cancelled(503);
  app->pause_position(0);
  EXPECT_EQ(order_log(key_).end()[-2], "No active orders to cancel");
  EXPECT_TRUE(state_of(key_).paused);
  EXPECT_EQ(app->get_position_status("NOPE_C_1.00_2025"), (PositionStatus{"⚪", "No strategy"}));
}

TEST_F(HedgeCycleTest, ResumeAfterAFillDuringThePauseProtectsTheStock) {
  reach(Phase::kPausedPending);
  fill(kEntry, 150.25);  // the cancellation came too late
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  EXPECT_EQ(placed_text(broker->orders.size() - 1), "SELL 200 145.5/145.25");
  EXPECT_EQ(state_of(key_).exit_order_id(), 503);
}

TEST_F(HedgeCycleTest, ArmingAgainIsRefusedWhileTheStrategyHoldsWorkingOrders) {
  reach(Phase::kEntryPending);
  clear_console();
  EXPECT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kRefused);
  EXPECT_EQ(broker->orders.size(), 1u);
  EXPECT_EQ(state_of(key_).entry_order_id(), kEntry);
  EXPECT_TRUE(console_has("⚠️  Start refused for AAPL_C_150.00_20250117: its strategy still has orders at the "
                          "broker [502] - pause it before starting again"));
  EXPECT_EQ(order_log(key_).back(), "Start refused - orders [502] are still active at the broker; pause first");
  // Once nothing works at the broker any more, arming starts a new strategy.
  cancelled(kEntry);
  EXPECT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);
  EXPECT_EQ(state_of(key_).entry_order_id(), 503);
}

// The strategy file of an earlier run was lost while its entry still works at the broker: the
// order's reference names the position, so a new Start would double the hedge.
TEST_F(HedgeCycleTest, ArmingIsRefusedWhileAnEarlierRunsOrderForThePositionStillWorks) {
  broker::Order left;
  left.action = "BUY";
  left.totalQuantity = 200;
  left.orderType = "STP LMT";
  left.permId = 6001;
  left.orderRef = make_order_ref(key_, OrderLeg::kEntry, 480);
  app->openOrder(480, stock_contract("AAPL"), left, order_state("PreSubmitted"));
  broker::Order users = left;  // another position's reference, and the user's own order
  users.orderRef = make_order_ref("MSFT_P_400.00_20250117", OrderLeg::kEntry, 481);
  app->openOrder(481, stock_contract("AAPL"), users, order_state("Submitted"));
  users.orderRef = "";
  app->openOrder(0, stock_contract("AAPL"), users, order_state("Submitted"));
  clear_console();
  EXPECT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kRefused);
  EXPECT_TRUE(broker->orders.empty());
  EXPECT_FALSE(has_state(key_));
  EXPECT_TRUE(console_has("⚠️  Start refused for AAPL_C_150.00_20250117: the broker still works orders [480] "
                          "placed for this position by an earlier run - cancel them in TWS before starting again"));
  app->orderStatus(480, "Cancelled", 0, 200, 0, 6001, 0, 0, 0, "", 0);
  EXPECT_EQ(app->initialize_position_trading(0, config()), PlacementOutcome::kPlaced);
  EXPECT_EQ(broker->orders.size(), 1u);
}

TEST_F(HedgeCycleTest, OrderPlacedWhileDisconnectedIsNotRecordedAndCanBeResumed) {
  reach(Phase::kEntryPending);
  broker->connected = false;
  window->clear_calls();
  clear_console();
  const std::size_t log_before = order_log(key_).size();
  fill(kEntry, 150.25);
  PositionState state = state_of(key_);
  EXPECT_EQ(state.exit_order_id(), std::nullopt);
  EXPECT_EQ(state.current_position, "BUY");
  EXPECT_EQ(state.entry_price, 150.25);
  // The fill's own lines come first, then the refusal.
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
              ElementsAre("Order 502: FILLED @ $150.25", "Entry filled @ $150.25 - placing stop-loss order",
                          "Current state: entry_action=BUY, option_type=C",
                          "CALL EXIT ORDER NOT SENT: not connected to IB - use Resume to place it again"));
  EXPECT_TRUE(console_has("⛔ CALL exit order for AAPL NOT SENT: not connected to IB"));
  EXPECT_THAT(window->calls_starting("update_position_controls"),
              ElementsAre("update_position_controls_for_manual_cancellation(0): nothing cancelled in TWS"));
  EXPECT_EQ(broker->orders.size(), 1u);
  // Resume while still disconnected: nothing sent, Resume stays offered.
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kNotSent);
  EXPECT_NE(order_log(key_).back(), "Position RESUMED - trading reactivated");
  broker->connected = true;
  app->connectionClosed();
  app->managedAccounts("DU123456");
  app->nextValidId(700);
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  EXPECT_EQ(placed_text(broker->orders.size() - 1), "SELL 200 145.5/145.25");
  EXPECT_EQ(state_of(key_).exit_order_id(), 701);
}

TEST_F(HedgeCycleTest, ClientReportingNotConnectedDuringTheSendCountsAsNotSent) {
  reach(Phase::kEntryPending);
  app->error(-1, 2104, "Market data farm connection is OK:usfarm");  // unrelated: marks nothing
  broker->drop_on_send = true;
  fill(kEntry, 150.25);
  EXPECT_EQ(state_of(key_).exit_order_id(), std::nullopt);
  EXPECT_EQ(order_log(key_).back(), "CALL EXIT ORDER NOT SENT: not connected to IB - use Resume to place it again");
  EXPECT_EQ(window->last_status(), "Error 504: Not connected");
}

TEST_F(HedgeCycleTest, RestoredStrategyWithoutEntrySettingsDoesNotDropTheConnection) {
  reach(Phase::kHedged);
  // As after a restart that found only the stop-loss record.
  StateAccess::with_state_for_testing(
      *app, [&](StateAccess& state) { state.position_state(key_).config = exit_config_of(config()); });
  clear_console();
  window->clear_calls();
  const std::size_t log_before = order_log(key_).size();
  EXPECT_NO_THROW(fill(kExit, 145.30));
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
              ElementsAre("Order 503: FILLED @ $145.30", "Stop-loss filled @ $145.30 - placing new entry order",
                          "Cycle complete: option_type=C, previous entry_action=BUY",
                          "New entry order not placed - missing setting 'entry_trigger'; check the settings, then Resume"));
  EXPECT_EQ(broker->orders.size(), 2u);
  // Held paused, so that its form opens for the missing settings.
  EXPECT_TRUE(state_of(key_).paused);
  EXPECT_THAT(window->calls_starting("update_position_controls"),
              ElementsAre("update_position_controls(0): paused=True"));
}

TEST_F(HedgeCycleTest, EntryFillWhoseStopLossSettingsDoNotConvertLogsTheFillBeforeTheRefusal) {
  reach(Phase::kEntryPending);
  StateAccess::with_state_for_testing(*app, [&](StateAccess& state) {
    state.position_state(key_).config = make_strategy_config("2", "150", "150.5", "x", "145.25");
  });
  const std::size_t log_before = order_log(key_).size();
  EXPECT_NO_THROW(fill(kEntry, 150.25));
  const auto log = order_log(key_);
  EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
              ElementsAre("Order 502: FILLED @ $150.25", "Entry filled @ $150.25 - placing stop-loss order",
                          "Current state: entry_action=BUY, option_type=C",
                          "Stop-loss order not placed - could not convert string to float: 'x'; check the "
                          "settings, then Resume"));
  EXPECT_EQ(broker->orders.size(), 1u);
}

TEST_F(HedgeCycleTest, ErrorEscapingACallbackIsWrittenToTheConsoleBeforeItPassesOn) {
  reach(Phase::kHedged);
  // Settings edited by hand, without the stop-loss's.
  StateAccess::with_state_for_testing(
      *app, [&](StateAccess& state) { state.position_state(key_).config = StrategyConfig{{"position_size", "2"}}; });
  const auto& placed = broker->orders.at(1);
  EXPECT_THROW(app->openOrder(kExit, placed.contract, reported_order(placed.order, 9002), order_state("Submitted")),
               ConfigError);
  EXPECT_TRUE(console_has("❌ ERROR in openOrder callback: missing setting 'sl_trigger'"));
}

// Cancel all asks for the program's orders only (an earlier run's, known by its reference,
// among them), stops the strategy, and counts as cancelled only what the broker cancelled.
TEST_F(HedgeCycleTest, CancelAllCancelsOnlyTheProgramsOrdersAndReportsTheBrokersAnswers) {
  reach(Phase::kHedged);
  broker::Order own;
  own.action = "BUY";
  own.totalQuantity = 5;
  own.lmtPrice = 1;
  app->openOrder(0, stock_contract("TSLA"), own, order_state("Submitted"));
  broker::Order earlier;
  earlier.action = "BUY";
  earlier.totalQuantity = 100;
  earlier.orderRef = make_order_ref("AAPL_P_140.00_20250117", OrderLeg::kEntry, 480);
  app->openOrder(480, stock_contract("AAPL"), earlier, order_state("Submitted"));
  clear_console();
  broker->sent.clear();
  app->cancel_all_orders();
  EXPECT_THAT(broker->sent, ElementsAre("cancelOrder 502", "cancelOrder 503", "cancelOrder 480"));
  // The broker's answers: the filled entry cannot be cancelled, the stop-loss and the earlier
  // run's order are; a later report of one of them is not counted twice.
  app->error(kEntry, 10148, "OrderId 502 that needs to be cancelled cannot be cancelled, state: Filled.");
  app->error(kExit, 202, "Order Canceled - reason:");
  app->orderStatus(kExit, "Cancelled", 0, 200, 0, 9002, 0, 0, 0, "", 0);
  app->orderStatus(kExit, "Cancelled", 0, 200, 0, 9002, 0, 0, 0, "", 0);
  app->report_cancel_all();
  const std::regex stamped(R"(\[\d\d:\d\d:\d\d\] (.*))");
  std::vector<std::string> messages;
  for (const auto& line : console_lines()) {
    std::smatch m;
    if (std::regex_match(line, m, stamped)) messages.push_back(m[1]);
  }
  EXPECT_THAT(messages, ElementsAre("Cancellation sent for app order 502", "Cancellation sent for app order 503",
                                    "Skipped external order 0 (not created by app)",
                                    "Cancellation sent for app order 480",
                                    "Asked IB to cancel 3 app orders, left 1 external orders untouched",
                                    "⚠️  AAPL_C_150.00_20250117: 200 AAPL shares without a stop-loss - Resume protects them",
                                    "App order 502 was not cancelled - it has already filled",
                                    "Cancelled app order 503",
                                    "Cancelled 1 app orders, left 1 external orders untouched",
                                    "1 app orders were not cancelled by IB: [502]",
                                    "No answer from IB yet for app orders [480] - their cancellations were sent; "
                                    "check them in TWS"));
  const auto engine_state = app->read_state();
  EXPECT_EQ(engine_state.active_orders().keys(), std::vector<OrderId>{0});
  // Stopped until the user starts it again, and saved so.
  EXPECT_TRUE(engine_state.position_states().find(key_)->paused);
  const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150.0, "20250117");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->paused);
  EXPECT_TRUE(saved->entry && saved->exit);
}

TEST_F(HedgeCycleTest, AnOrderTheBrokerEndsHoldsTheStrategyWithTheReasonUntilResume) {
  struct Case {
    const char* name;
    Phase start;
    std::function<void(IBApp&)> broker_says;
    std::string log;       // the order-log line that names the order and the reason
    std::string status;    // the panel's description, red
    std::string resumed;   // the order Resume places
  };
  const Case cases[] = {
      {"stop-loss rejected, then Inactive", Phase::kHedged,
       [](IBApp& app) {
         app.error(kExit, 201, "Order rejected - reason:Insufficient shares");
         app.orderStatus(kExit, "Inactive", 0, 200, 0, 9002, 0, 0, 0, "", 0);
       },
       "Stop-loss order 503 rejected by IB: Insufficient shares - 200 AAPL shares without a stop-loss - use "
       "Resume to place it again",
       "Stop-loss order rejected by IB: Insufficient shares - 200 shares without a stop-loss", "SELL 200 145.5/145.25"},
      {"stop-loss made inactive", Phase::kHedged,
       [](IBApp& app) { app.orderStatus(kExit, "Inactive", 0, 200, 0, 9002, 0, 0, 0, "", 0); },
       "Stop-loss order 503 made inactive by IB: Inactive - 200 AAPL shares without a stop-loss - use Resume to "
       "place it again",
       "Stop-loss order made inactive by IB: Inactive - 200 shares without a stop-loss", "SELL 200 145.5/145.25"},
      {"stop-loss cancelled by the system", Phase::kHedged,
       [](IBApp& app) {
         app.error(kExit, 202, "Order Canceled - reason:Expired");
         app.orderStatus(kExit, "Cancelled", 0, 200, 0, 9002, 0, 0, 0, "", 0);
       },
       "Stop-loss order 503 cancelled by IB: Expired - 200 AAPL shares without a stop-loss - use Resume to place "
       "it again",
       "Stop-loss order cancelled by IB: Expired - 200 shares without a stop-loss", "SELL 200 145.5/145.25"},
      {"entry made inactive: flat, not pending", Phase::kEntryPending,
       [](IBApp& app) { app.orderStatus(kEntry, "Inactive", 0, 200, 0, 9001, 0, 0, 0, "", 0); },
       "Entry order 502 made inactive by IB: Inactive - no shares held - use Resume to place it again",
       "Entry order made inactive by IB: Inactive", "BUY 200 150.0/150.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(HedgeSide::kCall);
    reach(c.start);
    const std::size_t placed = broker->orders.size();
    clear_console();
    c.broker_says(*app);
    // Believed, told once, and nothing placed on its own.
    EXPECT_EQ(broker->orders.size(), placed);
    const auto log = order_log(key_);
    EXPECT_EQ(std::count(log.begin(), log.end(), c.log), 1) << ::testing::PrintToString(log);
    EXPECT_THAT(console_lines(), ::testing::Contains(::testing::StartsWith("✋ STRATEGY HELD: " + key_ + " - ")));
    EXPECT_EQ(app->get_position_status(key_).emoji, "🔴");
    EXPECT_EQ(app->get_position_status(key_).description, c.status);
    EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
    ASSERT_EQ(broker->orders.size(), placed + 1);
    EXPECT_EQ(placed_text(placed), c.resumed);
  }
}

TEST_F(HedgeCycleTest, TheBrokersAnswerToACancellationSettlesTheOrder) {
  // A paused strategy's entry cancellation is answered: not found (10147), or filled (10148).
  for (const bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "10148 filled" : "10147 not found");
    open_session(HedgeSide::kCall);
    reach(Phase::kPausedPending);
    if (filled)
      app->error(kEntry, 10148, "OrderId 502 that needs to be cancelled cannot be cancelled, state: Filled.");
    else
      app->error(kEntry, 10147, "OrderId 502 that needs to be cancelled is not found.");
    EXPECT_THAT(order_log(key_), ::testing::Contains(filled ? "Order 502 was not cancelled - it has filled"
                                                            : "Order 502 was not cancelled - IB does not know it"));
    const std::size_t placed = broker->orders.size();
    // Resume no longer waits for the order: it protects the shares the fill brought, or enters.
    EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
    ASSERT_EQ(broker->orders.size(), placed + 1);
    EXPECT_EQ(placed_text(placed), filled ? "SELL 200 145.5/145.25" : "BUY 200 150.0/150.5");
  }
}

TEST_F(HedgeCycleTest, AnOrderSentAndNotReportedYetIsCancelledByPauseCancelAllAndCleanUp) {
  // The entry went out; the broker has not echoed it when the user acts.
  enum class Act { kPause, kCancelAll, kCleanUp };
  for (const Act act : {Act::kPause, Act::kCancelAll, Act::kCleanUp}) {
    SCOPED_TRACE(static_cast<int>(act));
    open_session(HedgeSide::kCall);
    arm();
    ASSERT_FALSE(app->has_active_order(kEntry));
    broker->sent.clear();
    switch (act) {
      case Act::kPause: app->pause_position(0); break;
      case Act::kCancelAll: app->cancel_all_orders(); break;
      case Act::kCleanUp: app->cleanup_orphaned_position_state(key_, "Position removed"); break;
    }
    EXPECT_THAT(broker->sent, ElementsAre("cancelOrder 502"));
  }
  EXPECT_THAT(console_lines(), ::testing::Contains(::testing::HasSubstr("Cancelling order 502 not reported yet")));
}

TEST_F(HedgeCycleTest, CancellationNotSentIsNeitherCountedNorForgotten) {
  reach(Phase::kEntryPending);
  broker->connected = false;
  clear_console();
  EXPECT_EQ(app->cleanup_orphaned_position_state(key_, "Position removed"), 0);
  EXPECT_TRUE(console_has("✅ CLEANUP COMPLETE: Cancelled 0 orders"));
  const auto engine_state = app->read_state();
  EXPECT_TRUE(engine_state.active_orders().contains(kEntry));
  EXPECT_FALSE(engine_state.position_states().contains(key_));
}

TEST_F(HedgeCycleTest, CleanupReleasesEverythingHeldForAPositionThatIsGone) {
  reach(Phase::kHedged);
  clear_console();
  broker->sent.clear();
  EXPECT_EQ(app->cleanup_orphaned_position_state(key_, "Position closed in portfolio"), 2);
  EXPECT_THAT(broker->sent, ElementsAre("cancelOrder 502", "cancelOrder 503"));
  const std::string rule(70, '=');
  EXPECT_TRUE(console_has_in_order({"", rule, "🧹 CLEANING UP ORPHANED STATE: AAPL_C_150.00_20250117",
                                    "   Reason: Position closed in portfolio", "   Cancelling entry order 502",
                                    "   Cancelling exit order 503"}));
  EXPECT_TRUE(console_has_in_order({"   Removed persistence entries for AAPL C $150.0", "   Removed from position_states",
                                    "   Removed from order_logs", "✅ CLEANUP COMPLETE: Cancelled 2 orders", rule,
                                    ""}));
  const auto engine_state = app->read_state();
  EXPECT_FALSE(engine_state.position_states().contains(key_));
  EXPECT_FALSE(engine_state.order_logs().count(key_));
  EXPECT_TRUE(engine_state.active_orders().empty());
  EXPECT_FALSE(engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117"));
  EXPECT_EQ(app->cleanup_orphaned_position_state(key_, "again"), 0);
}

TEST_F(HedgeCycleTest, KeysThatDoNotSplitIntoFourPartsKeepTheirSavedRecords) {
  clear_console();
  StateAccess::with_state_for_testing(*app, [](StateAccess& state) {
    state.position_states().insert_or_assign("BRK_B_C_1.00_2025", PositionState{});
    state.position_states().insert_or_assign("X_C_abc_2025", PositionState{});
  });
  app->cleanup_orphaned_position_state("BRK_B_C_1.00_2025", "r");
  EXPECT_FALSE(console_has("   Removed persistence entries for BRK B $1.0"));
  app->cleanup_orphaned_position_state("X_C_abc_2025", "r");
  EXPECT_TRUE(console_has(
      "   Warning: Could not parse position_key for persistence cleanup: could not convert string to float: 'abc'"));
  EXPECT_TRUE(console_has("   Removed from position_states"));
}

// The window has no panel for the position (not built yet after a restart, or its removal's
// hand-off still on its way): the strategy's reports are its own as ever. Nothing is released or
// cancelled, the report is saved, and a fill gets its next order.
TEST_F(HedgeCycleTest, ReportsForAPositionWithoutAPanelAreTheStrategysAsEver) {
  const struct {
    const char* name;
    std::function<void(HedgeCycleTest&)> event;
    std::size_t orders;  // placed in all
  } cases[] = {
      {"open order", [](HedgeCycleTest& t) { t.report(kEntry, "Submitted", 9001); }, 1},
      {"fill", [](HedgeCycleTest& t) { t.fill(kEntry, 150.25); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(HedgeSide::kCall);
    arm();
    {
      auto lock = app->lock_state();
      window->forget_panels();
    }
    app->openOrder(kEntry, broker->orders[0].contract, reported_order(broker->orders[0].order, 9001),
                   order_state("PreSubmitted"));
    clear_console();
    c.event(*this);
    for (const auto& line : console_lines()) EXPECT_EQ(line.find("not found in GUI"), std::string::npos) << line;
    ASSERT_TRUE(has_state(key_));
    EXPECT_TRUE(broker->of("cancelOrder").empty());
    ASSERT_EQ(broker->orders.size(), c.orders);
    if (c.orders == 2) {
      EXPECT_EQ(placed_text(1), "SELL 200 145.5/145.25");
      EXPECT_EQ(state_of(key_).exit_order_id(), kExit);
    }
    const auto engine_state = app->read_state();
    const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
    ASSERT_TRUE(saved && saved->entry);
    EXPECT_EQ(saved->entry->perm_id, 9001);
  }
}

// Every report of an order goes to the strategy whose ledger holds it, never to one that only
// names the id as its current order (an earlier run's order the broker's lists named, whose id
// the broker hands out again), and reports of an order the cycle has moved on from still reach
// its strategy's order log.
TEST_F(HedgeCycleTest, AnOrdersReportsGoToTheStrategyWhoseLedgerHoldsIt) {
  make_first_run_engine();
  const broker::Contract msft = option_contract("MSFT", "C", 300, "20250117");
  const PositionKey msft_key = base::generate_position_key("MSFT", "C", 300, "20250117");
  window->act_as_gui_thread();
  start_session({contract_, msft}, kNextValidId);
  finish_open_orders();
  arm();  // AAPL's entry: 502
  ASSERT_EQ(app->initialize_position_trading(1, make_strategy_config("2", "300", "300.5", "295.5", "295.25")),
            PlacementOutcome::kPlaced);
  ASSERT_EQ(broker->orders.size(), 2u);
  const OrderId msft_entry = broker->orders[1].id;  // in MSFT's ledger
  // AAPL's strategy names the same id as its current entry, though no order of its ledger.
  StateAccess::with_state_for_testing(
      *app, [&](StateAccess& s) { s.position_state(key_).ledger.current_order_is(OrderLeg::kEntry, msft_entry); });
  report(msft_entry, "Submitted", 9003);
  fill(msft_entry, 300.25);
  // MSFT's entry filled: its own stop-loss follows, AAPL's strategy places nothing.
  ASSERT_EQ(broker->orders.size(), 3u);
  EXPECT_EQ(broker->orders[2].contract.symbol, "MSFT");
  EXPECT_EQ(broker->orders[2].order.action, "SELL");
  EXPECT_EQ(state_of(msft_key).exit_order_id(), broker->orders[2].id);
  EXPECT_FALSE(state_of(key_).exit_order_id());
  EXPECT_FALSE(state_of(key_).current_position);
  EXPECT_EQ(state_of(msft_key).ledger.shares(), 200.0);
  // A report of MSFT's filled entry, no longer its current order, still reaches its log.
  broker::Execution exec;
  exec.orderId = msft_entry;
  exec.execId = "0000e0d5.65ee8f1d.01.01";
  exec.shares = 200;
  exec.price = 300.25;
  app->execDetails(-1, create_stock_contract("MSFT"), exec);
  EXPECT_EQ(order_log(msft_key).back(), "Execution: 200.0 @ $300.25");
  EXPECT_EQ(state_of(msft_key).ledger.shares(), 200.0);  // counted once
}

// The portfolio's word that the option is closed releases its strategy, in the engine, before
// the window removes the record; a strategy whose shares are held leaves them without a
// stop-loss (it is cancelled with the strategy), and that is said with their number.
TEST_F(HedgeCycleTest, AClosedPositionReleasesItsStrategyOnThePortfoliosWordAndNamesItsSharesLeftBare) {
  struct Case {
    const char* name;
    Phase phase;
    std::vector<std::string> cancels;
    std::optional<std::string> bare;  // the console's line of shares left without a stop-loss
  };
  const Case cases[] = {
      {"entry pending", Phase::kEntryPending, {"cancelOrder 502"}, std::nullopt},
      {"hedged",
       Phase::kHedged,
       {"cancelOrder 502", "cancelOrder 503"},
       "   ⚠️ 200 AAPL shares of the strategy are left without a stop-loss - its stop-loss order 503 is cancelled with it"},
      {"paused with its shares bare",
       Phase::kPausedHedged,
       {"cancelOrder 502"},
       "   ⚠️ 200 AAPL shares of the strategy are left without a stop-loss - no stop-loss of it works"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(HedgeSide::kCall);
    reach(c.phase);
    if (c.phase == Phase::kPausedHedged) report(kExit, "Cancelled", 9002);
    window->act_as_gui_thread();
    broker->sent.clear();
    clear_console();
    app->updatePortfolio(contract_, 0, 0, 0, 0, 0, 0, "DU123456");
    window->drain();
    EXPECT_FALSE(has_state(key_));
    EXPECT_THAT(broker->of("cancelOrder"), ElementsAreArray(c.cancels));
    EXPECT_TRUE(console_has("   Reason: Position closed in portfolio"));
    EXPECT_TRUE(console_has("   Cleaning up IBApp state for position_key: " + key_));
    if (c.bare) {
      EXPECT_TRUE(console_has(*c.bare));
      EXPECT_EQ(window->last_status(), "⚠️ " + key_ + ": 200 AAPL shares of the strategy are left without a stop-loss "
                                       "(Position closed in portfolio)");
    } else {
      for (const auto& line : console_lines()) EXPECT_EQ(line.find("left without a stop-loss"), std::string::npos) << line;
    }
  }
}

TEST_F(HedgeCycleTest, InvalidIndexArmsNothing) {
  clear_console();
  EXPECT_EQ(app->initialize_position_trading(1, config()), PlacementOutcome::kInvalidIndex);
  EXPECT_TRUE(console_has("Error: Invalid position index 1"));
  EXPECT_TRUE(broker->orders.empty());
  app->pause_position(1);
  EXPECT_EQ(app->resume_position(1), PlacementOutcome::kInvalidIndex);
  const auto engine_state = app->read_state();
  EXPECT_TRUE(engine_state.position_states().empty());
}

// Settings are read before the strategy is stored: a text no order can carry leaves no
// running strategy without orders, and no order id is used up.
TEST_F(HedgeCycleTest, ArmingWithSettingsNoOrderCanCarryStoresAndSendsNothing) {
  const struct {
    StrategyConfig config;
    const char* reason;
  } cases[] = {
      {make_strategy_config("x", "150", "150.5", "145", "144"), "invalid decimal text for position size: 'x'"},
      {make_strategy_config("2", "abc", "150.5", "145", "144"), "could not convert string to float: 'abc'"},
      {make_strategy_config("2", "150", "inf", "145", "144"), "could not convert string to float: 'inf'"},
      {make_strategy_config("2", "150", "150.5", "nan", "144"), "could not convert string to float: 'nan'"},
      {make_strategy_config("2", "150", "150.5", "145", "1e400"), "could not convert string to float: '1e400'"},
      {{{"position_size", "2"}, {"entry_trigger", "150"}, {"entry_exec", "150.5"}}, "missing setting 'sl_trigger'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    clear_console();
    EXPECT_EQ(app->initialize_position_trading(0, c.config), PlacementOutcome::kUnusableSettings);
    EXPECT_FALSE(has_state(key_));
    EXPECT_TRUE(console_has(std::string("❌ Start refused for AAPL_C_150.00_20250117: ") + c.reason));
    EXPECT_EQ(order_log(key_).back(), std::string("Start refused - ") + c.reason);
  }
  EXPECT_TRUE(broker->orders.empty());
  EXPECT_EQ(app->nextId(), 502);
}

TEST_F(HedgeCycleTest, PausedStrategyTakesNewSettingsThatAResumeThenUses) {
  reach(Phase::kEntryPending);
  const StrategyConfig fixed = make_strategy_config("1", "151", "151.5", "146", "145.5");
  EXPECT_EQ(app->replace_strategy_config(0, fixed), PlacementOutcome::kRefused);  // running
  app->pause_position(0);
  EXPECT_EQ(app->replace_strategy_config(0, make_strategy_config("1", "151", "151.5", "inf", "1")),
            PlacementOutcome::kUnusableSettings);
  EXPECT_EQ(state_of(key_).config, config());
  EXPECT_EQ(order_log(key_).back(), "Settings not taken - could not convert string to float: 'inf'");
  EXPECT_EQ(app->replace_strategy_config(0, fixed), PlacementOutcome::kPlaced);
  EXPECT_EQ(state_of(key_).config, fixed);
  EXPECT_TRUE(state_of(key_).paused);
  cancelled(kEntry);  // nothing is placed while the paused entry still works
  EXPECT_EQ(app->resume_position(0), PlacementOutcome::kPlaced);
  EXPECT_EQ(placed_text(broker->orders.size() - 1), side_text("{E} 100 151.0/151.5", side_));
  EXPECT_EQ(app->replace_strategy_config(1, fixed), PlacementOutcome::kInvalidIndex);
}

}  // namespace
}  // namespace tarnwick::engine::test
