// Every order decided from evidence, the account's stock included, against the simulated paper
// broker over loopback. The account holds 100 AAPL of its own beside the hedge and has a SELL
// order of its own working; the hedge is 2 contracts, 200 shares. Cases: a broker that forgets
// the day (on reconnection and at a restart), part fills, withheld end markers, and the strategy
// file keeping its settings through restarts. After each: exactly one working hedge order of the
// right side and size for the stock the strategy holds, the file naming it, no order doubled,
// the user's own shares and order untouched, and the console saying what was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "live_session.h"
#include "strategy_file_forms.h"

namespace tarnwick::engine::test {
namespace {

using sim::SimBroker;

const StrategyConfig kConfig = make_strategy_config("2", "150", "150.5", "145.5", "145.25");
constexpr double kStart = 149, kCross = 150.2, kBack = 145.4;
const std::string kKey = "AAPL_C_150.00_20250117";
constexpr double kOwnShares = 100;

class LiveEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override { open_market(); }
  void open_market() {
    session.reset();
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    sim->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
    sim->add_position({.contract = sim::stock("AAPL"), .quantity = kOwnShares, .avg_cost = 120.0});
    sim->set_price("AAPL", kStart);
    sim->start();
    add_users_order();
  }
  void TearDown() override { session.reset(); }
  void add_users_order() {
    users_order = sim->add_user_order({.contract = sim::stock("AAPL"),
                                       .spec = {.action = "SELL", .total_quantity = 100, .order_type = "LMT",
                                                .lmt_price = 400.0, .tif = "GTC"}});
  }
  // The broker forgets the day (the user's order too, which the user then enters again).
  void new_day(std::chrono::milliseconds down = std::chrono::milliseconds(0)) {
    sim->restart_new_day(down);
    add_users_order();
  }

  void start_program() {
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(panels));
  }
  void arm() {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
              PlacementOutcome::kPlaced);
    ASSERT_TRUE(hedge_in_place("BUY", 200));
  }
  void reconnect() {
    ASSERT_TRUE(session->reconnect_after_drop());
  }
  // The program is down while `meanwhile` happens at the broker, then starts again.
  void restart_program(const std::function<void()>& meanwhile = [] {}) {
    session.reset();
    meanwhile();
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  std::vector<sim::OrderRecord> hedge_orders() const {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if (o.spec.order_ref.rfind("tarnwick:", 0) == 0) out.push_back(o);
    return out;
  }
  std::optional<sim::OrderRecord> working_hedge() const {
    for (const auto& o : hedge_orders())
      if (o.working()) return o;
    return std::nullopt;
  }
  int working_hedges() const {
    int n = 0;
    for (const auto& o : hedge_orders()) n += o.working() ? 1 : 0;
    return n;
  }
  double stock() const {
    const auto p = sim->position("AAPL");
    return p ? p->quantity : 0.0;
  }
  bool users_order_untouched() const {
    const auto o = sim->order(users_order);
    return o && o->working() && o->filled == 0;
  }
  // Exactly one working hedge order, `action` for `shares`, the engine's and the file's; the
  // user's own order still working.
  bool hedge_in_place(const std::string& action, double shares) {
    const bool ok = eventually(
        [&] {
          if (working_hedges() != 1) return false;
          const auto working = working_hedge();
          if (working->spec.action != action || working->spec.total_quantity != shares) return false;
          return session->with_state([&](const IBApp::StateView& engine_state) {
            const PositionState* state = engine_state.position_states().find(kKey);
            if (!state || state->paused) return false;
            const bool entry = action == "BUY";
            if ((entry ? state->entry_order_id() : state->exit_order_id()) != working->order_id) return false;
            const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
            const auto& record = saved ? (entry ? saved->entry : saved->exit) : std::nullopt;
            return record && record->perm_id == working->perm_id;
          });
        },
        std::chrono::seconds(8));
    if (!ok) ADD_FAILURE() << "no single working " << action << " " << shares << " order\n" << describe();
    EXPECT_TRUE(users_order_untouched()) << describe();
    return ok;
  }
  bool console_has(const std::string& part) const { return session->console_text().find(part) != std::string::npos; }
  int count_in_console(const std::string& part) const {
    const std::string text = session->console_text();
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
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
  int entry_id() const { return *session->app->position_state(kKey)->entry_order_id(); }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
  int users_order = 0;
  std::size_t panels = 1;  // the option positions the account holds
};

// The entry fills while the program is cut off, then the broker forgets the day: its lists are
// empty, the stock still shows the 200 shares. Never a second entry: their stop-loss.
TEST_F(LiveEvidenceTest, EntryFilledThenTheDayForgottenGetsItsStopLossOnReconnection) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  sim->restart_listener(std::chrono::milliseconds(300));
  sim->fill_order(entry, kCross);
  new_day(std::chrono::milliseconds(300));
  ASSERT_EQ(stock(), kOwnShares + 200);
  sim->set_price("AAPL", kCross);  // the price stays above the entry's trigger
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_TRUE(eventually([&] { return console_has("🛡️ SHARES HELD, ORDER NOT AT IB: " + kKey + " entry order " +
                                                  std::to_string(entry)); }))
      << describe();
  EXPECT_FALSE(console_has("ORDER NOT AT IB AFTER RECONNECTING"));
  EXPECT_EQ(stock(), kOwnShares + 200);
  // The stop-loss fills: the account is back to its own 100 shares, and the cycle goes on.
  sim->set_price("AAPL", kBack);
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_EQ(stock(), kOwnShares);
}

