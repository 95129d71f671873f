// What the account holds decides what the program may sell, and the broker's lists are believed
// in full, against the simulated paper broker over loopback. A call hedge of 2 contracts (200
// shares) on an account that holds no AAPL of its own. Cases: the user sells the strategy's
// shares in TWS and cancels its stop-loss (live, and while the program is down), so that a
// stop-loss for them would sell shares the account does not hold; a fill that only the day's
// executions tell (the order neither open nor completed any more). Each case that restarts runs
// with the strategy file in its plain form (each record its permanent id and settings, nothing
// else) and in the form the program writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test::lists {

using sim::SimBroker;

const StrategyConfig kConfig = make_strategy_config("2", "150", "150.5", "145.5", "145.25");
constexpr double kStart = 149, kCross = 150.2, kBack = 145.4;
const std::string kKey = "AAPL_C_150.00_20250117";

enum class FileForm { kPlain, kAsWritten };
const char* form_name(FileForm form) { return form == FileForm::kPlain ? "plain" : "as written"; }

class LiveListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panels = 1;
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    sim->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
    sim->set_price("AAPL", kStart);
    sim->start();
  }
  void TearDown() override { session.reset(); }

  void start_program() {
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(panels));
  }
  // The broker's orders of the strategy `key` (by its order reference), or only those working.
  std::vector<sim::OrderRecord> orders_of(const std::string& key, bool working_only = false) const {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if ((!working_only || o.working()) && o.spec.order_ref.find(":" + key + ":") != std::string::npos)
        out.push_back(o);
    return out;
  }
  std::vector<sim::OrderRecord> working_of(const std::string& key) const { return orders_of(key, true); }
  // The program is down while `meanwhile` happens at the broker, then starts again on the file
  // in `form`.
  void restart_program(FileForm form, const std::function<void()>& meanwhile) {
    session.reset();
    meanwhile();
    if (form == FileForm::kPlain) to_plain_form(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
  // Each record its permanent id and its settings (the stop-loss's three), nothing else.
  static void to_plain_form(const std::string& path) {
    if (!std::filesystem::exists(path)) return;
    nlohmann::ordered_json doc;
    std::ifstream(path) >> doc;
    for (auto& [symbol, rights] : doc.items())
      for (auto& [right, strikes] : rights.items())
        for (auto& [strike, expiries] : strikes.items())
          for (auto& [expiry, strategy] : expiries.items()) {
            nlohmann::ordered_json plain = nlohmann::ordered_json::object();
            for (const char* member : {"entry", "exit"}) {
              if (!strategy.contains(member)) continue;
              const auto& record = strategy[member];
              nlohmann::ordered_json config = nlohmann::ordered_json::object();
              const std::vector<std::string> names =
                  std::string(member) == "entry"
                      ? std::vector<std::string>{"position_size", "entry_trigger", "entry_exec", "sl_trigger", "sl_exec"}
                      : std::vector<std::string>{"sl_trigger", "sl_exec", "position_size"};
              for (const auto& name : names)
                if (record["config"].contains(name)) config[name] = record["config"][name];
              plain[member] = {{"perm_id", record["perm_id"]}, {"config", config}};
            }
            strategy = plain;
          }
    std::ofstream(path, std::ios::trunc) << doc.dump(2);
  }

  void arm() {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
              PlacementOutcome::kPlaced);
    ASSERT_TRUE(working_is("BUY", 200));
  }
  // Armed, the entry filled, its stop-loss working.
  void hedge() {
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(working_is("SELL", 200));
  }
  PlacementOutcome resume() {
    return session->on_gui([&] { return session->app->resume_position(0); });
  }
  // The user sells the strategy's shares in TWS and cancels its stop-loss there.
  void user_sells_the_shares_and_cancels_the_stop_loss() {
    const auto stop_loss = working();
    ASSERT_TRUE(stop_loss);
    sim->add_user_order({.contract = sim::stock("AAPL"),
                         .spec = {.action = "SELL", .total_quantity = 200, .order_type = "LMT", .lmt_price = 100.0,
                                  .tif = "DAY"}});
    ASSERT_TRUE(sim->wait_until([&] { return stock() == 0; }, 5s));
    sim->cancel_by_user(stop_loss->order_id);
  }

  std::optional<sim::OrderRecord> working() const {
    for (const auto& o : sim->orders())
      if (o.working() && o.spec.order_ref.rfind("tarnwick:", 0) == 0) return o;
    return std::nullopt;
  }
  int working_count() const {
    int n = 0;
    for (const auto& o : sim->orders()) n += o.working() && o.spec.order_ref.rfind("tarnwick:", 0) == 0 ? 1 : 0;
    return n;
  }
  // Exactly one of the program's orders works, `action` for `shares`, and the engine and the
  // strategy file hold it.
  bool working_is(const std::string& action, double shares) {
    const bool ok = eventually(
        [&] {
          const auto o = working();
          if (working_count() != 1 || o->spec.action != action || o->spec.total_quantity != shares) return false;
          return session->with_state([&](const IBApp::StateView& engine_state) {
            const PositionState* state = engine_state.position_states().find(kKey);
            const bool entry = action == "BUY";
            if (!state || (entry ? state->entry_order_id() : state->exit_order_id()) != o->order_id) return false;
            // The strategy file names it.
            const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
            const auto& record = saved ? (entry ? saved->entry : saved->exit) : std::nullopt;
            return record && record->perm_id == o->perm_id;
          });
        },
        8s);
    if (!ok) ADD_FAILURE() << "no single working " << action << " " << shares << "\n" << describe();
    return ok;
  }
  double stock() const {
    const auto p = sim->position("AAPL");
    return p ? p->quantity : 0.0;
  }
  bool console_has(const std::string& part) const { return session->console_text().find(part) != std::string::npos; }
  bool held() const {
    const auto state = session->app->position_state(kKey);
    return state && state->held_reason;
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

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
  std::size_t panels = 1;  // the option positions the account holds
};

// The stop-loss SELL 200 would go out on a flat account: held with both figures, nothing sent;
// the price falling through the stop-loss's trigger leaves the account flat.
TEST_F(LiveListsTest, AStopLossForSharesTheAccountNoLongerHoldsIsHeldNotSent) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(hedge());
  ASSERT_NO_FATAL_FAILURE(user_sells_the_shares_and_cancels_the_stop_loss());
  ASSERT_TRUE(eventually([&] { return held(); })) << describe();
  // The user's word on Resume is that the shares are the strategy's; the account says otherwise.
  const std::string line = "✋ STRATEGY HELD: " + kKey +
                           " - stop-loss SELL 200 AAPL not sent: the account holds 0 AAPL shares and the "
                           "stop-losses on it would sell 200 - check the account, then Resume";
  EXPECT_EQ(resume(), PlacementOutcome::kHeld);
  EXPECT_TRUE(console_has(line)) << describe();
  EXPECT_TRUE(held());
  EXPECT_EQ(working_count(), 0) << describe();
  sim->set_price("AAPL", kBack);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(working_count(), 0) << describe();
  EXPECT_EQ(stock(), 0) << describe();
  EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
}

