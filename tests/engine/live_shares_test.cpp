// Whose shares are whose, against the simulated paper broker over loopback: two strategies on
// one stock (a call and a put; two calls, one filled), a strategy armed while the account's
// stock is still behind another's fill, strategies settled one after the other after a
// restart, a part-filled cycle restarted, and a compressed trading day. Each case runs with
// the strategy file as the program writes it and in the plain form without the ledger's
// members. The account holds 100 AAPL of its own and has a SELL order of its own working.
// After each: exactly one working hedge order per strategy, for the shares its fills say (the
// broker's own executions are the truth), or the strategy held with a line saying so; no order
// doubled; the account's own shares and order untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "base/position_key.h"
#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test {
namespace {

using namespace std::chrono_literals;
using sim::SimBroker;

constexpr double kAccountsOwn = 100;
constexpr double kAtRest = 149;

// One strategy of a case: its option and its settings (2 contracts, 200 shares).
struct Leg {
  std::string right;
  double strike;
  StrategyConfig config;
  std::string key() const { return base::generate_position_key("AAPL", right, strike, "20250117"); }
  std::string entry_action() const { return right == "C" ? "BUY" : "SELL"; }
  std::string exit_action() const { return right == "C" ? "SELL" : "BUY"; }
};
// Calls buy at 150 (and 151) and sell at 145.5 (146.5); the put sells at 148 and buys back at 152.5.
const Leg kCall{"C", 150, make_strategy_config("2", "150", "150.5", "145.5", "145.25")};
const Leg kCall2{"C", 155, make_strategy_config("2", "151", "151.5", "146.5", "146.25")};
const Leg kPut{"P", 150, make_strategy_config("2", "148", "147.5", "152.5", "152.75")};

enum class FileForm { kWithMembers, kPlain };
const char* form_name(FileForm form) { return form == FileForm::kWithMembers ? "with members" : "plain"; }

class SharesTest : public ::testing::Test {
 public:
  void TearDown() override { session.reset(); }

  void open_market(const std::vector<Leg>& strategies) {
    session.reset();
    legs = strategies;
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    for (const Leg& leg : legs)
      sim->add_position({.contract = sim::option("AAPL", leg.right, leg.strike, "20250117"), .quantity = 2,
                         .avg_cost = 512.31});
    sim->add_position({.contract = sim::stock("AAPL"), .quantity = kAccountsOwn, .avg_cost = 120.0});
    sim->set_price("AAPL", kAtRest);
    sim->start();
    add_users_order();
  }
  void add_users_order() {
    users_order = sim->add_user_order({.contract = sim::stock("AAPL"),
                                       .spec = {.action = "SELL", .total_quantity = 100, .order_type = "LMT",
                                                .lmt_price = 400.0, .tif = "GTC"}});
  }
  void new_day(std::chrono::milliseconds down = 0ms) {
    // The broker forgets its executions with the day: what filled so far is kept here.
    for (const auto& [key, shares] : executed_today()) executed_before[key] += shares;
    sim->restart_new_day(down);
    add_users_order();
  }

