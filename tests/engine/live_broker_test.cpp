// The engine against the simulated paper broker over loopback: whole hedge cycles, strategy
// control, a restart, a live account and a dropped connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "engine_fixture.h"
#include "live_session.h"

namespace tarnwick::engine::test {
namespace {

using sim::SimBroker;

constexpr const char* kAccount = "DU1234567";

struct Side {
  const char* right;
  StrategyConfig config;
  double start, cross, back;     // last prices: before, crossing the entry stop, back over the stop-loss
  double entry_fill, exit_fill;  // the sim fills at the better of the limit and the quote
  const char* entry_action;
  const char* exit_action;
};

const Side kCall{"C", make_strategy_config("1.13", "150", "150.5", "145.5", "145.25"),
                 149, 150.2, 145.4, 150.2, 145.4, "BUY", "SELL"};
const Side kPut{"P", make_strategy_config("1.13", "145", "144.5", "149", "149.5"),
                146, 144.8, 149.2, 144.8, 149.2, "SELL", "BUY"};

class LiveBrokerTest : public ::testing::Test {
 protected:
  // A new broker, and a program that never ran before: no strategy file of an earlier case.
  void open_market(const Side& side, std::vector<std::string> accounts = {kAccount}) {
    std::filesystem::remove(dir.file("strategy_state.json"));
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = std::move(accounts), .next_valid_id = 100});
    sim->add_position({.contract = sim::option("AAPL", side.right, 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
    sim->set_price("AAPL", side.start);
    sim->start();
  }
  std::unique_ptr<LiveSession> session() {
    return std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"));
  }

  // The order the next placeOrder at or after `mark` names, as the broker holds it.
  sim::OrderRecord next_order(std::size_t mark) {
    auto r = sim->wait_for_request("placeOrder", 5s, mark);
    EXPECT_TRUE(r);
    if (!r) return {};
    auto o = sim->order(r->int_field(1));
    EXPECT_TRUE(o);
    return o.value_or(sim::OrderRecord{});
  }
  std::set<int> cancelled_ids() {
    std::set<int> ids;
    for (const auto& r : sim->requests_received())
      if (r.name == "cancelOrder") ids.insert(r.int_field(2));  // [1] is the version
    return ids;
  }
  bool saved_perm_id(LiveSession& s, bool entry, int perm_id) {
    return eventually([&] {
      return s.with_state([&](const IBApp::StateView& engine_state) {
        auto saved =
            engine_state.persistence().get_strategy("AAPL", engine_state.positions()[0].right, 150, "20250117");
        if (!saved) return false;
        const auto& record = entry ? saved->entry : saved->exit;
        return record && record->perm_id == perm_id;
      });
    });
  }
  PositionState state(LiveSession& s) {
    return s.app->read_state().position_states().begin()->second;
  }
  // Starts trading the call; returns once the broker holds the entry order and the strategy
  // file its permanent id.
  void start_call(LiveSession& s, sim::OrderRecord& entry) {
    const std::size_t mark = sim->request_count();
    s.on_gui([&] { return s.app->initialize_position_trading(0, kCall.config); });
    entry = next_order(mark);
    ASSERT_TRUE(saved_perm_id(s, true, entry.perm_id));
  }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
};

void expect_hedge_order(const sim::OrderRecord& o, const char* action, double stop, double limit) {
  EXPECT_EQ(o.contract.symbol, "AAPL");
  EXPECT_EQ(o.contract.sec_type, "STK");
  EXPECT_EQ(o.contract.exchange, "SMART");
  EXPECT_EQ(o.contract.currency, "USD");
  EXPECT_EQ(o.spec.action, action);
  EXPECT_EQ(o.spec.total_quantity, 113);  // 1.13 contracts, exactly
  EXPECT_EQ(o.spec.order_type, "STP LMT");
  EXPECT_EQ(o.spec.aux_price, stop);
  EXPECT_EQ(o.spec.lmt_price, limit);
  EXPECT_EQ(o.spec.tif, "GTC");
  EXPECT_EQ(o.spec.trigger_method, 4);
  EXPECT_TRUE(o.spec.outside_rth);
  EXPECT_FALSE(o.spec.e_trade_only);
  EXPECT_FALSE(o.spec.firm_quote_only);
  EXPECT_EQ(o.spec.parent_id, 0);
  EXPECT_TRUE(o.spec.oca_group.empty());
  EXPECT_TRUE(o.spec.transmit);
}

TEST_F(LiveBrokerTest, HedgeCyclesForACallAndAPut) {
  // Coalesced, the broker writes each step's reports at once: a fill's execution, commission,
  // order report and status come in one read, and its next order goes out before they are
  // delivered. The order log reads the same either way, but for where the lines that call a
  // record saved come: once the file written behind holds it.
  std::map<const Side*, std::vector<std::string>> logs;
  for (const bool coalesced : {false, true})
  for (const Side* side : {&kCall, &kPut}) {
    SCOPED_TRACE(std::string(side->right) + (coalesced ? ", coalesced" : ""));
    open_market(*side);
    if (coalesced) sim->set_faults({.coalesce = true});
    auto s = session();
    ASSERT_TRUE(s->connect());
    ASSERT_TRUE(s->wait_ready(1));

    std::size_t mark = sim->request_count();
    ASSERT_EQ(s->on_gui([&] { return s->app->initialize_position_trading(0, side->config); }),
              PlacementOutcome::kPlaced);
    const sim::OrderRecord entry = next_order(mark);
    expect_hedge_order(entry, side->entry_action, price_from_text(side->config[1].second),
                       price_from_text(side->config[2].second));
    ASSERT_TRUE(saved_perm_id(*s, true, entry.perm_id));

    mark = sim->request_count();
    sim->set_price("AAPL", side->cross);  // the entry triggers and fills
    const sim::OrderRecord exit = next_order(mark);
    expect_hedge_order(exit, side->exit_action, price_from_text(side->config[3].second),
                       price_from_text(side->config[4].second));
    ASSERT_TRUE(eventually([&] { return state(*s).exit_order_id() == exit.order_id; }));
    PositionState hedged = state(*s);
    EXPECT_EQ(hedged.current_position, side->entry_action);
    EXPECT_EQ(hedged.entry_price, side->entry_fill);
    ASSERT_TRUE(saved_perm_id(*s, false, exit.perm_id));
    EXPECT_EQ(sim->position("AAPL")->quantity, side == &kCall ? 113 : -113);

    mark = sim->request_count();
    sim->set_price("AAPL", side->back);  // the stop-loss triggers and fills
    const sim::OrderRecord next = next_order(mark);
    expect_hedge_order(next, side->entry_action, entry.spec.aux_price.value(), entry.spec.lmt_price.value());
    ASSERT_TRUE(eventually([&] { return state(*s).entry_order_id() == next.order_id; }));
    const PositionState again = state(*s);
    EXPECT_EQ(again.exit_order_id(), std::nullopt);
    EXPECT_EQ(again.current_position, std::nullopt);
    EXPECT_EQ(again.entry_action, side->entry_action);
    EXPECT_EQ(again.config, side->config);
    EXPECT_FALSE(sim->position("AAPL"));  // flat again
    EXPECT_EQ(sim->order(exit.order_id)->avg_fill_price, side->exit_fill);

    const std::string key = base::generate_position_key("AAPL", side->right, 150, "20250117");
    ASSERT_TRUE(eventually([&] {
      const auto box = s->window.order_log_box(key);
      return std::find(box.begin(), box.end(), "--- New Trading Cycle ---") != box.end();
    }));
    // The records are called saved once the file written behind holds them.
    const std::set<std::string> saved_lines = {"Entry order PermId " + std::to_string(entry.perm_id) + " saved",
                                               "Exit order PermId " + std::to_string(exit.perm_id) + " saved"};
    const auto told = [&] {
      return s->with_state([&](const IBApp::StateView& engine_state) {
        std::set<std::string> lines;
        for (const auto& line : engine_state.order_logs().at(key))
          if (saved_lines.contains(line.substr(11))) lines.insert(line.substr(11));
        return lines;
      });
    };
    EXPECT_TRUE(eventually([&] { return told() == saved_lines; }));
    // Up to the next entry's acknowledgement, which may come before or after the panel's line.
    const auto log = s->with_state([&](const IBApp::StateView& engine_state) {
      std::vector<std::string> lines;
      for (const auto& line : engine_state.order_logs().at(key)) {
        if (saved_lines.contains(line.substr(11))) continue;
        lines.push_back(line.substr(11));
        if (lines.back().rfind("State: entry_action=" + std::string(side->entry_action) + ", entry_order_id=" +
                                   std::to_string(next.order_id), 0) == 0)
          break;
      }
      return lines;
    });
    if (!coalesced) logs[side] = log;
    else EXPECT_EQ(log, logs[side]);
    s.reset();
    sim.reset();
  }
}

TEST_F(LiveBrokerTest, FillPlacesItsStopLossWhileTheGuiThreadIsBusy) {
  open_market(kCall);
  auto s = session();
  ASSERT_TRUE(s->connect());
  ASSERT_TRUE(s->wait_ready(1));
  sim::OrderRecord entry;
  ASSERT_NO_FATAL_FAILURE(start_call(*s, entry));
  const std::string key = "AAPL_C_150.00_20250117";
  const std::string acknowledged = "Order " + std::to_string(entry.order_id) + ": PRE-SUBMITTED";
  // Acknowledged and its record saved (told in either order), and every line of it shown.
  const auto logged = [&](const std::function<bool(const std::string&)>& which) {
    return s->with_state([&](const IBApp::StateView& engine_state) {
      const auto& lines = engine_state.order_logs().at(key);
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return which(line.substr(11)); });
    });
  };
  ASSERT_TRUE(eventually([&] {
    return logged([&](const std::string& line) { return line == acknowledged; }) &&
           logged([](const std::string& line) { return line.rfind("Entry order PermId ", 0) == 0; });
  }));
  ASSERT_TRUE(s->window.wait_idle());
  s->window.block_gui_thread();  // a modal dialog, a slow network request
  // Counted once the GUI thread is held: a report that came after the wait is in it too.
  const std::size_t shown = s->window.order_log_box(key).size();
  const std::size_t mark = sim->request_count();
  sim->set_price("AAPL", kCall.cross);
  const sim::OrderRecord exit = next_order(mark);
  expect_hedge_order(exit, "SELL", 145.5, 145.25);
  EXPECT_EQ(s->window.order_log_box(key).size(), shown);  // nothing reached the panel yet
  s->window.unblock_gui_thread();