TEST_F(LiveEvidenceTest, EntryFilledThenTheDayForgottenGetsItsStopLossAtARestart) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  ASSERT_NO_FATAL_FAILURE(restart_program([&] {
    sim->fill_order(entry, kCross);
    new_day();
  }));
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_FALSE(console_has("no longer exists - cleaning up"));
  EXPECT_TRUE(console_has("that may be the strategy's - PermId")) << describe();
  EXPECT_EQ(stock(), kOwnShares + 200);
  // Start All over it now (the strategy is running: refused) places nothing.
  EXPECT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
            PlacementOutcome::kRefused);
  EXPECT_EQ(working_hedges(), 1);
}

// Flat strategies, a call and a put on two stocks, whose working entries the broker forgot with
// the day: each keeps its record and gets its entry placed again, once, with a line saying so;
// the account's own 100 shares never count as a strategy's. Forgotten while the program runs (a
// reconnection) and while it is down (a restart); a second restart then finds the new entries
// and places nothing more. (On one stock a call's and a put's entries filled together would
// leave the stock as it was: such strategies are held, never placed again on a guess.)
TEST_F(LiveEvidenceTest, FlatStrategiesWhoseEntriesWereForgottenGetThemPlacedAgainOnce) {
  const std::string put_key = "MSFT_P_400.00_20250117";
  const StrategyConfig put_config = make_strategy_config("2", "397", "396.5", "402", "402.5");
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "at a restart" : "on a reconnection");
    session.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));
    open_market();
    sim->add_position({.contract = sim::option("MSFT", "P", 400, "20250117"), .quantity = 2, .avg_cost = 300.0});
    sim->set_price("MSFT", 400.0);
    panels = 2;
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
              PlacementOutcome::kPlaced);
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(1, put_config); }),
              PlacementOutcome::kPlaced);
    // One working entry per strategy, under its own reference, the file naming it.
    const auto entries_in_place = [&] {
      return eventually(
          [&] {
            int call = 0, put = 0;
            for (const auto& o : hedge_orders()) {
              if (!o.working()) continue;
              const bool is_call = o.spec.order_ref.find(kKey) != std::string::npos;
              (is_call ? call : put) += o.spec.action == (is_call ? "BUY" : "SELL") && o.spec.total_quantity == 200;
            }
            if (call != 1 || put != 1 || working_hedges() != 2) return false;
            return session->with_state([&](const IBApp::StateView& engine_state) {
              for (const auto& [key, right] : {std::pair{kKey, "C"}, std::pair{put_key, "P"}}) {
                const PositionState* state = engine_state.position_states().find(key);
                const auto saved = key == kKey ? engine_state.persistence().get_strategy("AAPL", right, 150, "20250117")
                                               : engine_state.persistence().get_strategy("MSFT", right, 400, "20250117");
                if (!state || !state->entry_order_id() || state->held_reason || !saved || !saved->entry) return false;
                const auto at_broker = sim->order(*state->entry_order_id());
                if (!at_broker || !at_broker->working() || saved->entry->perm_id != at_broker->perm_id) return false;
              }
              return true;
            });
          },
          std::chrono::seconds(8));
    };
    ASSERT_TRUE(entries_in_place()) << describe();
    if (restart) {
      ASSERT_NO_FATAL_FAILURE(restart_program([&] { new_day(); }));
    } else {
      new_day(std::chrono::milliseconds(200));
      ASSERT_NO_FATAL_FAILURE(reconnect());
    }
    EXPECT_TRUE(entries_in_place()) << describe();
    EXPECT_EQ(hedge_orders().size(), 2u) << describe();  // the broker knows only the new ones: each placed once
    EXPECT_FALSE(console_has("no longer exists - cleaning up"));
    EXPECT_FALSE(console_has("STRATEGY HELD"));
    for (const std::string& key : {kKey, put_key})
      EXPECT_TRUE(console_has(restart ? "🔁 ENTRY NOT AT IB AFTER RESTART: " + key
                                      : "🔁 ORDER NOT AT IB AFTER RECONNECTING: " + key + " entry order"))
          << key << "\n" << describe();
    EXPECT_EQ(stock(), kOwnShares);
    EXPECT_TRUE(users_order_untouched());
    // A second restart finds both new entries working: linked, nothing placed.
    ASSERT_NO_FATAL_FAILURE(restart_program());
    EXPECT_TRUE(entries_in_place()) << describe();
    EXPECT_EQ(hedge_orders().size(), 2u);
    // The call's entry fills and is protected as before: the cycle goes on.
    sim->set_price("AAPL", kCross);
    EXPECT_TRUE(eventually([&] {
      for (const auto& o : hedge_orders())
        if (o.working() && o.spec.action == "SELL" && o.spec.order_ref.find(kKey + ":exit") != std::string::npos)
          return true;
      return false;
    })) << describe();
  }
}