  void start_program() {
    session = std::make_unique<LiveSession>(*sim, state_file(), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(800));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(legs.size()));
  }
  // The program is down while `meanwhile` happens at the broker, then starts again on the file
  // in `form`.
  void restart_program(FileForm form, const std::function<void()>& meanwhile = [] {}) {
    earlier_console += session->console_text();
    session.reset();
    meanwhile();
    if (form == FileForm::kPlain) to_plain_form(state_file());
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
  void reconnect() {
    ASSERT_TRUE(session->reconnect_after_drop());
  }
  // The strategy file without the members the plain form does not have.
  static void to_plain_form(const std::string& path) {
    if (!std::filesystem::exists(path)) return;
    nlohmann::ordered_json doc;
    std::ifstream(path) >> doc;
    for (auto& [symbol, rights] : doc.items())
      for (auto& [right, strikes] : rights.items())
        for (auto& [strike, expiries] : strikes.items())
          for (auto& [expiry, strategy] : expiries.items())
            for (const char* member : {"entry", "exit"})
              if (strategy.contains(member) && strategy[member].contains("config"))
                for (const char* extra : {"strategy_shares", "order_filled_shares", "shares_before_entry"})
                  strategy[member]["config"].erase(extra);
    std::ofstream(path, std::ios::trunc) << doc.dump(2);
  }

  int index_of(const Leg& leg) {
    const auto listed = session->app->listed_positions();
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (base::generate_position_key_from_dict(listed[i]) == leg.key()) return static_cast<int>(i);
    ADD_FAILURE() << "no position " << leg.key();
    return -1;
  }
  // A call and a put on AAPL: the call's entry fills, its stop-loss goes out, and the user
  // pauses it (its cancellation asked for).
  void pause_the_hedged_call_beside_a_put() {
    next_run({kCall, kPut});
    ASSERT_NO_FATAL_FAILURE(start_program());
    arm(kCall);
    sim->set_price("AAPL", 150.2);
    ASSERT_TRUE(eventually([&] { return executed(kCall) == 200 && in_place(kCall); })) << describe();
    session->on_gui([&] { session->app->pause_position(index_of(kCall)); return true; });
  }
  void arm(const Leg& leg) {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(index_of(leg), leg.config); }),
              PlacementOutcome::kPlaced);
  }
  void resume(const Leg& leg) {
    session->on_gui([&] { return session->app->resume_position(index_of(leg)); });
  }

  // ---- the broker's truth
  std::vector<sim::OrderRecord> working_of(const Leg& leg) const {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if (o.working() && o.spec.order_ref.find(":" + leg.key() + ":") != std::string::npos) out.push_back(o);
    return out;
  }
  std::map<std::string, double> executed_today() const {
    // A correction ("….02" after "….01") replaces the execution it corrects.
    std::map<std::string, const sim::Execution*> latest;
    const auto executions = sim->executions();
    for (const auto& x : executions) latest[x.exec_id.substr(0, x.exec_id.rfind('.'))] = &x;
    std::map<std::string, double> shares;
    for (const Leg& leg : legs)
      for (const auto& [execution, x] : latest)
        if (x->order_ref.find(":" + leg.key() + ":") != std::string::npos)
          shares[leg.key()] += (x->side == "BOT" ? 1.0 : -1.0) * x->shares;
    return shares;
  }
  // The strategy's shares as the broker's executions have them.
  double executed(const Leg& leg) const {
    const auto today = executed_today();
    const auto before = executed_before.find(leg.key());
    return (today.contains(leg.key()) ? today.at(leg.key()) : 0.0) +
           (before != executed_before.end() ? before->second : 0.0);
  }
  double stock() const {
    const auto p = sim->position("AAPL");
    return p ? p->quantity : 0.0;
  }
  bool users_order_untouched() const {
    const auto o = sim->order(users_order);
    return o && o->working() && o->filled == 0;
  }
  // Held for the user now, and the console said so.
  bool held(const Leg& leg) const {
    const auto state = session->app->position_state(leg.key());
    return state && state->held_reason &&
           session->console_text().find("✋ STRATEGY HELD: " + leg.key() + " - ") != std::string::npos;
  }

  // Where a strategy stands right: one working order of its own, the stop-loss for the shares
  // its fills hold (the engine's ledger agreeing with the broker) or, flat, the entry for its
  // size; the engine's state naming it. Or, where `may_hold`, held with nothing working.
  bool in_place(const Leg& leg, bool may_hold = false) const {
    const double shares = executed(leg);
    const auto working = working_of(leg);
    if (may_hold && working.empty() && held(leg)) return true;
    if (working.size() != 1) return false;
    const auto& o = working.front();
    const bool flat = std::abs(shares) < 0.5;
    const std::string action = flat ? leg.entry_action() : leg.exit_action();
    const double size = flat ? 200.0 : std::abs(shares);
    if (!flat && (shares > 0) != (leg.right == "C")) return false;  // never shares on the wrong side
    if (o.spec.action != action || o.spec.total_quantity != size) return false;
    return session->with_state([&](const IBApp::StateView& engine_state) {
      const PositionState* state = engine_state.position_states().find(leg.key());
      if (!state || state->paused) return false;
      if ((flat ? state->entry_order_id() : state->exit_order_id()) != o.order_id) return false;
      // The strategy file names it.
      const auto saved = engine_state.persistence().get_strategy("AAPL", leg.right, leg.strike, "20250117");
      const auto& record = saved ? (flat ? saved->entry : saved->exit) : std::nullopt;
      if (!record || record->perm_id != o.perm_id) return false;
      return !state->ledger.knows_shares() || std::abs(state->ledger.shares() - shares) < 0.5;
    });
  }
  // Every strategy in place (or held, where allowed), the stock the account's own plus the
  // strategies' fills, the user's order untouched.
  void expect_all_in_place(bool may_hold, std::chrono::milliseconds within = 8s) {
    const bool ok = eventually(
        [&] {
          for (const Leg& leg : legs)
            if (!in_place(leg, may_hold)) return false;
          return true;
        },
        within);
    EXPECT_TRUE(ok) << describe();
    double strategies = 0;
    for (const Leg& leg : legs) strategies += executed(leg);
    EXPECT_EQ(stock(), kAccountsOwn + strategies) << describe();
    EXPECT_TRUE(users_order_untouched()) << describe();
  }
  std::string describe() const {
    std::string out = "stock " + std::to_string(stock()) + "\n";
    for (const Leg& leg : legs) {
      out += leg.key() + " executed " + std::to_string(executed(leg));
      if (const auto state = session ? session->app->position_state(leg.key()) : std::nullopt)
        out += ", engine: entry " + std::to_string(state->entry_order_id().value_or(-1)) + " exit " +
               std::to_string(state->exit_order_id().value_or(-1)) + " ledger " +
               (state->ledger.knows_shares() ? std::to_string(state->ledger.shares()) : std::string("?")) +
               " own " + std::to_string(state->shares_before_entry.value_or(-999)) +
               (state->paused ? " paused" : "") + (state->held_reason ? " held" : "");
      out += "\n";
    }
    for (const auto& o : sim->orders())
      out += std::to_string(o.order_id) + " " + o.spec.action + " " + std::to_string(o.spec.total_quantity) + " " +
             o.status + " filled " + std::to_string(o.filled) + " " + o.spec.order_ref + "\n";
    if (session) {
      const std::string text = earlier_console + session->console_text();
      std::string shown;
      for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        for (const char* mark : {"✋", "🛡️", "🔁", "🔗", "🧩", "🚫", "⛔", "PLACED", "FILLED", "⚠️"})
          if (line.find(mark) != std::string::npos) {
            shown += line.substr(0, 400) + "\n";
            break;
          }
      }
      out += shown.substr(shown.size() > 20000 ? shown.size() - 20000 : 0);
    }
    return out;
  }
  // Each run of a table its own file.
  std::string state_file() const { return dir.file("strategy_state_" + std::to_string(run) + ".json"); }
  void next_run(const std::vector<Leg>& strategies) {
    ++run;
    executed_before.clear();
    earlier_console.clear();
    open_market(strategies);
  }
  std::optional<double> own_shares_recorded(const Leg& leg) const {
    return session->app->position_state(leg.key())->shares_before_entry;
  }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
  std::vector<Leg> legs;
  std::map<std::string, double> executed_before;
  int users_order = 0;
  int run = 0;
  std::string earlier_console;  // of the sessions before this one
};