// The same while the program is down: after the restart nothing sells the shares the account
// no longer holds, on the catch-up's word or on the user's Resume (which, the account being
// flat, may start a new entry).
TEST_F(LiveListsTest, AfterARestartAStopLossForSharesTheAccountNoLongerHoldsIsNeverSent) {
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(hedge());
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      user_sells_the_shares_and_cancels_the_stop_loss();
      sim->set_price("AAPL", kStart);  // a new entry would wait
    }));
    ASSERT_TRUE(eventually([&] { return console_has("🔎 AFTER CONNECTING"); })) << describe();
    const auto no_sale = [&] { return !working() || working()->spec.action == "BUY"; };
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(no_sale()) << describe();
    resume();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(no_sale()) << describe();
    EXPECT_LE(working_count(), 1) << describe();
    sim->set_price("AAPL", kBack);
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(stock(), 0) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
  }
}

// The entry fills while the program is down and the broker then forgets the order: it is
// neither open nor completed, and only the day's executions name its permanent id and its 200
// shares. Believed: the entry filled, its stop-loss goes out for them.
TEST_F(LiveListsTest, AFillOnlyTheExecutionsTellIsTakenAsTheOrdersFill) {
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    const int entry = working()->order_id;
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      sim->set_price("AAPL", kCross);
      ASSERT_TRUE(sim->wait_until([&] { return stock() == 200; }, 5s));
      sim->forget_order(entry);
    }));
    EXPECT_TRUE(working_is("SELL", 200)) << describe();
    EXPECT_FALSE(held()) << describe();
    EXPECT_FALSE(console_has("✋ STRATEGY HELD")) << describe();
    sim->set_price("AAPL", kBack);
    EXPECT_TRUE(working_is("BUY", 200)) << describe();
    EXPECT_EQ(stock(), 0) << describe();
  }
}