  // Once the GUI thread is free, the panel gets every line, in the order they were logged.
  ASSERT_TRUE(s->window.wait_idle());
  ASSERT_TRUE(eventually([&] {
    return s->window.order_log_box(key) ==
           s->with_state([&](const IBApp::StateView& engine_state) {
             std::vector<std::string> lines;
             for (const auto& line : engine_state.order_logs().at(key)) lines.push_back(line.substr(11));
             return lines;
           });
  }));
}

TEST_F(LiveBrokerTest, PauseResumeAndCancelAllLeaveTheUsersOrderAlone) {
  open_market(kCall);
  const int users = sim->add_user_order({.contract = sim::stock("MSFT"),
                                         .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT",
                                                  .lmt_price = 460.0, .tif = "GTC"},
                                         .perm_id = 900000001});
  auto s = session();
  ASSERT_TRUE(s->connect());
  ASSERT_TRUE(s->wait_ready(1));
  sim::OrderRecord entry;
  ASSERT_NO_FATAL_FAILURE(start_call(*s, entry));

  s->on_gui([&] { s->app->pause_position(0); return true; });
  ASSERT_TRUE(eventually([&] { return sim->order(entry.order_id)->status == "Cancelled"; }));
  ASSERT_TRUE(eventually([&] { return !state(*s).entry_order_id(); }));
  EXPECT_TRUE(state(*s).paused);