// Two strategies on one stock through fills, restarts and a reconnection; each case once with
// each form of the strategy file.
struct TwoStrategiesCase {
  const char* name;
  std::vector<Leg> legs;
  std::function<void(SharesTest&, FileForm)> run;
};

TEST_F(SharesTest, TwoStrategiesOnOneStockEachHedgeTheirOwnFillsOnly) {
  const TwoStrategiesCase cases[] = {
      {"a call and a put, both filled, through a restart: each its own stop-loss",
       {kCall, kPut},
       [](SharesTest& t, FileForm form) {
         t.arm(kCall);
         t.arm(kPut);
         t.sim->set_price("AAPL", 150.2);  // the call's entry fills
         ASSERT_TRUE(eventually([&] { return t.executed(kCall) == 200; }));
         t.sim->set_price("AAPL", 147.9);  // the put's
         t.expect_all_in_place(false);
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form));
         t.expect_all_in_place(false);
       }},
      {"two calls, one filled, through a restart and a reconnection",
       {kCall, kCall2},
       [](SharesTest& t, FileForm form) {
         t.arm(kCall);
         t.sim->set_price("AAPL", 150.2);
         ASSERT_TRUE(eventually([&] { return t.executed(kCall) == 200; }));
         t.arm(kCall2);
         t.expect_all_in_place(false);
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form));
         t.expect_all_in_place(false);
         t.sim->restart_listener(300ms);
         ASSERT_NO_FATAL_FAILURE(t.reconnect());
         t.expect_all_in_place(false);
         // The cycle goes on for each: the second's entry fills, then the first's stop-loss.
         t.sim->set_price("AAPL", 151.2);
         ASSERT_TRUE(eventually([&] { return t.executed(kCall2) == 200; }));
         t.sim->set_price("AAPL", 145.4);
         t.expect_all_in_place(false);
       }},
      {"armed while the stock is behind the other's entry fill: the other's shares are not its own",
       {kCall, kCall2},
       [](SharesTest& t, FileForm form) {
         t.arm(kCall);
         t.sim->set_faults({.position_lag = 1500ms});
         t.sim->set_price("AAPL", 150.2);
         // The first's fill is heard (its stop-loss goes out), the stock still says 100.
         ASSERT_TRUE(eventually([&] { return t.working_of(kCall).size() == 1 &&
                                             t.working_of(kCall).front().spec.action == "SELL"; }));
         ASSERT_TRUE(t.session->with_state([&](const IBApp::StateView& s) {
           const auto stock = s.stock_positions().find("AAPL");
           return stock != s.stock_positions().end() && stock->second.position == kAccountsOwn;
         }));
         // The second's entry is lost on the way, the connection with it.
         t.sim->plan_drop({.from = sim::DropPlan::From::kNow, .count = sim::DropPlan::Count::kReceived, .frames = 1,
                           .request_name = "placeOrder", .discard_last = true, .listener_down = 300ms});
         t.arm(kCall2);
         EXPECT_EQ(t.own_shares_recorded(kCall2), kAccountsOwn);
         t.sim->set_faults({});
         ASSERT_NO_FATAL_FAILURE(t.reconnect());
         t.expect_all_in_place(false);
         EXPECT_EQ(t.own_shares_recorded(kCall2), kAccountsOwn);
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form));
         t.expect_all_in_place(false);
       }},
      {"both filled while the program is down: settled one after the other, each on its own fills",
       {kCall, kCall2},
       [](SharesTest& t, FileForm form) {
         t.arm(kCall);
         t.arm(kCall2);
         t.sim->set_price("AAPL", 150.2);  // the first's entry fills, the second's waits
         t.expect_all_in_place(false);
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form, [&] {
           t.sim->set_price("AAPL", 151.2);  // the second's entry fills
           t.sim->set_price("AAPL", 145.4);  // the first's stop-loss (the second has none yet)
           t.sim->set_price("AAPL", 148.0);
         }));
         t.expect_all_in_place(false);
         EXPECT_EQ(t.executed(kCall), 0);
         EXPECT_EQ(t.executed(kCall2), 200);
       }},
  };
  for (const TwoStrategiesCase& c : cases)
    for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
      SCOPED_TRACE(std::string(c.name) + " (" + form_name(form) + ")");
      next_run(c.legs);
      ASSERT_NO_FATAL_FAILURE(start_program());
      c.run(*this, form);
      if (HasFatalFailure()) return;
    }
}