// The broker refuses the stop-loss before it has reported it at all (a lone Inactive, or a lone
// error 110): the strategy is held with the reason, its panel says so, and Resume places the
// stop-loss again.
TEST_F(LiveListsTest, AStopLossRefusedBeforeAnyReportHoldsTheStrategyWithItsReason) {
  for (const sim::Refusal how : {sim::Refusal::kInactive, sim::Refusal::kError110}) {
    const bool inactive = how == sim::Refusal::kInactive;
    SCOPED_TRACE(inactive ? "Inactive" : "error 110");
    TearDown();
    SetUp();
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->refuse_orders(how, ":exit:", 1);
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(eventually([&] { return held(); })) << describe();
    EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + kKey + " - stop-loss order ")) << describe();
    const PositionStatus status = session->app->get_position_status(kKey);
    EXPECT_EQ(status.emoji, "🔴");
    EXPECT_THAT(status.description, ::testing::HasSubstr(inactive ? "made inactive by IB" : "rejected by IB"));
    EXPECT_THAT(status.description, ::testing::HasSubstr("200 shares without a stop-loss"));
    EXPECT_EQ(working_count(), 0) << describe();
    resume();
    EXPECT_TRUE(working_is("SELL", 200)) << describe();
  }
}

// The broker makes the working entry inactive: the strategy is held with the reason, and a restart
// keeps the hold and its reason where the strategy file carries them (the form the program
// writes); on either form nothing is placed on its own, and Resume places the entry again.
TEST_F(LiveListsTest, AHoldAndItsReasonSurviveARestart) {
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->make_inactive(working()->order_id);
    ASSERT_TRUE(eventually([&] { return held(); })) << describe();
    const std::string reason = *session->app->position_state(kKey)->held_reason;
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [] {}));
    ASSERT_TRUE(eventually([&] { return console_has("🔎 AFTER CONNECTING"); })) << describe();
    std::this_thread::sleep_for(200ms);
    if (form == FileForm::kAsWritten) {
      EXPECT_TRUE(held()) << describe();
      EXPECT_EQ(session->app->position_state(kKey)->held_reason, reason) << describe();
      EXPECT_EQ(session->app->get_position_status(kKey).emoji, "🔴");
      EXPECT_FALSE(console_has("the strategy carries on")) << describe();
    }
    EXPECT_EQ(working_count(), 0) << describe();
    resume();
    EXPECT_TRUE(working_is("BUY", 200)) << describe();
  }
}