// The reported sequence of the lost settings: the stop-loss works, the broker forgets the day
// while the program is connected (the stop-loss is placed again), two restarts, then the
// stop-loss fills: the next entry is placed from the settings the file kept.
TEST_F(LiveEvidenceTest, SettingsSurviveTheForgottenDayAndTwoRestartsAndTheCycleGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  new_day(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(reconnect());
  ASSERT_TRUE(eventually([&] { return console_has("🔁 ORDER NOT AT IB AFTER RECONNECTING: " + kKey + " stop-loss order"); }))
      << describe();
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_NO_FATAL_FAILURE(restart_program());
    ASSERT_TRUE(hedge_in_place("SELL", 200));
    const auto saved = session->app->saved_strategy("AAPL", "C", 150, "20250117");
    ASSERT_TRUE(saved && saved->exit);
    EXPECT_NE(find_setting(saved->exit->config, setting::kEntryTrigger), nullptr);
    EXPECT_NE(find_setting(saved->exit->config, setting::kEntryExec), nullptr);
  }
  // Two more half-cycles.
  sim->set_price("AAPL", kBack);
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_FALSE(console_has("missing setting"));
  sim->set_price("AAPL", kCross);
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_EQ(stock(), kOwnShares + 200);
}

// One and two restarts at each point of a cycle, each followed by two more half-cycles: the
// settings stay in the file and the cycle goes on.
TEST_F(LiveEvidenceTest, RestartsAtEveryPointOfACycleKeepItCycling) {
  for (const bool hedged : {false, true}) {
    for (const int restarts : {1, 2}) {
      SCOPED_TRACE(std::string(hedged ? "stop-loss working" : "entry working") + ", " + std::to_string(restarts) +
                   " restarts");
      session.reset();  // the last round's program ends before its file goes (Windows keeps an open file)
      std::filesystem::remove(dir.file("strategy_state.json"));
      open_market();
      ASSERT_NO_FATAL_FAILURE(start_program());
      ASSERT_NO_FATAL_FAILURE(arm());
      if (hedged) {
        sim->set_price("AAPL", kCross);
        ASSERT_TRUE(hedge_in_place("SELL", 200));
      }
      for (int i = 0; i < restarts; ++i) ASSERT_NO_FATAL_FAILURE(restart_program());
      ASSERT_TRUE(hedge_in_place(hedged ? "SELL" : "BUY", 200));
      sim->set_price("AAPL", hedged ? kBack : kCross);
      EXPECT_TRUE(hedge_in_place(hedged ? "BUY" : "SELL", 200));
      sim->set_price("AAPL", hedged ? kCross : kBack);
      EXPECT_TRUE(hedge_in_place(hedged ? "SELL" : "BUY", 200));
      EXPECT_FALSE(console_has("missing setting"));
    }
  }
}