// 100 held of a part-filled entry, 50 of their stop-loss filled and its rest cancelled while
// the program is down: at the restart a stop-loss for exactly the 50 left, whichever the form
// of the file (the plain one learns them from the day's executions).
TEST_F(SharesTest, PartFilledCycleFoundAtARestartIsReprotectedForExactlyItsShares) {
  for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
    SCOPED_TRACE(form_name(form));
    next_run({kCall});
    ASSERT_NO_FATAL_FAILURE(start_program());
    arm(kCall);
    ASSERT_TRUE(eventually([&] { return working_of(kCall).size() == 1; }));
    const int entry = working_of(kCall).front().order_id;
    sim->fill_order(entry, 150.3, 100);
    sim->cancel_by_user(entry);
    ASSERT_TRUE(eventually([&] { return in_place(kCall); })) << describe();
    const int stop_loss = working_of(kCall).front().order_id;
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      sim->fill_order(stop_loss, 145.4, 50);
      sim->cancel_by_user(stop_loss);
    }));
    expect_all_in_place(false);
    EXPECT_EQ(executed(kCall), 50);
    EXPECT_EQ(working_of(kCall).front().spec.total_quantity, 50) << describe();
  }
}

// Each order's shares counted once: an entry part filled (100 of 200) whose rest fills while
// the program is down adds only those 100 at the restart; an execution the broker corrects
// (a new id, ".02" after ".01", for the same shares) replaces the one it corrects, live or
// found after a restart. Then the stop-loss fills: flat, a new entry, the account's stock
// never below its own shares.
TEST_F(SharesTest, EachOrdersSharesAreCountedOnceThroughPartFillsAndCorrections) {
  const std::pair<const char*, std::function<void(SharesTest&, FileForm)>> cases[] = {
      {"part filled, the rest filled while down",
       [](SharesTest& t, FileForm form) {
         ASSERT_TRUE(eventually([&] { return t.working_of(kCall).size() == 1; }));
         const int entry = t.working_of(kCall).front().order_id;
         t.sim->fill_order(entry, 150.3, 100);
         // The part is saved with the strategy's shares.
         ASSERT_TRUE(eventually([&] {
           return t.session->with_state([&](const IBApp::StateView& s) {
             const auto saved = s.persistence().get_strategy("AAPL", "C", 150, "20250117");
             const std::string* shares = saved && saved->entry ? find_setting(saved->entry->config, "strategy_shares")
                                                               : nullptr;
             return shares && *shares == "100.0";
           });
         })) << t.describe();
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form, [&] { t.sim->fill_order(entry, 150.3); }));
       }},
      {"an entry's execution corrected live",
       [](SharesTest& t, FileForm) {
         t.sim->set_price("AAPL", 150.2);
         t.expect_all_in_place(false);
         const int entry = t.sim->executions().back().order_id;
         ASSERT_TRUE(t.sim->correct_execution(entry));
         ASSERT_TRUE(eventually([&] { return t.sim->executions().size() == 2; }));
         std::this_thread::sleep_for(200ms);  // the correction's report heard
       }},
      {"an entry's execution corrected while down",
       [](SharesTest& t, FileForm form) {
         t.sim->set_price("AAPL", 150.2);
         t.expect_all_in_place(false);
         const int entry = t.sim->executions().back().order_id;
         ASSERT_NO_FATAL_FAILURE(t.restart_program(form, [&] { ASSERT_TRUE(t.sim->correct_execution(entry)); }));
       }},
  };
  for (const auto& [name, run] : cases)
    for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
      SCOPED_TRACE(std::string(name) + " (" + form_name(form) + ")");
      next_run({kCall});
      ASSERT_NO_FATAL_FAILURE(start_program());
      arm(kCall);
      run(*this, form);
      if (HasFatalFailure()) return;
      // The stop-loss for the 200 the fills say, and the ledger saying 200.
      expect_all_in_place(false);
      EXPECT_EQ(executed(kCall), 200) << describe();
      sim->set_price("AAPL", 145.4);  // the stop-loss fills: flat, a new entry for the size
      ASSERT_TRUE(eventually([&] { return executed(kCall) == 0 && working_of(kCall).size() == 1; })) << describe();
      sim->set_price("AAPL", kAtRest);
      expect_all_in_place(false);
      EXPECT_EQ(stock(), kAccountsOwn) << describe();
      EXPECT_THAT(sim->hedge_side_breaches(), ::testing::IsEmpty()) << describe();
    }
}