// Two calls on one stock, one hedged (its entry filled, 200 shares) and one flat with its entry
// working, and the broker forgets the day while the program is down: the lists are empty and
// the stock shows the 200, which the first's stop-loss filling and the second's entry filling
// would leave as well. Neither strategy is given an order on that guess: both are held with
// lines naming the figures (and, with the plain file, the shares Resume would take), and
// nothing of the account's stock is sold; Resume on each then takes no share twice.
TEST_F(LiveListsTest, TwoStrategiesOnOneStockAfterAForgottenDayAreHeldWhereTheStockCannotTell) {
  const StrategyConfig second = make_strategy_config("2", "151", "151.5", "146.5", "146.25");
  const std::string second_key = "AAPL_C_155.00_20250117";
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    sim->add_position({.contract = sim::option("AAPL", "C", 155, "20250117"), .quantity = 2, .avg_cost = 300.0});
    panels = 2;
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(1, second); }),
              PlacementOutcome::kPlaced);
    sim->set_price("AAPL", kCross);  // the first's entry fills, the second's waits at 151
    // Both orders working, and the strategy file naming them.
    ASSERT_TRUE(eventually([&] {
      return stock() == 200 && working_count() == 2 && session->with_state([&](const IBApp::StateView& engine_state) {
               const auto first = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
               const auto other = engine_state.persistence().get_strategy("AAPL", "C", 155, "20250117");
               return first && first->exit && other && other->entry;
             });
    })) << describe();
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] { sim->restart_new_day(); }));
    ASSERT_TRUE(eventually([&] {
      const auto other = session->app->position_state(second_key);
      return held() && other && other->held_reason;
    })) << describe();
    EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + kKey + " - ")) << describe();
    EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + second_key + " - ")) << describe();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(working_count(), 0) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
    EXPECT_EQ(stock(), 200) << describe();
    // With the plain file each hold says which shares Resume takes as the strategy's.
    if (form == FileForm::kPlain)
      for (const auto& [key, leg] : {std::pair{kKey, "stop-loss"}, std::pair{second_key, "entry"}})
        EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + key + " - " + leg +
                                " saved order is not at IB and the account holds 200.0 AAPL shares (its own shares "
                                "are not recorded, other strategies' fills not known), which may be the strategy's - "
                                "check the account, then Resume: it takes 200 of them as the strategy's (fewer where "
                                "another strategy on the stock takes them first) and places their stop-loss, no new "
                                "entry"))
            << key;
    // Resume on the first protects the 200; on the second it sees the first's claim, takes none
    // of them and places a new entry.
    EXPECT_EQ(resume(), PlacementOutcome::kPlaced) << describe();
    ASSERT_TRUE(working_is("SELL", 200));
    EXPECT_EQ(session->on_gui([&] { return session->app->resume_position(1); }), PlacementOutcome::kPlaced)
        << describe();
    ASSERT_TRUE(eventually([&] {
      const auto other = session->app->position_state(second_key);
      return working_count() == 2 && other && other->entry_order_id();
    })) << describe();
    EXPECT_FALSE(console_has("🛡️ SHARES TAKEN AS THE STRATEGY'S: " + second_key)) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
  }
}

// Two calls on one stock: the first's entry part-filled (100 of its 200, counted so) and its
// rest fills while the program is down; the second's entry works; the broker forgets the day.
// The 100 shares the stock shows beyond the counted fills are the first's rest as well as the
// second's entry: the second is given no stop-loss for shares it may never have bought, and no
// strategy sells more than the account holds.
TEST_F(LiveListsTest, APartFilledEntrysRestFilledWhileDownIsNotTakenForAnotherStrategysFill) {
  const StrategyConfig second = make_strategy_config("1", "151", "151.5", "146.5", "146.25");
  const std::string second_key = "AAPL_C_155.00_20250117";
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    sim->add_position({.contract = sim::option("AAPL", "C", 155, "20250117"), .quantity = 1, .avg_cost = 300.0});
    panels = 2;
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    const int entry = working()->order_id;
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(1, second); }),
              PlacementOutcome::kPlaced);
    sim->fill_order(entry, 150.3, 100);
    ASSERT_TRUE(eventually([&] {
      return stock() == 100 && working_count() == 2 && session->with_state([&](const IBApp::StateView& engine_state) {
               const PositionState* state = engine_state.position_states().find(kKey);
               const auto other = engine_state.persistence().get_strategy("AAPL", "C", 155, "20250117");
               return state && state->ledger.shares() == 100 && other && other->entry;
             });
    })) << describe();
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      sim->fill_order(entry, 150.3);
      sim->restart_new_day();
    }));
    ASSERT_TRUE(eventually([&] { return console_has("🔎 AFTER CONNECTING"); })) << describe();
    ASSERT_TRUE(eventually([&] {
      const auto other = session->app->position_state(second_key);
      return other && (other->held_reason || !orders_of(second_key).empty());
    })) << describe();
    std::this_thread::sleep_for(300ms);
    for (const auto& o : orders_of(second_key)) EXPECT_NE(o.spec.action, "SELL") << describe();
    double selling = 0;
    for (const auto& o : sim->orders())
      if (o.working() && o.spec.action == "SELL") selling += o.spec.total_quantity;
    EXPECT_LE(selling, stock()) << describe();
    EXPECT_EQ(stock(), 200) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
  }
}