// Paused while hedged, the program stops: at the next start the shares that the pause left
// without a stop-loss are named where the trader looks, as the Pause named them, and nothing
// is placed until Resume.
TEST_F(LiveEvidenceTest, APausedStrategysBareSharesAreNamedAgainAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  const std::string line = "200 AAPL shares without a stop-loss - Resume protects them";
  const std::string console_line = "⚠️  " + kKey + ": " + line;
  session->on_gui([&] { session->app->pause_position(0); return true; });
  ASSERT_TRUE(eventually([&] { return console_has(console_line); })) << describe();
  ASSERT_EQ(working_hedges(), 0);
  ASSERT_NO_FATAL_FAILURE(restart_program());
  EXPECT_TRUE(eventually([&] { return console_has(console_line); })) << describe();
  // Shown in the status bar (which the account's updates, ending at their own pace, may take over).
  EXPECT_TRUE(eventually([&] { return !session->window.calls_starting("update_status: " + line).empty(); }))
      << session->window.last_status();
  EXPECT_THAT(session->window.order_log_box(kKey), ::testing::Contains(::testing::HasSubstr(line)));
  EXPECT_EQ(session->app->get_position_status(kKey),
            (PositionStatus{"⚪", "Paused - 200 AAPL shares without a stop-loss - Resume protects them"}));
  EXPECT_EQ(working_hedges(), 0);
  EXPECT_EQ(stock(), kOwnShares + 200);
  session->on_gui([&] { return session->app->resume_position(0); });
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  // (The status bar may have moved on since: the account's updates end in a line of their own.)
  EXPECT_TRUE(eventually([&] {
    return !session->window.calls_starting("update_status: 200 AAPL shares protected again - stop-loss placed").empty();
  })) << session->window.last_status();
}

// A part fill, then the rest cancelled in the platform: the 100 filled shares get a stop-loss for
// 100, announced, and it holds through a restart.
TEST_F(LiveEvidenceTest, PartFilledEntryWhoseRestIsCancelledGetsAStopLossForTheFilledShares) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  sim->fill_order(entry, 150.3, 100);
  sim->cancel_by_user(entry);
  EXPECT_TRUE(hedge_in_place("SELL", 100));
  EXPECT_TRUE(console_has("🧩 ENTRY PART FILLED for " + kKey + ": 100 shares @ $150.30")) << describe();
  EXPECT_EQ(stock(), kOwnShares + 100);
  ASSERT_NO_FATAL_FAILURE(restart_program());
  EXPECT_TRUE(hedge_in_place("SELL", 100));
  sim->set_price("AAPL", kBack);  // the stop-loss sells the 100, the full entry comes next
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_EQ(stock(), kOwnShares);
}

// A part-filled entry's stop-loss fills in part and its rest is cancelled in TWS: Resume
// protects what the strategy's own fills leave, 50 shares, never more.
TEST_F(LiveEvidenceTest, PartFilledStopLossOfAPartFilledEntryIsReprotectedForTheSharesLeft) {
  {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    const int entry = entry_id();
    sim->fill_order(entry, 150.3, 100);
    sim->cancel_by_user(entry);
    ASSERT_TRUE(hedge_in_place("SELL", 100));
    const int stop_loss = working_hedge()->order_id;
    sim->fill_order(stop_loss, 145.4, 50);
    sim->cancel_by_user(stop_loss);
    ASSERT_TRUE(eventually([&] { return working_hedges() == 0; }));
    ASSERT_TRUE(eventually([&] {
      return session->with_state([&](const IBApp::StateView& engine_state) {
        const PositionState* state = engine_state.position_states().find(kKey);
        return state && !state->exit_order_id() && state->ledger.shares() == 50;
      });
    })) << describe();
    session->on_gui([&] { return session->app->resume_position(0); });
    EXPECT_TRUE(hedge_in_place("SELL", 50));
    EXPECT_EQ(stock(), kOwnShares + 50);
  }
}

// The broker ends the strategy's order itself: believed, nothing retried on its own, the
// panel red with the reason; Resume places it again.
TEST_F(LiveEvidenceTest, AnOrderTheBrokerEndsIsTakenAsEndedAndResumePlacesItAgain) {
  enum class Ending { kRejected, kInactive, kCancelledBySystem };
  for (const Ending ending : {Ending::kRejected, Ending::kInactive, Ending::kCancelledBySystem})
  for (const bool entry_filled : {false, true}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(ending)) + (entry_filled ? ", stop-loss" : ", entry"));
    session.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));  // the last round's strategy is not this one's
    open_market();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    if (entry_filled) {
      sim->set_price("AAPL", kCross);
      ASSERT_TRUE(hedge_in_place("SELL", 200));
    }
    const int id = working_hedge()->order_id;
    switch (ending) {
      case Ending::kRejected: sim->reject_order(id, "Insufficient margin"); break;
      case Ending::kInactive: sim->make_inactive(id); break;
      case Ending::kCancelledBySystem: sim->cancel_by_system(id, "Expired"); break;
    }
    ASSERT_TRUE(eventually([&] {
      return session->app->get_position_status(kKey).emoji == "🔴";
    })) << describe();
    const std::string held = "✋ STRATEGY HELD: " + kKey + " - " + (entry_filled ? "stop-loss" : "entry") + " order " +
                             std::to_string(id) + " for AAPL ";
    EXPECT_TRUE(eventually([&] { return console_has(held); })) << describe();
    EXPECT_EQ(count_in_console(held), 1);
    EXPECT_TRUE(console_has(entry_filled ? "200 AAPL shares without a stop-loss" : "no shares held")) << describe();
    const std::size_t placed = sim->request_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sim->wait_for_request("placeOrder", std::chrono::milliseconds(0), placed));  // no storm
    EXPECT_EQ(working_hedges(), 0);
    session->on_gui([&] { return session->app->resume_position(0); });
    EXPECT_TRUE(hedge_in_place(entry_filled ? "SELL" : "BUY", 200));
    EXPECT_EQ(stock(), kOwnShares + (entry_filled ? 200 : 0));
  }
}