// The broker's "ApiCancelled" (its answer to a cancellation the program asked for) ends the
// order for the strategy as "Cancelled" does: after a Pause so answered, Resume places the
// entry again at once.
TEST_F(SharesTest, AnOrderEndedApiCancelledIsOverForTheStrategy) {
  next_run({kCall});
  ASSERT_NO_FATAL_FAILURE(start_program());
  sim->set_faults({.api_cancelled = true});
  arm(kCall);
  ASSERT_TRUE(eventually([&] { return working_of(kCall).size() == 1; }));
  const int entry = working_of(kCall).front().order_id;
  session->on_gui([&] { session->app->pause_position(index_of(kCall)); return true; });
  ASSERT_TRUE(eventually([&] { return sim->order(entry)->status == "ApiCancelled"; })) << describe();
  ASSERT_TRUE(eventually([&] { return !session->app->position_state(kCall.key())->entry_order_id(); })) << describe();
  resume(kCall);
  expect_all_in_place(false);
  EXPECT_NE(working_of(kCall).front().order_id, entry);
  EXPECT_EQ(session->console_text().find("RESUME WAITS"), std::string::npos) << describe();
}

// A stop-loss the broker refuses before any report of it (Inactive alone, or error 110 alone)
// reaches the strategy whose ledger holds its id: held, with the reason, on the panel too.
TEST_F(SharesTest, AStopLossRefusedBeforeAnyReportOfItHoldsTheStrategyWithTheReason) {
  const std::tuple<sim::Refusal, const char*, const char*> cases[] = {
      {sim::Refusal::kInactive, "Inactive", "Stop-loss order made inactive by IB"},
      {sim::Refusal::kError110, "error 110", "Stop-loss order rejected by IB"},
  };
  for (const auto& [how, name, status] : cases) {
    SCOPED_TRACE(name);
    next_run({kCall});
    ASSERT_NO_FATAL_FAILURE(start_program());
    arm(kCall);
    sim->refuse_orders(how, ":exit:");
    sim->set_price("AAPL", 150.2);  // the entry fills; its stop-loss is refused
    ASSERT_TRUE(eventually([&] { return held(kCall); })) << describe();
    const PositionStatus shown = session->app->get_position_status(kCall.key());
    EXPECT_EQ(shown.emoji, "🔴");
    EXPECT_THAT(shown.description, ::testing::StartsWith(status)) << shown.description;
    EXPECT_THAT(shown.description, ::testing::HasSubstr("200 shares without a stop-loss")) << shown.description;
    EXPECT_TRUE(working_of(kCall).empty()) << describe();
  }
}