  const std::size_t mark = sim->request_count();
  ASSERT_EQ(s->on_gui([&] { return s->app->resume_position(0); }), PlacementOutcome::kPlaced);
  const sim::OrderRecord resumed = next_order(mark);
  expect_hedge_order(resumed, "BUY", 150, 150.5);
  ASSERT_TRUE(eventually([&] { return s->app->has_active_order(resumed.order_id); }));

  s->on_gui([&] { s->app->cancel_all_orders(); return true; });
  ASSERT_TRUE(eventually([&] { return sim->order(resumed.order_id)->status == "Cancelled"; }));
  EXPECT_EQ(cancelled_ids(), (std::set<int>{entry.order_id, resumed.order_id}));
  EXPECT_EQ(sim->order(users)->status, "Submitted");
  EXPECT_TRUE(s->app->has_active_order(users));
}

TEST_F(LiveBrokerTest, RestartedEngineFindsItsStopLossByPermanentIdAndCarriesOn) {
  open_market(kCall);
  sim::OrderRecord exit;
  {
    auto first = session();
    ASSERT_TRUE(first->connect());
    ASSERT_TRUE(first->wait_ready(1));
    sim::OrderRecord entry;
    ASSERT_NO_FATAL_FAILURE(start_call(*first, entry));
    const std::size_t mark = sim->request_count();
    sim->set_price("AAPL", kCall.cross);
    exit = next_order(mark);
    ASSERT_TRUE(saved_perm_id(*first, false, exit.perm_id));
  }  // the program ends; its stop-loss keeps working at the broker

  auto second = session();
  ASSERT_TRUE(second->connect());
  ASSERT_TRUE(second->wait_ready(1));
  const PositionState restored = state(*second);
  EXPECT_EQ(restored.exit_order_id(), exit.order_id);
  EXPECT_EQ(restored.entry_action, "BUY");
  EXPECT_EQ(restored.current_position, "BUY");
  EXPECT_EQ(restored.config, merge_configs(kCall.config, exit_config_of(kCall.config)));
  EXPECT_EQ(second->app->get_position_status("AAPL_C_150.00_20250117"),
            (PositionStatus{"🟡", "Position hedged - stop-loss active"}));
  EXPECT_THAT(second->console_text(), ::testing::HasSubstr("Restored strategy for AAPL C $150.0 with exit order " + std::to_string(exit.order_id)));

  const std::size_t mark = sim->request_count();
  sim->set_price("AAPL", kCall.back);
  const sim::OrderRecord next = next_order(mark);
  expect_hedge_order(next, "BUY", 150, 150.5);
}