// The broker makes the entry Inactive while the program runs: held with the reason, and after
// a restart still held with it, on either form of the strategy file. No line says it was
// cancelled while the program was down or that the strategy carries on; nothing is placed until
// Resume, which places it again.
TEST_F(LiveEvidenceTest, AnEntryMadeInactiveStaysHeldWithItsReasonAcrossARestart) {
  for (const bool plain_form : {false, true}) {
    SCOPED_TRACE(plain_form ? "file of perm ids and settings only" : "file of today");
    session.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));
    open_market();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    const int entry = entry_id();
    sim->make_inactive(entry);
    const std::string held = "✋ STRATEGY HELD: " + kKey + " - entry order " + std::to_string(entry) +
                             " for AAPL made inactive by IB";
    ASSERT_TRUE(eventually([&] { return console_has(held); })) << describe();
    session.reset();
    if (plain_form) keep_perm_ids_and_settings(dir.file("strategy_state.json"));
    const std::size_t requests = sim->request_count();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(eventually([&] { return console_has(held); })) << describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sim->wait_for_request("placeOrder", std::chrono::milliseconds(0), requests)) << describe();
    EXPECT_FALSE(console_has("cancelled while the program was not running")) << describe();
    EXPECT_FALSE(console_has("carries on")) << describe();
    EXPECT_FALSE(console_has("Entry order cancelled in TWS")) << describe();
    const PositionStatus status = session->app->get_position_status(kKey);
    EXPECT_EQ(status.emoji, "🔴");
    EXPECT_NE(status.description, "No active orders - unhedged");
    session->on_gui([&] { return session->app->resume_position(0); });
    EXPECT_TRUE(hedge_in_place("BUY", 200));
  }
}

// The user's hand in TWS: the stop-loss cut to 100 of the 200 shares fills, and the 100 left
// get their stop-loss before any new entry; the stop-loss cancelled leaves its shares held
// with a line naming them.
TEST_F(LiveEvidenceTest, TheUsersChangesToTheStopLossInTwsLeaveNoShareBareUnsaid) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  const int stop_loss = working_hedge()->order_id;
  sim->change_size_by_user(stop_loss, 100);
  ASSERT_TRUE(eventually([&] {
    const auto state = session->app->position_state(kKey);
    return state && state->ledger.order(stop_loss) && state->ledger.order(stop_loss)->shares == 100;
  }));
  EXPECT_TRUE(eventually([&] { return console_has("now sells 100 AAPL shares of the strategy's 200 - 100 AAPL shares "
                                                  "without a stop-loss"); })) << describe();
  EXPECT_EQ(session->app->get_position_status(kKey).description,
            "Stop-loss covers 100 of 200 shares - 100 AAPL shares without a stop-loss");
  EXPECT_EQ(working_hedge()->spec.total_quantity, 100);  // the user's order as the user made it
  sim->fill_order(stop_loss, kBack);
  EXPECT_TRUE(hedge_in_place("SELL", 100));
  EXPECT_EQ(stock(), kOwnShares + 100);
  EXPECT_TRUE(console_has("🛡️ STOP-LOSS FILLED, SHARES LEFT: " + kKey + " - 100 shares still held")) << describe();
  // The user cancels that one: held, the shares named; Resume protects them.
  sim->cancel_by_user(working_hedge()->order_id);
  EXPECT_TRUE(eventually([&] {
    return console_has("✋ STRATEGY HELD: " + kKey + " - stop-loss order ") &&
           console_has("cancelled in TWS - 100 AAPL shares without a stop-loss");
  })) << describe();
  session->on_gui([&] { return session->app->resume_position(0); });
  EXPECT_TRUE(hedge_in_place("SELL", 100));
}