// A call hedged, then paused (its stop-loss cancelled: 200 shares held without one), a put armed
// on the same stock; the broker forgets its day (orders and executions) while the program is
// down. The pause's cancellation took the stop-loss's record, which carried the call's shares:
// its entry's record carries them now, so after the restart the call still holds its 200 (and
// says so), and the put, whose entry the broker forgot, sees them as the call's and is placed
// again, not held for them. Resume then protects the call's 200. With the plain file no figure
// tells: the put is held with a line saying the other strategies' fills are not known.
TEST_F(SharesTest, APausedStrategysSharesSurviveAForgottenDayForItAndTheOthersOnItsStock) {
  for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
    SCOPED_TRACE(form_name(form));
    ASSERT_NO_FATAL_FAILURE(pause_the_hedged_call_beside_a_put());
    ASSERT_TRUE(eventually([&] {
      return working_of(kCall).empty() && session->with_state([&](const IBApp::StateView& s) {
               const auto saved = s.persistence().get_strategy("AAPL", "C", 150, "20250117");
               return saved && saved->paused && !saved->exit;
             });
    })) << describe();
    arm(kPut);
    ASSERT_TRUE(eventually([&] { return in_place(kPut); })) << describe();
    // The same day first: the lists still show the entry's fill, which the record counts once.
    ASSERT_NO_FATAL_FAILURE(restart_program(form));
    ASSERT_TRUE(eventually([&] { return in_place(kPut); })) << describe();
    if (form == FileForm::kWithMembers)
      EXPECT_EQ(session->app->position_state(kCall.key())->ledger.shares(), 200) << describe();
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] { new_day(); }));
    const std::string bare = "⚠️  " + kCall.key() + ": 200 AAPL shares without a stop-loss";
    const auto said_after_restart = [&](const std::string& line) {
      return session->console_text().find(line) != std::string::npos;
    };
    if (form == FileForm::kWithMembers) {
      ASSERT_TRUE(eventually([&] { return in_place(kPut); })) << describe();
      EXPECT_TRUE(said_after_restart(bare)) << describe();
      EXPECT_FALSE(said_after_restart("✋ STRATEGY HELD")) << describe();
      EXPECT_EQ(session->app->position_state(kCall.key())->ledger.shares(), 200);
      resume(kCall);
      expect_all_in_place(false);
    } else {
      ASSERT_TRUE(eventually([&] { return held(kPut); })) << describe();
      EXPECT_TRUE(said_after_restart("✋ STRATEGY HELD: " + kPut.key() +
                                     " - entry saved order is not at IB and the account holds 300.0 AAPL shares "
                                     "(its own shares are not recorded, other strategies' fills not known)"))
          << describe();
      EXPECT_TRUE(session->app->position_state(kCall.key())->paused);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(working_of(kCall).empty() && working_of(kPut).empty()) << describe();
      EXPECT_EQ(stock(), kAccountsOwn + 200) << describe();
    }
  }
}