TEST_F(LiveBrokerTest, LiveAccountMakesTheEngineDisconnectAndSendNothing) {
  open_market(kCall, {"DU1234567", "U7654321"});
  auto s = session();
  s->connect();
  ASSERT_TRUE(eventually([&] { return s->window.destroyed(); }));
  ASSERT_TRUE(eventually([&] { return !s->app->connected() && !s->app->isConnected(); }));
  s->join_message_thread();
  EXPECT_THAT(s->console_text(), ::testing::HasSubstr("⚠️  WARNING: Account U7654321 appears to be a LIVE TRADING account"));

  // Even on a later connection that shows paper accounts only, nothing goes out.
  sim->set_accounts({"DU1234567"});
  ASSERT_TRUE(s->connect());
  ASSERT_TRUE(s->wait_ready(1));
  EXPECT_EQ(s->on_gui([&] { return s->app->initialize_position_trading(0, kCall.config); }),
            PlacementOutcome::kNotSent);
  s->disconnect();
  for (const auto& r : sim->requests_received()) {
    EXPECT_NE(r.name, "placeOrder");
    EXPECT_NE(r.name, "cancelOrder");
  }
}

TEST_F(LiveBrokerTest, DroppedConnectionMidCycleThenReconnection) {
  open_market(kCall);
  auto s = session();
  ASSERT_TRUE(s->connect());
  ASSERT_TRUE(s->wait_ready(1));
  sim::OrderRecord entry;
  ASSERT_NO_FATAL_FAILURE(start_call(*s, entry));

  sim->drop_connections();
  ASSERT_TRUE(eventually([&] { return !s->app->connected(); }));
  s->join_message_thread();
  EXPECT_FALSE(s->window.calls_starting("show_reconnection_dialog_safe").empty());

  ASSERT_TRUE(s->connect());
  ASSERT_TRUE(eventually([&] { return s->window.calls_starting("populate_positions").size() == 2; }));
  // The portfolio subscription died with the connection: it is asked for again.
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& r : sim->requests_received()) n += r.name == "reqAccountUpdates";
    return n == 2;
  }));
  EXPECT_THAT(s->console_text(), ::testing::HasSubstr("🔄 RECONCILIATION SKIPPED: Already completed in this session"));
  EXPECT_EQ(state(*s).entry_order_id(), entry.order_id);

  // The entry fills after the reconnection: the stop-loss goes out on the new connection,
  // and the stock position the fill opened reaches the portfolio mirror.
  const std::size_t mark = sim->request_count();
  sim->set_price("AAPL", kCall.cross);
  const sim::OrderRecord exit = next_order(mark);
  expect_hedge_order(exit, "SELL", 145.5, 145.25);
  ASSERT_TRUE(eventually([&] { return state(*s).exit_order_id() == exit.order_id; }));
  ASSERT_TRUE(eventually([&] {
    return s->with_state([&](const IBApp::StateView& engine_state) {
      auto it = engine_state.stock_positions().find("AAPL");
      return it != engine_state.stock_positions().end() && it->second.position == 113;
    });
  }));
}

}  // namespace
}  // namespace tarnwick::engine::test