// The program starts again and the strategy's entry fills before the window has built its
// panel (the GUI thread busy the while): the fill is the strategy's as ever. Its stop-loss goes
// out, nothing is cancelled, nothing of the strategy is removed. With the file in today's form
// and in its plain form (permanent ids and settings only).
TEST_F(LiveEvidenceTest, AFillBeforeTheRestartedWindowHasBuiltItsPanelIsTheStrategys) {
  for (const bool plain_form : {false, true}) {
    SCOPED_TRACE(plain_form ? "file of perm ids and settings only" : "file of today");
    session.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));
    open_market();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    const int entry = entry_id();
    session.reset();
    if (plain_form) keep_perm_ids_and_settings(dir.file("strategy_state.json"));
    // Started again, its window held up until the strategy is restored from the open orders.
    sim->hold_requests("reqPositions");
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
    ASSERT_TRUE(session->connect());
    session->window.block_gui_thread();
    struct Unblock {
      testing::RecordingWindow& window;
      ~Unblock() { window.unblock_gui_thread(); }
    } unblock{session->window};  // (on a failure too: the session closes on the GUI thread)
    sim->release_requests();
    ASSERT_TRUE(eventually([&] {
      const auto state = session->app->position_state(kKey);
      const bool reconciled = [&] {
        const IBApp::StateLock lock(*session->app);  // the message thread writes it under the lock
        return session->app->reconciliation_completed();
      }();
      return reconciled && state && state->entry_order_id() == entry;
    })) << describe();
    EXPECT_TRUE(session->app->listed_positions().empty());  // no panel yet
    sim->set_price("AAPL", kCross);  // the entry fills
    ASSERT_TRUE(eventually([&] { return working_hedge() && working_hedge()->spec.action == "SELL"; })) << describe();
    session->window.unblock_gui_thread();
    ASSERT_TRUE(session->wait_ready(panels));
    EXPECT_TRUE(hedge_in_place("SELL", 200));
    EXPECT_EQ(stock(), kOwnShares + 200);
    EXPECT_FALSE(console_has("not found in GUI")) << describe();
    EXPECT_FALSE(console_has("CLEANING UP ORPHANED STATE")) << describe();
    for (const auto& o : hedge_orders()) EXPECT_NE(o.status, "Cancelled") << describe();
  }
}

// The same changes made in TWS as the order fills, the change's reports and the fill's in one
// read: the order that follows is the one the reports one at a time call for (a stop-loss for
// the 300 the raised entry bought; for the cut stop-loss, one for the 100 it left, no entry),
// and nothing else goes out.
TEST_F(LiveEvidenceTest, ASizeChangedInTwsInTheSameReadAsItsFillIsWhatTheNextOrderFollows) {
  for (const bool entry : {true, false}) {
    SCOPED_TRACE(entry ? "entry raised to 300" : "stop-loss cut to 100");
    session.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));
    open_market();
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    if (!entry) {
      sim->set_price("AAPL", kCross);
      ASSERT_TRUE(hedge_in_place("SELL", 200));
    }
    const int id = working_hedge()->order_id;
    sim->set_faults({.coalesce = true});
    sim->change_size_and_fill(id, entry ? 300 : 100, entry ? kCross : kBack);
    sim->set_faults({});
    EXPECT_TRUE(hedge_in_place("SELL", entry ? 300 : 100));
    EXPECT_EQ(stock(), kOwnShares + (entry ? 300 : 100));
    EXPECT_EQ(hedge_orders().size(), entry ? 2u : 3u);  // nothing sent beside it
    EXPECT_FALSE(console_has("not taken up")) << describe();
  }
}

// The user raises the stop-loss above the strategy's 200 shares: warned of at once; when it
// fills it has sold the account's own 100 too, and the strategy is held with the figures,
// nothing placed (no entry that would buy on top). Resume starts a new cycle.
TEST_F(LiveEvidenceTest, AStopLossRaisedInTwsHoldsTheStrategyWhenItSellsBeyondItsShares) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  const int stop_loss = working_hedge()->order_id;
  sim->change_size_by_user(stop_loss, 300);
  EXPECT_TRUE(eventually([&] { return console_has("⚠️  " + kKey + ": stop-loss order " + std::to_string(stop_loss) +
                                                  " now sells 300 AAPL shares, 100 beyond the strategy's 200"); }))
      << describe();
  sim->fill_order(stop_loss, kBack);
  EXPECT_TRUE(eventually([&] {
    return console_has("✋ STRATEGY HELD: " + kKey + " - stop-loss order " + std::to_string(stop_loss) +
                       " (its size changed in TWS) filled 300 AAPL shares, 100 beyond the strategy's 200");
  })) << describe();
  const std::size_t requests = sim->request_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(sim->wait_for_request("placeOrder", std::chrono::milliseconds(0), requests));
  EXPECT_EQ(working_hedges(), 0);
  EXPECT_EQ(stock(), kOwnShares - 100);
  EXPECT_EQ(session->app->get_position_status(kKey).emoji, "🔴");
  sim->set_price("AAPL", kBack);
  session->on_gui([&] { return session->app->resume_position(0); });
  EXPECT_TRUE(hedge_in_place("BUY", 200));
}