// Two strategies on one stock: the first's entry filled on an earlier trading day, and its
// stop-loss was placed again on this one; the second was armed today. While the program is down
// the broker drops the first's stop-loss (no longer open, nothing filled of it) and the second's
// entry fills. Judged first, the first cannot tell its stop-loss's fate while the second's fill
// is still to be settled; once the lists have settled the second (filled: its stop-loss goes
// out), the first is judged again with that evidence: the account's 400 shares are both
// strategies' fills, so its stop-loss never filled and is placed again for its 200. With the
// plain file the account's own shares are not recorded: the first is held, and its line names
// the second's settled 200 shares.
TEST_F(LiveListsTest, StrategiesOnOneStockAreJudgedAgainOnceAnothersFateIsKnown) {
  const StrategyConfig second = make_strategy_config("2", "151", "151.5", "146.5", "146.25");
  const std::string second_key = "AAPL_C_155.00_20250117";
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    sim->add_position({.contract = sim::option("AAPL", "C", 155, "20250117"), .quantity = 2, .avg_cost = 300.0});
    panels = 2;
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(hedge());
    const int first_day_stop_loss = working()->order_id;
    sim->restart_new_day();  // its stop-loss is placed again on the new day
    ASSERT_TRUE(session->reconnect_after_drop());
    ASSERT_TRUE(eventually([&] {
      const auto orders = working_of(kKey);
      return orders.size() == 1 && orders[0].order_id != first_day_stop_loss && orders[0].spec.action == "SELL";
    })) << describe();
    ASSERT_TRUE(working_is("SELL", 200));
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(1, second); }),
              PlacementOutcome::kPlaced);
    ASSERT_TRUE(eventually([&] {
      return working_count() == 2 && session->with_state([&](const IBApp::StateView& engine_state) {
               const auto other = engine_state.persistence().get_strategy("AAPL", "C", 155, "20250117");
               return other && other->entry;
             });
    })) << describe();
    const int stop_loss = working_of(kKey).at(0).order_id;
    const int entry = working_of(second_key).at(0).order_id;
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      sim->forget_order(stop_loss);
      sim->fill_order(entry, 151.2);
    }));
    ASSERT_TRUE(eventually([&] { return console_has("🔎 AFTER CONNECTING"); })) << describe();
    // The second's fill is settled: its stop-loss covers its 200.
    ASSERT_TRUE(eventually([&] {
      const auto orders = working_of(second_key);
      return orders.size() == 1 && orders[0].spec.action == "SELL" && orders[0].spec.total_quantity == 200;
    })) << describe();
    if (form == FileForm::kAsWritten) {
      ASSERT_TRUE(eventually([&] {
        const auto orders = working_of(kKey);
        return orders.size() == 1 && orders[0].spec.action == "SELL" && orders[0].spec.total_quantity == 200;
      })) << describe();
      EXPECT_FALSE(console_has("✋ STRATEGY HELD")) << describe();
      EXPECT_FALSE(held()) << describe();
    } else {
      ASSERT_TRUE(eventually([&] { return held(); })) << describe();
      EXPECT_TRUE(console_has("✋ STRATEGY HELD: " + kKey + " - stop-loss saved order is not at IB and the account "
                              "holds 400.0 AAPL shares (its own shares are not recorded, 200.0 of other "
                              "strategies' fills), which may be the strategy's"))
          << describe();
      EXPECT_FALSE(console_has("other strategies' fills not known")) << describe();
      EXPECT_TRUE(working_of(kKey).empty()) << describe();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(working_count(), form == FileForm::kAsWritten ? 2 : 1) << describe();
    // Every stop-loss fills: the second's, then the first's.
    sim->set_price("AAPL", 146.3);
    ASSERT_TRUE(sim->wait_until([&] { return stock() == 200; }, 5s)) << describe();
    sim->set_price("AAPL", kBack);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stock(), form == FileForm::kAsWritten ? 0 : 200) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
  }
}