// The same, but while the program is down the user sells the paused call's 200 shares in the
// platform before the broker forgets its day. The stock's 200 fewer are the call's sold or the
// put's forgotten entry filled: the stock cannot tell, so the put is held with its figures (its
// fills untouched, no stop-loss for shares it may not hold), and the call does not claim 200
// shares without a stop-loss that the account does not show: its line names both figures.
TEST_F(SharesTest, APausedStrategysSharesSoldInThePlatformAreNotTakenForAnothersFill) {
  for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
    SCOPED_TRACE(form_name(form));
    ASSERT_NO_FATAL_FAILURE(pause_the_hedged_call_beside_a_put());
    ASSERT_TRUE(eventually([&] { return working_of(kCall).empty(); })) << describe();
    arm(kPut);
    ASSERT_TRUE(eventually([&] { return in_place(kPut); })) << describe();
    ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] {
      sim->add_user_order({.contract = sim::stock("AAPL"),
                           .spec = {.action = "SELL", .total_quantity = 200, .order_type = "LMT", .lmt_price = 100.0,
                                    .tif = "DAY"}});
      ASSERT_TRUE(sim->wait_until([&] { return stock() == kAccountsOwn; }, 5s));
      new_day();
    }));
    ASSERT_TRUE(eventually([&] { return held(kPut); })) << describe();
    const std::string console = session->console_text();
    if (form == FileForm::kWithMembers) {
      EXPECT_NE(console.find("✋ STRATEGY HELD: " + kPut.key() + " - entry saved order is not at IB and the stock "
                             "does not tell what became of it"),
                std::string::npos)
          << describe();
      EXPECT_EQ(session->app->position_state(kPut.key())->ledger.shares(), 0) << describe();
      EXPECT_NE(console.find("⚠️  " + kCall.key() + ": its fills say 200 AAPL shares without a stop-loss, but the "
                             "account holds 100.0 (100.0 its own, 0.0 of other strategies' fills)"),
                std::string::npos)
          << describe();
      EXPECT_EQ(console.find("⚠️  " + kCall.key() + ": 200 AAPL shares without a stop-loss - Resume"),
                std::string::npos)
          << describe();
    }
    EXPECT_EQ(console.find("SHARES HELD"), std::string::npos) << describe();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(working_of(kCall).empty() && working_of(kPut).empty()) << describe();
    // Resume of the call: a stop-loss for its 200 would sell the user's own shares, so it is
    // held with both figures and nothing goes out.
    resume(kCall);
    EXPECT_TRUE(eventually([&] { return held(kCall); })) << describe();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(working_of(kCall).empty() && working_of(kPut).empty()) << describe();
    EXPECT_EQ(stock(), kAccountsOwn) << describe();
  }
}

// A compressed trading day: a call and a put on AAPL and a second call, the price wandering
// across their triggers, a fault every few seconds (a dropped link, a broker restart, the
// program killed and started again on its file), the broker forgetting the day at the middle.
// Run with each form of the file. Once the price rests: every strategy in place, or held with
// a line saying so; the account's own shares and order untouched.
TEST_F(SharesTest, ACompressedTradingDayEndsWithEveryStrategyInPlaceOrHeldWithEitherFileForm) {
  const std::vector<double> path = {149, 150.2, 151.2, 147.9, 146.4, 145.4, 149, 150.2, 152.6, 151.2, 147.9};
  for (FileForm form : {FileForm::kWithMembers, FileForm::kPlain}) {
    SCOPED_TRACE(form_name(form));
    next_run({kCall, kCall2, kPut});
    ASSERT_NO_FATAL_FAILURE(start_program());
    for (const Leg& leg : legs) ASSERT_NO_FATAL_FAILURE(arm(leg));
    std::mt19937 random(form == FileForm::kPlain ? 29 : 7);
    constexpr int kSteps = 44;
    for (int step = 0; step < kSteps; ++step) {
      sim->set_price("AAPL", path[static_cast<std::size_t>(step) % path.size()]);
      std::this_thread::sleep_for(120ms);
      if (step == kSteps / 2) {
        ASSERT_NO_FATAL_FAILURE(restart_program(form, [&] { new_day(); }));
        continue;
      }
      if (step % 6 != 5) continue;
      switch (random() % 3) {
        case 0:
          sim->drop_connections();
          ASSERT_NO_FATAL_FAILURE(reconnect());
          break;
        case 1:
          sim->restart_listener(200ms);
          ASSERT_NO_FATAL_FAILURE(reconnect());
          break;
        case 2: ASSERT_NO_FATAL_FAILURE(restart_program(form)); break;
      }
      ASSERT_TRUE(session->wait_ready(legs.size())) << describe();
    }
    sim->set_price("AAPL", kAtRest);  // at rest, between every trigger
    expect_all_in_place(true, 10s);
  }
}

}  // namespace
}  // namespace tarnwick::engine::test