// The user changes the entry's size (200 -> 300) and the stop-loss's trigger: the stop-loss
// covers the 300 the entry filled, the ledger holds the prices the broker holds, and once it
// fills the next entry is at the strategy's size again.
TEST_F(LiveEvidenceTest, AnEntryResizedAndAStopLossRepricedInTwsAreTakenIntoTheLedger) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  sim->change_size_by_user(entry, 300);
  ASSERT_TRUE(eventually([&] {
    const auto state = session->app->position_state(kKey);
    return state && state->ledger.order(entry) && state->ledger.order(entry)->shares == 300;
  }));
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 300));
  EXPECT_EQ(stock(), kOwnShares + 300);
  const int stop_loss = working_hedge()->order_id;
  sim->change_prices_by_user(stop_loss, 146.0, 145.75);
  EXPECT_TRUE(eventually([&] {
    const auto state = session->app->position_state(kKey);
    const LedgerOrder* order = state ? state->ledger.order(stop_loss) : nullptr;
    return order && order->trigger == 146.0 && order->limit == 145.75;
  })) << describe();
  sim->set_price("AAPL", 145.9);  // under the new trigger, above the old
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_EQ(stock(), kOwnShares);
}

// The same with an entry of an earlier run: the stop-loss covers the size the broker reports.
TEST_F(LiveEvidenceTest, AnEarlierRunsEntryResizedInTwsGetsAStopLossForWhatItFilled) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  ASSERT_NO_FATAL_FAILURE(restart_program());
  ASSERT_TRUE(hedge_in_place("BUY", 200));
  sim->change_size_by_user(entry, 300);
  ASSERT_TRUE(eventually([&] {
    return session->with_state([&](const IBApp::StateView& engine_state) {
      const OrderInfo* info = engine_state.active_orders().find(entry);
      return info && info->totalQuantity == 300;
    });
  }));
  sim->set_price("AAPL", kCross);
  EXPECT_TRUE(hedge_in_place("SELL", 300));
  EXPECT_EQ(stock(), kOwnShares + 300);
  sim->set_price("AAPL", kBack);
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_EQ(stock(), kOwnShares);
}

// The same part fill and cancellation while the program is down: found in the completed order's
// filled quantity at the restart.
TEST_F(LiveEvidenceTest, PartFillFoundAtARestartGetsItsStopLoss) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  ASSERT_NO_FATAL_FAILURE(restart_program([&] {
    sim->fill_order(entry, 150.3, 100);
    sim->cancel_by_user(entry);
  }));
  EXPECT_TRUE(hedge_in_place("SELL", 100));
  EXPECT_TRUE(console_has("🧩 PART FILLED, REST CANCELLED: " + kKey)) << describe();
}

// The open-order list's end never comes on the first request: asked for once more, the
// catch-up goes on, and a fill made meanwhile is acted on.
TEST_F(LiveEvidenceTest, AMissingEndMarkerIsAskedForAgainAndDoesNotStall) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  sim->withhold_end(sim::ListEnd::kOpenOrders, sim::Withhold::kFirstRequest);
  sim->restart_listener(std::chrono::milliseconds(200));
  sim->fill_order(entry, kCross);
  sim->set_price("AAPL", kCross);
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_TRUE(console_has("🔁 FILL FOUND AFTER RECONNECTING: " + kKey + " entry order " + std::to_string(entry)))
      << describe();
}

// Executions and completed orders never end: a fill reported live during the wait is applied.
TEST_F(LiveEvidenceTest, AFillReportedDuringTheWaitIsNotDropped) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->withhold_end(sim::ListEnd::kExecutions, sim::Withhold::kForGood);
  sim->withhold_end(sim::ListEnd::kCompletedOrders, sim::Withhold::kForGood);
  ASSERT_NO_FATAL_FAILURE(restart_program());
  sim->set_price("AAPL", kCross);  // fills during the wait for the lists' ends
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_EQ(stock(), kOwnShares + 200);
}