// The broker closes the option while its hedge holds 200 shares under a stop-loss: the engine
// releases the strategy on the portfolio's word, its stop-loss is cancelled with it, and the
// 200 shares left in the account without a stop-loss are said with their number.
TEST_F(LiveListsTest, AClosedOptionReleasesItsStrategyAndNamesTheSharesLeftWithoutAStopLoss) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(hedge());
  const int stop_loss = working()->order_id;
  sim->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 0, .avg_cost = 512.31});
  ASSERT_TRUE(eventually([&] { return !session->app->position_state(kKey) && working_count() == 0; })) << describe();
  EXPECT_TRUE(console_has("   ⚠️ 200 AAPL shares of the strategy are left without a stop-loss - its stop-loss order " +
                          std::to_string(stop_loss) + " is cancelled with it"))
      << describe();
  EXPECT_TRUE(console_has("   Reason: Position closed in portfolio")) << describe();
  EXPECT_EQ(sim->order(stop_loss)->status, "Cancelled");
  EXPECT_EQ(stock(), 200);
  EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
}


// Two strategies on one stock the account holds 100 shares of its own: one hedged (its
// stop-loss SELL 200 working), the other armed for 100. After a restart, once both orders were
// listed open, the armed one's entry fills and the hedged one's stop-loss fills: the account
// holds its own 100 and the armed one's 100. The armed one is settled first; the other's
// stop-loss, which the lists show filled, no longer counts as working against its new
// stop-loss (SELL 100 and the 200 sold would have been held as 300 of an account's 200): its
// SELL 100 goes out, the other starts its next entry, and nothing is held.
TEST_F(LiveListsTest, AStopLossTheListsShowFilledIsNotCountedAgainstAnotherStrategysStopLoss) {
  const StrategyConfig armed = make_strategy_config("1", "151", "151.5", "148", "147.75");
  const std::string hedged_key = "AAPL_C_155.00_20250117";
  for (const FileForm form : {FileForm::kPlain, FileForm::kAsWritten}) {
    SCOPED_TRACE(form_name(form));
    TearDown();
    SetUp();
    sim->add_position({.contract = sim::option("AAPL", "C", 155, "20250117"), .quantity = 2, .avg_cost = 300.0});
    sim->add_position({.contract = sim::stock("AAPL"), .quantity = 100, .avg_cost = 120.0});
    panels = 2;
    std::filesystem::remove(dir.file("strategy_state.json"));
    ASSERT_NO_FATAL_FAILURE(start_program());
    // Armed first: it is restored, and settled, first.
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, armed); }),
              PlacementOutcome::kPlaced);
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(1, kConfig); }),
              PlacementOutcome::kPlaced);
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(eventually([&] {
      const auto orders = working_of(hedged_key);
      return working_count() == 2 && orders.size() == 1 && orders[0].spec.action == "SELL" &&
             orders[0].spec.total_quantity == 200 && session->with_state([&](const IBApp::StateView& engine_state) {
               const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 155, "20250117");
               return saved && saved->exit;
             });
    })) << describe();
    const int stop_loss = working_of(hedged_key).at(0).order_id;
    const int entry = working_of(kKey).at(0).order_id;
    // Started again with its position list and the day's executions held up: both fills come
    // once the open orders were listed, before the account's stock is known.
    session.reset();
    if (form == FileForm::kPlain) to_plain_form(dir.file("strategy_state.json"));
    sim->set_price("AAPL", kStart);  // below the hedged one's next entry, above the armed one's stop-loss
    sim->hold_requests("reqPositions");
    sim->hold_requests("reqExecutions");
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(eventually([&] { return sim->held_request_count() == 2; })) << describe();
    sim->fill_order(entry, 151.6);
    sim->fill_order(stop_loss, 145.4);
    sim->release_requests();
    ASSERT_TRUE(session->wait_ready(panels)) << describe();
    ASSERT_TRUE(eventually([&] {
      const auto armeds = working_of(kKey), hedgeds = working_of(hedged_key);
      return armeds.size() == 1 && armeds[0].spec.action == "SELL" && armeds[0].spec.total_quantity == 100 &&
             hedgeds.size() == 1 && hedgeds[0].spec.action == "BUY" && hedgeds[0].spec.total_quantity == 200;
    })) << describe();
    EXPECT_FALSE(console_has("✋ STRATEGY HELD")) << describe();
    EXPECT_FALSE(held()) << describe();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(working_count(), 2) << describe();
    // The armed one's stop-loss fills: the account is back to its own 100.
    sim->set_price("AAPL", 147.9);
    ASSERT_TRUE(sim->wait_until([&] { return stock() == 100; }, 5s)) << describe();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stock(), 100) << describe();
    EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty());
  }
}

}  // namespace tarnwick::engine::test::lists