// Paused while the link was dead: the cancellation never went out. The reconnection sends it
// again, and Resume places nothing beside the working entry.
TEST_F(LiveEvidenceTest, PauseThatCouldNotBeSentIsSentAgainAndResumeWaits) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  sim->restart_listener(std::chrono::milliseconds(300));
  ASSERT_TRUE(eventually([&] { return !session->app->isConnected(); }));
  session->on_gui([&] {
    session->app->pause_position(0);
    return true;
  });
  ASSERT_TRUE(sim->order(entry)->working());
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_TRUE(eventually([&] { return !sim->order(entry)->working(); })) << describe();
  EXPECT_TRUE(console_has("⏸️ PAUSED STRATEGY'S ORDER STILL WORKS: " + kKey));
  ASSERT_TRUE(eventually([&] { return !session->app->has_active_order(entry); }));
  EXPECT_EQ(session->on_gui([&] { return session->app->resume_position(0); }), PlacementOutcome::kPlaced);
  EXPECT_TRUE(hedge_in_place("BUY", 200));
}

// The strategy file is unreadable at a restart, the earlier run's orders still at the broker.
class LiveUnreadableFileTest : public LiveEvidenceTest {
 protected:
  void restart_with_unreadable_file(const std::function<void()>& meanwhile = [] {}) {
    ASSERT_NO_FATAL_FAILURE(restart_program([&] {
      std::ofstream(dir.file("strategy_state.json"), std::ios::trunc) << R"({"AAPL": {"C": [)";
      meanwhile();
    }));
  }
  PlacementOutcome start() {
    return session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); });
  }
  // Once the engine's account shows the stock at `shares` (what Start judges the shares by).
  bool heard_stock(double shares) {
    return eventually([&] {
      return session->with_state([&](const IBApp::StateView& engine_state) {
        for (const auto& [key, record] : engine_state.stock_positions())
          if (record.symbol == "AAPL") return record.position == shares;
        return false;
      });
    });
  }
  // Once the engine has heard the order end.
  bool heard_over(int order_id) {
    return eventually([&] {
      return !sim->order(order_id)->working() && session->with_state([&](const IBApp::StateView& engine_state) {
        const OrderInfo* info = engine_state.active_orders().find(order_id);
        return !info || status_ends_order(info->status);
      });
    });
  }
};

// The earlier run's stop-loss still works: its shares are protected, so nothing is said to be
// without one, Start places nothing beside it, and once it fills live Start places a new entry
// rather than a stop-loss that would sell the user's own shares.
TEST_F(LiveUnreadableFileTest, TheEarlierRunsStopLossFillingAfterTheStartSellsNoneOfTheUsersShares) {
  constexpr double kOwn = 200;
  sim->add_position({.contract = sim::stock("AAPL"), .quantity = kOwn, .avg_cost = 120.0});
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(hedge_in_place("SELL", 200));
  const int stop_loss = working_hedge()->order_id;
  ASSERT_NO_FATAL_FAILURE(restart_with_unreadable_file());
  EXPECT_FALSE(console_has("no stop-loss followed")) << describe();
  EXPECT_EQ(start(), PlacementOutcome::kRefused);
  EXPECT_TRUE(console_has("Start refused for " + kKey + ": stop-loss orders [" + std::to_string(stop_loss) +
                          "] placed for this position by an earlier run still work at the broker and protect its "
                          "shares - nothing is placed beside them"))
      << describe();
  EXPECT_FALSE(console_has("cancel them in TWS"));
  sim->set_price("AAPL", kBack);
  ASSERT_TRUE(heard_over(stop_loss)) << describe();
  ASSERT_EQ(stock(), kOwn);
  ASSERT_TRUE(heard_stock(kOwn)) << describe();
  EXPECT_EQ(start(), PlacementOutcome::kPlaced) << describe();
  EXPECT_TRUE(hedge_in_place("BUY", 200));
  EXPECT_EQ(stock(), kOwn);
  EXPECT_FALSE(console_has("EARLIER RUN'S SHARES HELD")) << describe();
}

// The earlier run's entry fills after the lists: Start protects its shares with their stop-loss,
// never a second entry beside them.
TEST_F(LiveUnreadableFileTest, TheEarlierRunsEntryFillingAfterTheListsGetsItsStopLossAtStart) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  const int entry = entry_id();
  ASSERT_NO_FATAL_FAILURE(restart_with_unreadable_file());
  sim->set_price("AAPL", kCross);
  ASSERT_TRUE(heard_over(entry)) << describe();
  ASSERT_EQ(stock(), kOwnShares + 200);
  ASSERT_TRUE(heard_stock(kOwnShares + 200)) << describe();
  EXPECT_EQ(start(), PlacementOutcome::kPlaced) << describe();
  EXPECT_TRUE(hedge_in_place("SELL", 200));
  EXPECT_TRUE(console_has("EARLIER RUN'S SHARES HELD: " + kKey + " - entry order " + std::to_string(entry)))
      << describe();
  EXPECT_EQ(stock(), kOwnShares + 200);
}

}  // namespace
}  // namespace tarnwick::engine::test
