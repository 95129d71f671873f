// The strategy controls on real panels against the simulated broker: starting one and all,
// Pause All, the panel's buttons through a strategy's life, the form kept in step with the
// broker's orders, a restored strategy that cannot protect itself, and the whole hedge
// cycle driven by typing and clicks, across a restart of the program.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/position_key.h"
#include "broker/unset.h"
#include "engine/testing/state_access.h"
#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Panels of the fixture's broker, sorted: AAPL C 150 (2 held), AAPL P 140 (-1), MSFT P 400 (1).
constexpr int kCall = 0;
constexpr int kPut = 1;
constexpr int kMsft = 2;
const engine::PositionKey kCallKey = "AAPL_C_150.00_20261218";
const engine::PositionKey kPutKey = "AAPL_P_140.00_20261218";

class ControlsTest : public WindowTest {
 protected:
  void SetUp() override {
    start_broker();
    open_window(delays);
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  }

  tk::Interp& ip() { return gui->interp(); }

  // ---- the user's hands
  void click(const std::string& path) {
    ip().update();
    for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
      ip().call({"event", "generate", path, event, "-x", 5, "-y", 5});
    ip().update();
  }
  void click_header(int i) { click(panel(i).header_line1->path()); }
  void click_button(int i, bool second = false) {
    const auto& pair = details(i).controls;
    click(second ? pair.second->path() : pair.first.path());
  }
  // Empties the field with BackSpace and types `text` key by key.
  void type_into(int i, const char* field, std::string_view text) {
    const std::string path = details(i).entries.at(field).path();
    // Keys go to the window that holds the focus: wait until the entry has it.
    ip().call({"focus", "-force", path});
    ASSERT_TRUE(pump_until([&] { return ip().call({"focus"}).str() == path; }, 5s));
    ip().call({"event", "generate", path, "<End>"});
    const std::size_t length = value(i, field).size();
    for (std::size_t n = 0; n < length; ++n) ip().call({"event", "generate", path, "<BackSpace>"});
    for (char c : text) {
      std::string keysym(1, c);
      if (c == '.') keysym = "period";
      if (c == '-') keysym = "minus";
      if (c == ' ') keysym = "space";
      ip().call({"event", "generate", path, "<KeyPress>", "-keysym", keysym});
    }
    ip().update();
    ASSERT_EQ(value(i, field), text);
  }

  // ---- what the user sees
  std::string value(int i, const char* field) { return panel(i).fields.at(field).get(); }
  std::string error_label(int i, const std::string& field) {
    return details(i).error_labels.at(field).cget("-text").str();
  }
  std::string header(int i) { return panel(i).header_line1->cget("-text").str(); }
  std::string disc_path(int i) { return panel(i).header_line1->path() + ".mark"; }
  // The colour of the status disc on the panel's first header line; "" while none is shown.
  std::string disc(int i) {
    const std::string path = disc_path(i);
    if (!ip().call({"winfo", "exists", path}).to_bool() || ip().call({"place", "info", path}).str().empty()) return "";
    return ip().call({path, "itemcget", "all", "-fill"}).str();
  }
  // Texts and states of the panel's control pair: "Pause:normal Resume:disabled".
  std::string buttons(int i) {
    const auto& [first, second] = details(i).controls;
    const auto describe = [](const tk::Widget& b) {
      return b.cget("-text").str() + ":" + b.cget("-state").str();
    };
    return describe(first) + (second ? " " + describe(*second) : "");
  }
  std::string entry_state(int i, const char* field) {
    return details(i).entries.at(field).cget("-state").str();
  }
  std::vector<std::string> log_box(int i) {
    const std::string text = details(i).logs_text.call("get", {"1.0", "end-1c"}).str();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.size() > 11 && line[0] == '[' && line[9] == ']' ? line.substr(11) : line);
    return lines;
  }
  int log_count(int i, const std::string& line) {
    const auto lines = log_box(i);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::string status() { return gui->status_var->get(); }
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& r : dialogs->shown()) out.push_back(r.title + ": " + r.message);
    return out;
  }

  // ---- the engine and the broker
  std::optional<engine::PositionState> state(int i) {
    const auto engine_state = gui->ib_app->read_state();
    const auto key = gui->ib_app->get_position_key_from_index(i);
    const engine::PositionState* s = key ? engine_state.position_states().find(*key) : nullptr;
    return s ? std::optional(*s) : std::nullopt;
  }
  std::vector<sim::OrderRecord> working(const std::string& symbol = "AAPL") {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if (o.working() && o.contract.symbol == symbol) out.push_back(o);
    return out;
  }
  // Waits until the engine's strategy at `i` holds an order the broker has reported.
  bool entry_reported(int i) {
    return pump_until([&] {
      const auto s = state(i);
      const auto engine_state = gui->ib_app->read_state();
      return s && s->entry_order_id() && engine_state.active_orders().contains(*s->entry_order_id());
    });
  }
  std::size_t requests(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : sim->requests_received()) n += r.name == name;
    return n;
  }
  // Waits until the broker has read `n` requests of that name: a request the GUI thread sent
  // reaches the broker's reading thread a moment later.
  bool received(const std::string& name, std::size_t n) {
    return pump_until([&] { return requests(name) == n; });
  }
  // The order ids of the cancellations the broker has received, oldest first.
  std::vector<int> cancelled_ids() {
    std::vector<int> ids;
    for (const auto& r : sim->requests_received())
      if (r.name == "cancelOrder") ids.push_back(r.int_field(2));
    return ids;
  }

  WindowDelays delays = kQuickDelays;
};

// ---------------------------------------------------------------- starting one

TEST_F(ControlsTest, StartWithTwoFaultsShowsTheCountAndStartsNothing) {
  panel(kCall).fields.at("entry_trigger").set("149.5");  // below the strike
  panel(kCall).fields.at("sl_exec").set("");
  gui->start_individual_strategy(kCall);
  EXPECT_THAT(boxes(), ElementsAre("Validation Error: Please fix 1 validation error(s) before starting strategy."));
  panel(kCall).fields.at("sl_exec").set("148.5");
  panel(kCall).fields.at("entry_exec").set("140");
  gui->start_individual_strategy(kCall);
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 2 validation error(s) before starting strategy.");
  EXPECT_EQ(error_label(kCall, "entry_trigger"), "Must be ≥ strike (150.0)");
  EXPECT_EQ(error_label(kCall, "entry_exec"), "Must be > trigger price");
  EXPECT_EQ(error_label(kCall, "sl_trigger"), "");
  EXPECT_FALSE(state(kCall));
  EXPECT_EQ(buttons(kCall), "Start:normal");
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("Starting individual strategy")));
  EXPECT_EQ(requests("placeOrder"), 0u);
}

TEST_F(ControlsTest, StartArmsTheStrategySwapsTheButtonsAndOpensThePanel) {
  panel(kPut).fields.at("entry_trigger").set(" 139 ");  // blanks reach the engine
  gui->start_individual_strategy(kPut);
  EXPECT_TRUE(console().find("Starting individual strategy for position 1: {'position_size': '1', "
                             "'entry_trigger': ' 139 ', 'entry_exec': '138.50', 'sl_trigger': '141.00', "
                             "'sl_exec': '141.50'}") != std::string::npos);
  EXPECT_EQ(buttons(kPut), "Pause:normal Resume:disabled");
  EXPECT_TRUE(panel(kPut).expanded);
  EXPECT_EQ(header(kPut).substr(0, 3), "▼");  // the panel's own form, drawn by the opening
  EXPECT_EQ(log_box(kPut).back(), "Strategy started successfully");
  EXPECT_EQ(status(), "Strategy started. 1 active strategies running.");
  EXPECT_EQ(state(kPut)->config.texts()[1].second, " 139 ");
  EXPECT_EQ(state(kPut)->config.entry_trigger(), 139.0);  // the number the form read
  EXPECT_EQ(gui->start_all_btn->cget("-state").str(), "normal");
  EXPECT_EQ(gui->pause_all_btn->cget("-state").str(), "normal");
  // On an open panel the header keeps the short form.
  click_header(kMsft);
  gui->start_individual_strategy(kMsft);
  EXPECT_EQ(header(kMsft), "▼  ● MSFT P $400.00 20261120");
  EXPECT_EQ(status(), "Strategy started. 2 active strategies running.");
}

// A start over an existing strategy neither orphans its orders nor forgets its stock.
TEST_F(ControlsTest, StartOverAnExistingStrategyResumesOrRefusesIt) {
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  const std::size_t placed = requests("placeOrder");
  // Running with its entry working at the broker: refused, nothing replaced.
  const auto before = state(kCall);
  gui->start_individual_strategy(kCall);
  EXPECT_EQ(state(kCall), before);
  EXPECT_EQ(requests("placeOrder"), placed);
  EXPECT_EQ(log_box(kCall).back(),
            "Start refused - the strategy is running with orders at the broker; pause it first");
  EXPECT_EQ(status(), "Start refused for AAPL_C_150.00_20261218: its strategy runs with orders at the broker; pause it first");
  // Paused, and shown by a rebuilt panel: it offers Resume, and Start resumes it too.
  gui->pause_position(kCall);
  ASSERT_TRUE(pump_until([&] { return working().empty() && !state(kCall)->entry_order_id(); }));
  gui->populate_positions(gui->positions());
  ASSERT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  gui->start_individual_strategy(kCall);
  EXPECT_FALSE(state(kCall)->paused);
  EXPECT_TRUE(received("placeOrder", placed + 1));
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
  EXPECT_EQ(log_box(kCall).back(), "Strategy resumed via Start");
  EXPECT_EQ(status(), "Strategy resumed. 1 active strategies running.");
}

// A key listed twice: only its first panel starts, resumes, pauses or takes the strategy along
// when it goes; the read-only second panel takes the key over once the first is gone.
TEST_F(ControlsTest, AKeyListedTwiceIsStartedPausedAndRemovedThroughItsFirstPanelOnly) {
  constexpr int kSecond = 3;
  const std::string refused = "Start refused - the strategy is running with orders at the broker; pause it first";
  gui->start_individual_strategy(kPut);
  gui->start_individual_strategy(kMsft);
  const engine::PositionRecord call = gui->positions()[kCall];
  gui->add_single_position(call);
  ASSERT_TRUE(gui->panel_at(kSecond)->read_only);
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  gui->pause_position(kCall);
  ASSERT_TRUE(pump_until([&] { return !state(kCall)->entry_order_id(); }));
  const std::size_t placed = requests("placeOrder");
  gui->start_all_strategies();
  EXPECT_EQ(count_lines("Starting 1 strategies: [0]"), 1);
  EXPECT_TRUE(received("placeOrder", placed + 1));
  EXPECT_EQ(log_count(kSecond, "Strategy resumed via Start All"), 0);
  ASSERT_TRUE(entry_reported(kCall));
  // Running: Start All has nothing to start and refuses nothing in the first panel's log.
  gui->start_all_strategies();
  EXPECT_EQ(boxes().back(), "No New Strategies: All configured positions already have active strategies.");
  EXPECT_EQ(log_count(kCall, refused), 0);
  EXPECT_EQ(gui->ib_app->initialize_position_trading(kSecond, kCallHedge), engine::PlacementOutcome::kInvalidIndex);
  EXPECT_TRUE(received("placeOrder", placed + 1));

  // The second panel goes: the strategy, its order and its saved record stay.
  const std::size_t cancels = requests("cancelOrder");
  const bool saved = gui->ib_app->has_saved_active_strategy("AAPL", "C", 150, "20261218");
  gui->remove_single_position(kSecond);
  pump_for(300ms);
  ASSERT_TRUE(state(kCall));
  EXPECT_FALSE(state(kCall)->paused);
  EXPECT_EQ(requests("cancelOrder"), cancels);
  EXPECT_EQ(gui->ib_app->has_saved_active_strategy("AAPL", "C", 150, "20261218"), saved);

  gui->pause_all_strategies();
  EXPECT_EQ(status(), "Paused 3 strategies.");

  // The first panel goes: the second, now at index 2, owns the key and can be started. (The
  // window's removal alone leaves the strategy to the engine, which releases it on the
  // portfolio's word that the position closed, before the removal: as here.)
  gui->add_single_position(call);
  ASSERT_TRUE(gui->panel_at(kSecond)->read_only);
  gui->ib_app->cleanup_orphaned_position_state(kCallKey, "Position closed in portfolio");
  gui->remove_single_position(kCall);
  EXPECT_FALSE(gui->ib_app->has_position_state(kCallKey));
  ASSERT_NE(gui->panel_at(2), nullptr);
  EXPECT_FALSE(gui->panel_at(2)->read_only);
  EXPECT_EQ(buttons(2), "Start:normal");
  EXPECT_EQ(entry_state(2, "entry_trigger"), "normal");
  gui->start_individual_strategy(2);
  EXPECT_TRUE(state(2));
  EXPECT_EQ(log_box(2).back(), "Strategy started successfully");
}

TEST_F(ControlsTest, StartWhileTheBrokerIsGoneArmsTheStrategyAndOffersResume) {
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return !gui->ib_app->connected(); }));
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(state(kCall));
  EXPECT_FALSE(state(kCall)->entry_order_id());
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_EQ(log_box(kCall).back(), "Strategy started - entry order not sent, Resume places it");
  EXPECT_EQ(status(), "Strategy started, but its entry order was not sent. Use Resume to place it.");
  EXPECT_EQ(requests("placeOrder"), 0u);
}

// ---------------------------------------------------------------- Start All and Pause All

TEST_F(ControlsTest, StartAllStartsTheNewResumesThePausedAndValidatesOnlyTheNew) {
  gui->start_individual_strategy(kMsft);
  gui->pause_position(kMsft);
  panel(kMsft).fields.at("position_size").set("nonsense");  // paused: not looked at
  // Two new panels with three faults between them: nothing at all happens.
  panel(kCall).fields.at("position_size").set("3");
  panel(kCall).fields.at("entry_trigger").set("inf");
  panel(kPut).fields.at("sl_exec").set("nan");
  const std::size_t placed = requests("placeOrder");
  gui->start_all_strategies();
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 2 validation error(s) before starting strategies.");
  panel(kCall).fields.at("entry_trigger").set("151");
  panel(kCall).fields.at("entry_exec").set("150");
  panel(kCall).fields.at("sl_trigger").set("152");
  gui->start_all_strategies();
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 4 validation error(s) before starting strategies.");
  EXPECT_FALSE(state(kCall));
  EXPECT_FALSE(state(kPut));
  EXPECT_TRUE(state(kMsft)->paused);
  EXPECT_EQ(requests("placeOrder"), placed);

  for (const auto& [field, text] : kCallHedge) panel(kCall).fields.at(field).set(text);
  panel(kPut).fields.at("sl_exec").set("141.5");
  gui->start_all_strategies();
  EXPECT_EQ(count_lines("Starting 3 strategies: [0, 1, 2]"), 1);
  EXPECT_EQ(count_lines("Position 0 config: {'position_size': '1', 'entry_trigger': '160', 'entry_exec': '160.5', "
                        "'sl_trigger': '150', 'sl_exec': '149.5'}"),
            1);
  EXPECT_EQ(log_box(kCall).back(), "Strategy started via Start All");
  EXPECT_EQ(log_box(kMsft).back(), "Strategy resumed via Start All");
  EXPECT_FALSE(state(kMsft)->paused);
  EXPECT_TRUE(received("placeOrder", placed + 3));
  EXPECT_EQ(status(), "Started 3 strategies. 3 total active strategies.");
  EXPECT_EQ(gui->start_all_btn->cget("-state").str(), "disabled");
  // Nothing left to start: only the information box.
  const auto statuses_before = statuses.size();
  gui->start_all_strategies();
  EXPECT_EQ(boxes().back(), "No New Strategies: All configured positions already have active strategies.");
  EXPECT_EQ(statuses.size(), statuses_before);
}

TEST_F(ControlsTest, StartAllCountsAndLogsOnlyTheResumesThatPlacedTheirOrder) {
  gui->start_individual_strategy(kMsft);
  ASSERT_TRUE(entry_reported(kMsft));
  gui->pause_position(kMsft);
  ASSERT_TRUE(pump_until([&] { return working("MSFT").empty(); }));
  // With the broker gone the paused strategy's entry cannot go out; the new ones are armed.
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return !gui->ib_app->connected(); }));
  gui->start_all_strategies();
  EXPECT_EQ(count_lines("Starting 3 strategies: [0, 1, 2]"), 1);
  EXPECT_EQ(log_count(kCall, "Strategy started via Start All"), 1);
  EXPECT_EQ(log_count(kPut, "Strategy started via Start All"), 1);
  EXPECT_EQ(log_count(kMsft, "Strategy resumed via Start All"), 0);
  EXPECT_FALSE(state(kMsft)->entry_order_id());
  EXPECT_EQ(status(), "Started 2 strategies. 3 total active strategies.");
}

TEST_F(ControlsTest, PauseAllPausesEveryRunningStrategyOnce) {
  gui->pause_all_strategies();  // no strategy: nothing, not even a status text
  EXPECT_FALSE(saw_status("Paused 0 strategies."));
  gui->start_individual_strategy(kCall);
  gui->start_individual_strategy(kPut);
  gui->start_individual_strategy(kMsft);
  // Each entry is reported, so that each pause has an order to cancel.
  ASSERT_TRUE(entry_reported(kCall) && entry_reported(kPut) && entry_reported(kMsft));
  const int call_entry = static_cast<int>(*state(kCall)->entry_order_id());
  const int msft_entry = static_cast<int>(*state(kMsft)->entry_order_id());
  gui->pause_position(kPut);
  ASSERT_TRUE(pump_until([&] { return cancelled_ids().size() == 1; }));
  const std::size_t cancels = requests("cancelOrder");
  gui->pause_all_strategies();
  EXPECT_EQ(status(), "Paused 2 strategies.");
  EXPECT_TRUE(state(kCall)->paused && state(kPut)->paused && state(kMsft)->paused);
  EXPECT_EQ(log_count(kCall, "UI: Position paused"), 2);
  EXPECT_EQ(log_count(kPut, "UI: Position paused"), 1);  // its own Pause, not Pause All
  EXPECT_EQ(header(kCall), "▼  AAPL C $150.00 20261218");
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_EQ(gui->pause_all_btn->cget("-state").str(), "disabled");
  // One cancellation for each strategy Pause All paused, none for the one already paused.
  ASSERT_TRUE(pump_until([&] { return cancelled_ids().size() >= cancels + 2; }));
  const std::vector<int> ids = cancelled_ids();
  EXPECT_THAT(std::vector<int>(ids.begin() + static_cast<long>(cancels), ids.end()),
              ElementsAre(call_entry, msft_entry));
  gui->pause_all_strategies();  // all paused: counted 0, buttons refreshed
  EXPECT_EQ(status(), "Paused 0 strategies.");
  pump_for(200ms);
  EXPECT_EQ(requests("cancelOrder"), cancels + 2);
}

// ---------------------------------------------------------------- the panel's buttons

TEST_F(ControlsTest, PauseAndResumeButtonsFollowTheStrategyAndATwsCancellation) {
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, "UI: Position active") == 1; }));
  const engine::OrderId paused_entry = *state(kCall)->entry_order_id();
  click_button(kCall);  // Pause
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_TRUE(state(kCall)->paused);
  // A Resume waits for the broker's confirmation of the pause's cancellation.
  ASSERT_TRUE(pump_until([&] { return !gui->ib_app->read_state().active_orders().contains(paused_entry); }));
  gui->resume_position(kCall);  // the Resume button's command
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
  EXPECT_EQ(log_count(kCall, "UI: Position active"), 3);  // the report, and twice for the resume
  EXPECT_EQ(header(kCall), "▼  ● AAPL C $150.00 20261218");
  ASSERT_TRUE(entry_reported(kCall));
  // The user cancels the only open order in the trading platform: Resume is offered.
  sim->cancel_by_user(static_cast<int>(*state(kCall)->entry_order_id()));
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, "Orders cancelled in TWS - Resume to restart") == 1; }));
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_FALSE(state(kCall)->paused);
  const std::size_t placed = requests("placeOrder");
  click_button(kCall, true);
  EXPECT_TRUE(received("placeOrder", placed + 1));
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
}

// A started strategy's form shows the settings it runs with and takes no typing, running or
// paused, whichever way its panel was built: Resume places from those settings, so an edit
// there would be dropped without a word.
TEST_F(ControlsTest, AStrategysFormTakesNoTypingRunningOrPausedAndResumeUsesItsSettings) {
  const auto all_states = [&](int i) {
    std::string out;
    for (const char* field : {"position_size", "entry_trigger", "entry_exec", "sl_trigger", "sl_exec"})
      out += std::string(out.empty() ? "" : " ") + entry_state(i, field);
    return out;
  };
  const std::string read_only = "readonly readonly readonly readonly readonly";
  click_header(kCall);
  EXPECT_EQ(all_states(kCall), "normal normal normal normal normal");  // no strategy: typed into
  type_into(kCall, "position_size", "1");
  type_into(kCall, "entry_trigger", "151.00");
  click_button(kCall);  // Start
  ASSERT_TRUE(entry_reported(kCall));
  EXPECT_EQ(all_states(kCall), read_only);  // running

  click_button(kCall);  // Pause
  ASSERT_TRUE(pump_until([&] { return working().empty(); }));
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_EQ(all_states(kCall), read_only);  // paused
  // The trader tries to type a new trigger: the field keeps the one Resume places.
  const std::string path = details(kCall).entries.at("entry_trigger").path();
  ip().call({"focus", "-force", path});
  ip().call({"event", "generate", path, "<End>"});
  ip().call({"event", "generate", path, "<BackSpace>"});
  ip().call({"event", "generate", path, "<KeyPress>", "-keysym", "5"});
  ip().update();
  EXPECT_EQ(value(kCall, "entry_trigger"), "151.00");
  ASSERT_TRUE(pump_until([&] { return gui->ib_app->read_state().active_orders().empty(); }));
  click_button(kCall, true);  // Resume
  ASSERT_TRUE(pump_until([&] { return working().size() == 1; }));
  EXPECT_EQ(working()[0].spec.aux_price, 151.0);
  ASSERT_TRUE(entry_reported(kCall));
  EXPECT_EQ(value(kCall, "entry_trigger"), "151.00");
  EXPECT_EQ(all_states(kCall), read_only);

  // Built again for the running strategy (a reconnection's rebuild), then paused: the same.
  gui->populate_positions(gui->positions());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  EXPECT_EQ(all_states(kCall), read_only);
  gui->pause_all_strategies();
  ASSERT_TRUE(pump_until([&] { return working().empty(); }));
  EXPECT_EQ(all_states(kCall), read_only);
  EXPECT_EQ(all_states(kPut), "normal normal normal normal normal");  // never started
}

TEST_F(ControlsTest, ButtonsMadeAfterAStartFollowTheirPanelWhenEarlierPanelsGo) {
  gui->start_individual_strategy(kMsft);
  ASSERT_TRUE(entry_reported(kMsft));
  sim->add_position({.contract = sim::option("AAPL", "C", 150, "20261218"), .quantity = 0});
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 2; }));
  click_button(1);  // MSFT's Pause, now at index 1
  EXPECT_TRUE(state(1)->paused);
  EXPECT_EQ(buttons(1), "Pause:disabled Resume:normal");
}

// ---------------------------------------------------------------- the form follows the broker

TEST_F(ControlsTest, FormTakesThePricesAndSizeOfTheStrategysOrders) {
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  const engine::OrderId entry = *state(kCall)->entry_order_id();
  struct Case {
    const char* name;
    std::optional<engine::OrderId> id;  // none: an order of no strategy
    double stop, limit, quantity;
    const char* size_before;
    std::array<const char*, 5> fields;  // after
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"entry prices", entry, 101.5, 102, 200, "2", {"2", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $101.50, Limit $102.00"}},
      {"equal size text: no size line", entry, 101.5, 102, 500, "5", {"5", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $101.50, Limit $102.00"}},
      {"size written plainly", entry, 0, 0, 500, "5.0", {"5", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $0.00, Limit $0.00", "Position size updated to 5 contracts"}},
      {"shares in whole contracts", entry, 0, 0, 300, "", {"3", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $0.00, Limit $0.00", "Position size updated to 3 contracts"}},
      {"a part of a contract is shown, not dropped", entry, 0, 0, 250, "3", {"2.5", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $0.00, Limit $0.00", "Position size updated to 2.5 contracts"}},
      {"fewer shares than a contract", entry, 0, 0, 50, "2", {"0.5", "101.50", "102.00", "149.00", "148.50"},
       {"Entry order updated: Trigger $0.00, Limit $0.00", "Position size updated to 0.5 contracts"}},
      {"unset prices are no prices", entry, broker::UNSET_DOUBLE, broker::UNSET_DOUBLE, 200, "2",
       {"2", "101.50", "102.00", "149.00", "148.50"}, {"Entry order updated: Trigger $0.00, Limit $0.00"}},
      {"no strategy order: the size only", std::nullopt, 90, 91, 300, "2", {"3", "101.50", "102.00", "149.00", "148.50"},
       {"Position size updated to 3 contracts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel(kCall).fields.at("position_size").set(c.size_before);
    const std::size_t before = log_box(kCall).size();
    gui->update_config_from_order(kCall, c.id.value_or(99999), {.total_quantity = c.quantity, .stop = c.stop, .limit = c.limit});
    const char* names[] = {"position_size", "entry_trigger", "entry_exec", "sl_trigger", "sl_exec"};
    for (int f = 0; f < 5; ++f) EXPECT_EQ(value(kCall, names[f]), c.fields[static_cast<std::size_t>(f)]) << names[f];
    const auto box = log_box(kCall);
    EXPECT_EQ(std::vector<std::string>(box.begin() + static_cast<long>(before), box.end()), c.lines);
  }
  // A stop-loss reported with limit 0 keeps the stop-loss limit.
  engine::testing::StateAccess::with_state_for_testing(
      *gui->ib_app, [](engine::testing::StateAccess& state) { state.position_state(kCallKey).ledger.current_order_is(engine::OrderLeg::kExit, 777); });
  gui->update_config_from_order(kCall, 777, {.stop = 145.5, .limit = 0});
  EXPECT_EQ(value(kCall, "sl_trigger"), "145.50");
  EXPECT_EQ(value(kCall, "sl_exec"), "148.50");
  EXPECT_EQ(log_box(kCall).back(), "Stop-loss order updated: Trigger $145.50, Limit $0.00");
  // A position without a strategy state: nothing changes, nothing is written.
  const auto msft_box = log_box(kMsft);
  gui->update_config_from_order(kMsft, entry, {.total_quantity = 900, .stop = 1});
  EXPECT_EQ(value(kMsft, "position_size"), "1");
  EXPECT_EQ(log_box(kMsft), msft_box);
}

// The user changes the size and prices of the strategy's entry in TWS: the form shows what the
// broker now holds.
TEST_F(ControlsTest, FormShowsTheSizeAndPricesTheUserGaveTheEntryInTws) {
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  const engine::OrderId entry = *state(kCall)->entry_order_id();
  ASSERT_EQ(value(kCall, "position_size"), "2");
  sim->change_size_by_user(static_cast<int>(entry), 150);
  EXPECT_TRUE(pump_until([&] { return value(kCall, "position_size") == "1.5"; }));
  sim->change_prices_by_user(static_cast<int>(entry), 152.0, 152.5);
  EXPECT_TRUE(pump_until([&] { return value(kCall, "entry_trigger") == "152.00"; }));
  EXPECT_EQ(value(kCall, "entry_exec"), "152.50");
  const auto box = log_box(kCall);
  EXPECT_NE(std::find(box.begin(), box.end(), "Position size updated to 1.5 contracts"), box.end());
  EXPECT_NE(std::find(box.begin(), box.end(), "Entry order updated: Trigger $152.00, Limit $152.50"), box.end());
  EXPECT_EQ(std::count_if(box.begin(), box.end(), [](const std::string& line) {
              return line.find("Position size updated to 1 contracts") != std::string::npos;
            }),
            0);
}

// ---------------------------------------------------------------- restored and unprotectable

TEST_F(ControlsTest, RestoredStrategyThatCannotPlaceItsStopLossIsHeldUntilItsFormIsFixed) {
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(entry_reported(kCall));
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(app_dir() / "strategy_state.json"); }));
  gui.reset();
  // The strategy file now asks for more contracts than are held.
  std::ifstream in(app_dir() / "strategy_state.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const auto at = file.find("\"position_size\": \"2\"");
  ASSERT_NE(at, std::string::npos);
  file.replace(at, 20, "\"position_size\": \"9\"");
  std::ofstream(app_dir() / "strategy_state.json") << file;

  const std::size_t cancels = requests("cancelOrder");
  open_window();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3 && state(kCall) && state(kCall)->paused; }));
  EXPECT_EQ(count_lines("⚠️  Restored strategy AAPL_C_150.00_20261218 cannot place its stop-loss: position size "
                        "'9' is above the 2.0 contracts held - paused until its settings are fixed"),
            1);
  ASSERT_TRUE(pump_until([&] { return working().empty(); }));
  EXPECT_EQ(requests("cancelOrder"), cancels + 1);
  EXPECT_EQ(log_count(kCall, "Restored strategy cannot place its stop-loss: position size '9' is above the 2.0 "
                             "contracts held - fix the settings, then Resume"),
            1);
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_EQ(entry_state(kCall, "position_size"), "normal");
  // Resume with the form as it came: the box names the fault, nothing is placed.
  const std::size_t placed = requests("placeOrder");
  click_button(kCall, true);
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 1 validation error(s) before resuming strategy.\n\n"
                            "Position Size: Must be ≤ 2.0");
  EXPECT_EQ(requests("placeOrder"), placed);
  // Several faults are listed in the form's order.
  panel(kCall).fields.at("entry_trigger").set("149");
  panel(kCall).fields.at("sl_trigger").set("152");
  click_button(kCall, true);
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 3 validation error(s) before resuming strategy.\n\n"
                            "Position Size: Must be ≤ 2.0\n"
                            "Entry Trigger Price: Must be ≥ strike (150.0)\n"
                            "Stop-Loss Trigger Price: Must be < entry trigger (149.0)");
  EXPECT_EQ(requests("placeOrder"), placed);
  panel(kCall).fields.at("entry_trigger").set("151.00");
  panel(kCall).fields.at("sl_trigger").set("149.00");
  type_into(kCall, "position_size", "1");
  click_button(kCall, true);
  ASSERT_TRUE(received("placeOrder", placed + 1));
  EXPECT_EQ(state(kCall)->config, engine::make_strategy_config("1", "151.00", "151.50", "149.00", "148.50"));
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
  EXPECT_EQ(entry_state(kCall, "position_size"), "readonly");
  ASSERT_TRUE(pump_until([&] { return working().size() == 1; }));
  EXPECT_EQ(working()[0].spec.total_quantity, 100);
}

// ---------------------------------------------------------------- a whole hedge cycle by hand

TEST_F(ControlsTest, UserRunsAHedgeCycleByTypingAndClicksAndFindsItAgainAfterARestart) {
  click_header(kCall);  // open the panel
  ASSERT_EQ(panel(kCall).expanded, true);
  // A form that cannot start: the messages show as the user types, and Start sends nothing.
  type_into(kCall, "entry_trigger", "abc");
  EXPECT_EQ(error_label(kCall, "entry_trigger"), "Invalid number");
  type_into(kCall, "sl_exec", "nan");
  EXPECT_EQ(error_label(kCall, "sl_exec"), "Invalid number");
  click_button(kCall);
  EXPECT_EQ(boxes().back(), "Validation Error: Please fix 2 validation error(s) before starting strategy.");
  EXPECT_EQ(requests("placeOrder"), 0u);

  // Size 1, entry 151 / 151.5, stop-loss 149 / 148.5.
  type_into(kCall, "position_size", "1");
  type_into(kCall, "entry_trigger", "151");
  type_into(kCall, "entry_exec", "151.5");
  type_into(kCall, "sl_exec", "148.5");
  EXPECT_EQ(error_label(kCall, "entry_trigger"), "");
  click_button(kCall);
  auto entry = sim->wait_for_request("placeOrder", 5s);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(pump_until([&] { return working().size() == 1; }));
  const sim::OrderRecord placed = working()[0];
  EXPECT_EQ(placed.contract.symbol, "AAPL");
  EXPECT_EQ(placed.contract.sec_type, "STK");
  EXPECT_EQ(placed.spec.action, "BUY");
  EXPECT_EQ(placed.spec.total_quantity, 100);
  EXPECT_EQ(placed.spec.order_type, "STP LMT");
  EXPECT_EQ(placed.spec.aux_price, 151.0);
  EXPECT_EQ(placed.spec.lmt_price, 151.5);
  EXPECT_EQ(placed.spec.tif, "GTC");
  EXPECT_EQ(placed.spec.trigger_method, 4);
  EXPECT_TRUE(placed.spec.outside_rth);
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
  EXPECT_TRUE(pump_until([&] { return disc(kCall) == "#2ea043"; })) << disc(kCall);  // entry pending

  // The price path rises through the stop: the entry fills and the stop-loss follows.
  sim->set_price_path("AAPL", {.points = {{.bid = 150.58, .ask = 150.62, .last = 150.6},
                                          {.bid = 151.18, .ask = 151.22, .last = 151.2},
                                          {.bid = 149.58, .ask = 149.62, .last = 149.6},
                                          {.bid = 148.78, .ask = 148.82, .last = 148.8}}});
  ASSERT_TRUE(sim->step_price("AAPL"));
  pump_for(100ms);
  EXPECT_EQ(working()[0].spec.action, "BUY");  // below the stop: still waiting
  ASSERT_TRUE(sim->step_price("AAPL"));
  ASSERT_TRUE(pump_until([&] { return working().size() == 1 && working()[0].spec.action == "SELL"; }));
  EXPECT_EQ(working()[0].spec.aux_price, 149.0);
  EXPECT_EQ(working()[0].spec.lmt_price, 148.5);
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, "Stop-loss order updated: Trigger $149.00, Limit $148.50") >= 1; }));
  EXPECT_TRUE(pump_until([&] { return disc(kCall) == "#f5c518"; })) << disc(kCall);  // hedged
  // It falls through the stop-loss: a new entry with the same settings.
  ASSERT_TRUE(sim->step_price("AAPL"));
  pump_for(100ms);
  ASSERT_EQ(working().size(), 1u);
  EXPECT_EQ(working()[0].spec.action, "SELL");  // above the stop-loss: still waiting
  ASSERT_TRUE(sim->step_price("AAPL"));
  ASSERT_TRUE(pump_until([&] { return working().size() == 1 && working()[0].spec.action == "BUY"; }));
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, "--- New Trading Cycle ---") == 1; }));
  const int second_entry = working()[0].order_id;
  ASSERT_TRUE(entry_reported(kCall));

  // Pause cancels it; Resume places it again.
  click_button(kCall);
  ASSERT_TRUE(pump_until([&] { return working().empty(); }));
  EXPECT_EQ(sim->order(second_entry)->status, "Cancelled");
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_TRUE(pump_until([&] { return disc(kCall).empty(); })) << disc(kCall);  // paused
  // A Resume waits for the engine to hear of the cancellation.
  ASSERT_TRUE(pump_until([&] { return !gui->ib_app->read_state().active_orders().contains(second_entry); }));
  click_button(kCall, true);
  ASSERT_TRUE(pump_until([&] { return working().size() == 1; }));
  EXPECT_EQ(working()[0].spec.action, "BUY");
  EXPECT_EQ(working()[0].spec.aux_price, 151.0);
  ASSERT_TRUE(entry_reported(kCall));
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, "Entry order updated: Trigger $151.00, Limit $151.50") >= 2; }));
  EXPECT_TRUE(pump_until([&] { return disc(kCall) == "#2ea043"; })) << disc(kCall);
  // A click on the disc is one on its header line.
  click(disc_path(kCall));
  EXPECT_FALSE(panel(kCall).expanded);
  click_header(kCall);

  // A second start of the program on the same strategy file and broker.
  gui.reset();
  open_window();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3 && state(kCall); }));
  EXPECT_EQ(buttons(kCall), "Pause:normal Resume:disabled");
  EXPECT_TRUE(panel(kCall).expanded);
  EXPECT_EQ(value(kCall, "position_size"), "1");
  EXPECT_EQ(value(kCall, "entry_trigger"), "151");  // the saved text
  EXPECT_EQ(value(kCall, "sl_exec"), "148.5");
  EXPECT_EQ(entry_state(kCall, "entry_trigger"), "readonly");
  EXPECT_FALSE(state(kCall)->paused);
  EXPECT_EQ(gui->ib_app->get_position_status(kCallKey).emoji, "🟢");
}

// ---------------------------------------------------------------- what the program's own stop leaves

// The close's wait as the program has it: the broker answers the cancellations within it.
class CloseTest : public ControlsTest {
 protected:
  CloseTest() { delays.cancel_orders_wait_ms = 1000; }

  // Requests the close from the main loop and answers the dialog.
  void close_answering(const char* answer, std::function<void()> before = {}) {
    answer_close_dialog(answer, std::move(before));
    bool returned = false;
    gui->interp().after(0, [&] {
      request_close();
      returned = true;
    });
    ASSERT_TRUE(pump_until([&] { return returned; }));
  }
  // The put's entry filled (100 shares sold short) and its stop-loss working; the two order ids.
  std::pair<int, int> hedge_the_put() {
    arm(kPut, kPutHedge);
    const int entry = static_cast<int>(*state(kPut)->entry_order_id());
    sim->fill_order(entry, 129.5);
    EXPECT_TRUE(pump_until([&] { return gui->ib_app->get_position_status(kPutKey).emoji == "🟡"; }));
    // Hedged from the stop-loss's send: working once the broker has reported it.
    EXPECT_TRUE(pump_until([&] {
      const auto s = state(kPut);
      return s && s->exit_order_id() && gui->ib_app->read_state().active_orders().contains(*s->exit_order_id());
    }));
    return {entry, static_cast<int>(*state(kPut)->exit_order_id())};
  }
  std::string dialog_text(const char* label) { return widget_text(std::string(".confirm_close.content.") + label); }
  bool dialog_has(const char* label) {
    return gui->interp().call({"winfo", "exists", std::string(".confirm_close.content.") + label}).to_bool();
  }
};

// ---------------------------------------------------------------- an unreadable or missing strategy file

// The program's entry of an earlier run still works at the broker, but the strategy file that
// held it cannot be read or is gone: the panel and the status bar name the order and what to
// do, Start is refused with that one reason, by the position's key, and the close dialog
// offers to cancel the order, known by its reference, with no strategy here.
struct FileCase {
  const char* name;
  bool missing;  // deleted, else unreadable content
  const char* told;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }
class EarlierRunsOrdersTest : public CloseTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(EarlierRunsOrdersTest, TheEarlierRunsOrdersAreNamedStartSaysWhyAndCloseOffersToCancelThem) {
  arm(kPut, kPutHedge);
  const int entry = static_cast<int>(*state(kPut)->entry_order_id());
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(app_dir() / "strategy_state.json"); }));
  gui.reset();
  if (GetParam().missing) std::filesystem::remove(app_dir() / "strategy_state.json");
  else std::ofstream(app_dir() / "strategy_state.json") << "{\"AAPL\": {";
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  const std::string key = "AAPL_P_140.00_20261218";
  const std::string id = std::to_string(entry);
  const std::string told = GetParam().told;
  ASSERT_TRUE(pump_until([&] {
    return log_count(kPut, told + ": orders " + id + " placed for this position by "
                           "an earlier run still work at the broker, without a strategy here - cancel them in "
                           "TWS, then Start") == 1;
  }));
  EXPECT_TRUE(panel(kPut).expanded);
  // Under every status message from then on.
  const std::string warning = "\n" + told + ": orders " + id +
                              " of an earlier run still work at the broker for " + key + " - cancel them in TWS, then Start";
  ASSERT_TRUE(pump_until([&] { return status().ends_with(warning); }));
  gui->update_status("Connected");
  EXPECT_EQ(status(), "Connected" + warning);
  for (int other : {kCall, kMsft}) EXPECT_FALSE(panel(other).expanded);

  const std::size_t placed = requests("placeOrder");
  gui->start_individual_strategy(kPut);
  EXPECT_EQ(requests("placeOrder"), placed);
  const std::string reason = "orders [" + id + "] of an earlier run are still active at the broker; cancel them in TWS first";
  EXPECT_EQ(log_box(kPut).back(), "Start refused - " + reason);
  EXPECT_EQ(status(), "Start refused for " + key + ": " + reason + warning);
  EXPECT_EQ(buttons(kPut), "Start:normal");

  close_answering(kCancelAndClose);
  EXPECT_EQ(close_dialog_title, "Confirm Close");
  EXPECT_EQ(sim->order(entry)->status, sim::status::kCancelled);
}

// The earlier run's stop-loss still works: it protects that run's shares, so neither the panel
// nor the status bar tells the user to cancel it.
TEST_F(CloseTest, AnEarlierRunsStopLossIsNamedAsProtectingItsSharesNotToBeCancelled) {
  const int exit = hedge_the_put().second;
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(app_dir() / "strategy_state.json"); }));
  gui.reset();
  std::ofstream(app_dir() / "strategy_state.json") << "{\"AAPL\": {";
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  const std::string told = "⚠️ The strategy file could not be read: orders " + std::to_string(exit);
  ASSERT_TRUE(pump_until([&] {
    return log_count(kPut, told + " placed for this position by an earlier run still work at the broker and "
                                  "protect its shares - Start places nothing beside them while they work") == 1;
  }));
  ASSERT_TRUE(pump_until([&] {
    return status().ends_with("\n" + told + " of an earlier run still work at the broker for " + kPutKey +
                              " and protect their shares - Start once they are over");
  }));
  EXPECT_EQ(status().find("cancel them"), std::string::npos);
  EXPECT_EQ(sim->order(exit)->status, sim::status::kSubmitted);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EarlierRunsOrdersTest,
    ::testing::Values(FileCase{"Unreadable", false, "⚠️ The strategy file could not be read"},
                      FileCase{"Missing", true, "⚠️ The strategy file is missing"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

enum class Stop { kPause, kPauseAll, kCancelOrders };
struct StopCase {
  const char* name;
  Stop stop;
  bool others_working = false;  // the call's and MSFT's entries work too, paused with it
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopWhileHedgedTest : public CloseTest, public ::testing::WithParamInterface<StopCase> {};

// Pause, Pause All and Cancel Orders take the stop-loss of the shares the strategy holds: the
// panel's order log, the status bar and the console say so (the close dialog before Cancel
// Orders), and the broker's answers are reported as given: a filled entry is not cancelled.
TEST_P(StopWhileHedgedTest, TheShareLeftWithoutAStopLossIsToldWhereTheUserLooks) {
  if (GetParam().others_working) arm(kCall, kCallHedge);
  const auto [entry, exit] = hedge_the_put();
  if (GetParam().others_working) arm(kMsft, engine::make_strategy_config("1", "380", "379.5", "390", "390.5"));
  if (HasFailure()) return;
  const std::string line = "100 AAPL shares without a stop-loss - Resume protects them";
  switch (GetParam().stop) {
    case Stop::kPause: gui->pause_position(kPut); break;  // the panel's Pause
    case Stop::kPauseAll: gui->pause_all_strategies(); break;
    case Stop::kCancelOrders: {
      std::string detail, bare;
      close_answering(kCancelAndClose, [&] {
        detail = dialog_text("detail");
        bare = dialog_text("bare");
      });
      EXPECT_EQ(detail, "You have active trading strategies with orders in the market.");
      EXPECT_EQ(bare, "Cancel Orders leaves 100 AAPL shares without a stop-loss.");
      EXPECT_FALSE(gui->interp().window_exists());
      const std::string text = console();
      EXPECT_THAT(text, HasSubstr("] ⚠️  " + kPutKey + ": " + line + "\n"));
      EXPECT_THAT(text, HasSubstr("App order " + std::to_string(entry) + " was not cancelled - it has already filled"));
      EXPECT_THAT(text, HasSubstr("] Cancelled app order " + std::to_string(exit) + "\n"));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("Cancelled app order " + std::to_string(entry) + "\n")));
      EXPECT_THAT(text, HasSubstr("] Cancelled 1 app orders, left 0 external orders untouched\n"));
      EXPECT_THAT(text, HasSubstr("] 1 app orders were not cancelled by IB: [" + std::to_string(entry) + "]\n"));
      EXPECT_EQ(sim->order(exit)->status, sim::status::kCancelled);
      return;
    }
  }
  ASSERT_TRUE(pump_until([&] { return log_count(kPut, line) == 1; }));
  // After the broker's 202 answers to every cancellation the pause asked for.
  ASSERT_TRUE(pump_until([&] { return working().empty() && working("MSFT").empty(); }));
  pump_for(300ms);
  EXPECT_EQ(status(), line);
  EXPECT_EQ(count_lines("⚠️  " + kPutKey + ": " + line), 1);
  EXPECT_EQ(gui->ib_app->get_position_status(kPutKey).description, "Paused - " + line);
  EXPECT_EQ(log_count(kPut, "No active orders - Strategy will be cleaned up automatically"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWhileHedgedTest,
                         ::testing::Values(StopCase{"Pause", Stop::kPause}, StopCase{"PauseAll", Stop::kPauseAll},
                                           StopCase{"PauseAllWithOthersWorking", Stop::kPauseAll, true},
                                           StopCase{"CancelOrders", Stop::kCancelOrders}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The earlier run's orders of the program's strategies (its strategy file gone) are the
// program's: Cancel Orders cancels them with the rest, and leaves the user's own order alone.
TEST_F(CloseTest, CancelOrdersCancelsAnEarlierRunsOrderKnownByItsReference) {
  arm(kPut, kPutHedge);
  const int earlier = static_cast<int>(*state(kPut)->entry_order_id());
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(app_dir() / "strategy_state.json"); }));
  gui.reset();
  std::filesystem::remove(app_dir() / "strategy_state.json");
  const int user = sim->add_user_order(
      {.contract = sim::stock("MSFT"), .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 460.0}});
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  arm(kCall, kCallHedge);
  const int entry = static_cast<int>(*state(kCall)->entry_order_id());
  close_answering(kCancelAndClose);
  EXPECT_EQ(sim->order(earlier)->status, sim::status::kCancelled);
  EXPECT_EQ(sim->order(entry)->status, sim::status::kCancelled);
  EXPECT_TRUE(sim->order(user)->working());
  const std::string text = console();
  EXPECT_THAT(text, HasSubstr("] Cancellation sent for app order " + std::to_string(earlier) + "\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Skipped external order " + std::to_string(earlier) + " ")));
  EXPECT_THAT(text, HasSubstr("] Skipped external order " + std::to_string(user) + " (not created by app)\n"));
  EXPECT_THAT(text, HasSubstr("] Cancelled 2 app orders, left 1 external orders untouched\n"));
}

// Strategies that Cancel Orders stopped stay stopped at the next start, their settings kept,
// whether the broker still lists the day's cancelled orders or has forgotten the day: nothing
// is placed until the user resumes them, and no line calls the program's own cancellation
// the user's.
struct NextStartCase {
  const char* name;
  bool new_day;
};
void PrintTo(const NextStartCase& c, std::ostream* out) { *out << c.name; }
class AfterCancelOrdersTest : public CloseTest, public ::testing::WithParamInterface<NextStartCase> {};

TEST_P(AfterCancelOrdersTest, TheNextStartPlacesNothingUntilTheUserResumes) {
  arm(kCall, kCallHedge);
  const int entry = static_cast<int>(*state(kCall)->entry_order_id());
  close_answering(kCancelAndClose);
  ASSERT_EQ(sim->order(entry)->status, sim::status::kCancelled);
  if (GetParam().new_day) sim->restart_new_day();
  gui.reset();
  console_out.str("");
  const std::size_t placed = requests("placeOrder");
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3 && state(kCall); }));
  pump_for(500ms);  // the settling after the lists
  EXPECT_EQ(requests("placeOrder"), placed);
  EXPECT_TRUE(state(kCall)->paused);
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
  EXPECT_EQ(value(kCall, "entry_trigger"), "160");
  EXPECT_EQ(log_count(kCall, "Orders cancelled in TWS - Resume to restart"), 0);
  const std::string text = console();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("NOT AT IB AFTER RESTART")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(" in TWS")));
  // The user's Resume places the entry again, and the strategy runs on at the start after.
  click_button(kCall, true);
  ASSERT_TRUE(received("placeOrder", placed + 1));
  ASSERT_TRUE(entry_reported(kCall));
  EXPECT_FALSE(state(kCall)->paused);
  const auto engine_state = gui->ib_app->read_state();
  const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150.0, "20261218");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->paused);
}

INSTANTIATE_TEST_SUITE_P(Days, AfterCancelOrdersTest,
                         ::testing::Values(NextStartCase{"SameDay", false}, NextStartCase{"NewDay", true}),
                         [](const ::testing::TestParamInfo<NextStartCase>& info) { return std::string(info.param.name); });

// A Pause whose cancellation has not reached the broker when the program closes (Keep Orders):
// the next start finds the strategy's entry still working, keeps the strategy paused and asks
// for the cancellation again, and places nothing.
TEST_F(CloseTest, APauseTheBrokerNeverHeardOfStaysAPauseAtTheNextStart) {
  arm(kCall, kCallHedge);
  const int entry = static_cast<int>(*state(kCall)->entry_order_id());
  sim->hold_requests("cancelOrder");
  gui->pause_position(kCall);
  close_answering(kKeepAndClose);
  // Released once the broker has seen the connection close: never answered.
  ASSERT_TRUE(sim->wait_until([&] { return sim->connection_count() == 0; }, 5s));
  sim->release_requests();
  ASSERT_TRUE(sim->order(entry)->working());
  gui.reset();
  const std::size_t placed = requests("placeOrder");
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3 && state(kCall); }));
  EXPECT_TRUE(sim->wait_until([&] { return sim->order(entry)->status == sim::status::kCancelled; }, 5s));
  pump_for(300ms);
  EXPECT_TRUE(state(kCall)->paused);
  EXPECT_EQ(requests("placeOrder"), placed);
  EXPECT_EQ(buttons(kCall), "Pause:disabled Resume:normal");
}

// A paused strategy whose shares are already without a stop-loss: the close dialog names them,
// and speaks of orders in the market and of active orders only while one works (the call's
// entry here); Cancel Orders leaves no further shares bare.
struct DialogCase {
  const char* name;
  bool entry_working;
  const char* detail;
  const char* question;
};
void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }
class CloseDialogTextTest : public CloseTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(CloseDialogTextTest, TheCloseDialogTellsWhatWorksAndWhatIsHeldBare) {
  const auto [entry, exit] = hedge_the_put();
  if (HasFailure()) return;
  gui->pause_position(kPut);
  ASSERT_TRUE(pump_until([&] { return !gui->ib_app->has_active_order(exit); }));
  if (GetParam().entry_working) arm(kCall, kCallHedge);
  std::string detail, held, question;
  bool bare = true;
  std::vector<std::string> too_wide;
  close_answering(kKeepAndClose, [&] {
    detail = dialog_text("detail");
    held = dialog_text("held");
    question = dialog_text("question");
    bare = dialog_has("bare");
    // In a font much wider than Arial (as Wine's stand-in in a CJK locale) each line wraps
    // within the dialog rather than running past its edge.
    tk::Interp& ip = gui->interp();
    const std::string content = ".confirm_close.content";
    const long long room = std::stoll(close_dialog_geometry) - 2 * 20;  // its width less the padding
    for (const char* label : {"detail", "held", "question"}) {
      ip.call({content + "." + label, "configure", "-font", tk::Obj::list({"Courier", 16, "bold"})});
      ip.call({"update", "idletasks"});
      if (ip.call({"winfo", "reqwidth", content + "." + label}).to_int() > room) too_wide.push_back(label);
    }
  });
  EXPECT_THAT(too_wide, ::testing::IsEmpty());
  EXPECT_EQ(close_dialog_title, "Confirm Close");
  EXPECT_EQ(detail, GetParam().detail);
  EXPECT_EQ(held, "100 AAPL shares are held without a stop-loss.");
  EXPECT_EQ(question, GetParam().question);
  EXPECT_FALSE(bare);
  EXPECT_FALSE(gui->interp().window_exists());
}

INSTANTIATE_TEST_SUITE_P(
    Working, CloseDialogTextTest,
    ::testing::Values(DialogCase{"NothingWorks", false, "Your trading strategies have no orders working in the market.",
                                 "What would you like to do with any orders left?"},
                      DialogCase{"AnEntryWorks", true, "You have active trading strategies with orders in the market.",
                                 "What would you like to do with your active orders?"}),
    [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// The earlier run's entry filled while the program was down, and the strategy file that held
// it cannot be read: before Start the panel shows the shares as held without a stop-loss and
// says what Start does, which is to place their stop-loss rather than a second entry.
TEST_F(ControlsTest, AnUnreadableStrategyFileShowsTheEarlierRunsBareSharesAndStartProtectsThem) {
  arm(kCall, kCallHedge);
  const int entry = static_cast<int>(*state(kCall)->entry_order_id());
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(app_dir() / "strategy_state.json"); }));
  gui.reset();
  sim->fill_order(entry, 160.2);  // while the program is down
  std::ofstream(app_dir() / "strategy_state.json") << "{\"AAPL\": {";
  open_window();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  const std::string id = std::to_string(entry);
  const std::string line = "⚠️ Entry order " + id + " of an earlier run filled 100 shares for this position today "
                           "and no stop-loss followed: they are held without one - Start places their stop-loss, "
                           "not a new entry";
  ASSERT_TRUE(pump_until([&] { return log_count(kCall, line) == 1; })) << console();
  EXPECT_EQ(gui->ib_app->get_position_status(kCallKey).emoji, "🔴");
  EXPECT_EQ(gui->ib_app->get_position_status(kCallKey).description,
            "100 shares of an earlier run's entry without a stop-loss - Start protects them");
  EXPECT_TRUE(pump_until([&] { return disc(kCall) == "#d93025"; })) << disc(kCall);  // unhedged
  const std::string told = "⚠️ 100 AAPL shares of an earlier run's entry (" + kCallKey +
                           ") are held without a stop-loss - Start places their stop-loss\n";
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return s.starts_with(told); }))
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(count_lines("🛡️ EARLIER RUN'S SHARES WITHOUT A STOP-LOSS: " + kCallKey + " - entry order " + id +
                        " of an earlier run filled 100 shares today and no stop-loss followed; the account holds " +
                        "100.0 - Start places their stop-loss, not a new entry"),
            1);
  for (int other : {kPut, kMsft}) EXPECT_EQ(gui->ib_app->get_position_status(*gui->ib_app->get_position_key_from_index(other)).emoji, "⚪");

  // Start does what the panel said.
  const std::size_t placed = requests("placeOrder");
  gui->start_individual_strategy(kCall);
  ASSERT_TRUE(received("placeOrder", placed + 1));
  ASSERT_TRUE(pump_until([&] { return working().size() == 1; }));
  EXPECT_EQ(working()[0].spec.action, "SELL");
  EXPECT_EQ(working()[0].spec.total_quantity, 100);
  EXPECT_TRUE(pump_until([&] { return gui->ib_app->get_position_status(kCallKey).emoji == "🟡"; }));
  EXPECT_TRUE(sim->hedge_side_breaches().empty());
}

// ---------------------------------------------------------------- after a reconnection and a restart

// A strategy in each state it can be in when the connection drops or the program ends: once
// the broker is back, and once the program has started again, its panel offers the buttons,
// shows the mark and opens its order log with the line of that state, whatever the panel
// showed before. A strategy left without orders at the broker (paused, or its entry cancelled
// in TWS) keeps nothing in the strategy file: the next start has no strategy for it.
enum class Standing { kNone, kPending, kHedged, kCycling, kPaused, kUnprotected };
struct Look {
  const char* buttons;
  const char* line;   // the order log's opening line for the strategy
  const char* emoji;
};
struct StandingCase {
  const char* name;
  Standing standing;
  Look after_reconnection;
  Look after_restart;
};
const Look kNothing{"Start:normal", "Ready to start strategy", "⚪"};
const Look kPendingLook{"Pause:normal Resume:disabled", "Strategy is active", "🟢"};
const Look kHedgedLook{"Pause:normal Resume:disabled", "Strategy is active", "🟡"};
const Look kPausedLook{"Pause:disabled Resume:normal", "Strategy is paused - Resume to restart", "⚪"};
const Look kIdleLook{"Pause:disabled Resume:normal", "Strategy has no working orders - Resume to restart", "🔴"};

void PrintTo(const StandingCase& c, std::ostream* out) { *out << c.name; }

class StandingTest : public ControlsTest, public ::testing::WithParamInterface<StandingCase> {
 protected:
  void put_in(Standing standing) {
    if (standing == Standing::kNone) return;
    arm(kPut, kPutHedge);
    if (standing == Standing::kPaused) {
      gui->pause_position(kPut);
      ASSERT_TRUE(pump_until([&] { return working().empty(); }));
      return;
    }
    if (standing == Standing::kUnprotected) {
      sim->cancel_by_user(static_cast<int>(*state(kPut)->entry_order_id()));
      ASSERT_TRUE(pump_until([&] { return gui->ib_app->get_position_status(key()).emoji == "🔴"; }));
      return;
    }
    if (standing == Standing::kPending) return;
    sim->fill_order(static_cast<int>(*state(kPut)->entry_order_id()), 129.5);
    ASSERT_TRUE(pump_until([&] { return gui->ib_app->get_position_status(key()).emoji == "🟡"; }));
    // Hedged from the stop-loss's send; the broker fills it once it has reported it.
    ASSERT_TRUE(pump_until([&] {
      const auto s = state(kPut);
      return s && s->exit_order_id() && gui->ib_app->read_state().active_orders().contains(*s->exit_order_id());
    }));
    if (standing == Standing::kHedged) return;
    const int exit = static_cast<int>(*state(kPut)->exit_order_id());
    sim->fill_order(exit, 140.5);
    ASSERT_TRUE(pump_until([&] { return log_count(kPut, "--- New Trading Cycle ---") == 1; }));
    ASSERT_TRUE(entry_reported(kPut));
  }
  engine::PositionKey key() { return *gui->ib_app->get_position_key_from_index(kPut); }
  // The line after the opening lines' settings, or the "Ready" line of a panel without a strategy.
  std::string opening_line() {
    const auto box = log_box(kPut);
    for (std::size_t i = 0; i + 1 < box.size(); ++i)
      if (box[i].starts_with("Stop-Loss Execute: $")) return box[i + 1];
    for (const std::string& line : box)
      if (line == "Ready to start strategy") return line;
    return "";
  }
  void expect_look(const Look& look) {
    ASSERT_TRUE(pump_until([&] { return gui->ib_app->get_position_status(key()).emoji == look.emoji; }))
        << gui->ib_app->get_position_status(key()).emoji;
    pump_for(200ms);
    EXPECT_EQ(buttons(kPut), look.buttons);
    EXPECT_EQ(opening_line(), look.line);
    EXPECT_THAT(header(kPut), HasSubstr(std::string("  ") + look.emoji + " AAPL P"));
  }
};

TEST_P(StandingTest, EachPanelShowsItsStrategysStateAfterAReconnectionAndARestart) {
  const StandingCase& c = GetParam();
  put_in(c.standing);
  if (HasFatalFailure()) return;
  const PanelId before = panel(kPut).id;
  sim->drop_connections();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  ASSERT_TRUE(pump_until([&] { return !overlay_shown() && panel(kPut).id != before; }, 20s));
  ASSERT_TRUE(wait_ready());
  {
    SCOPED_TRACE("after the reconnection");
    expect_look(c.after_reconnection);
  }
  gui.reset();
  open_window();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  SCOPED_TRACE("after the restart");
  expect_look(c.after_restart);
}

INSTANTIATE_TEST_SUITE_P(
    States, StandingTest,
    ::testing::Values(StandingCase{"none", Standing::kNone, kNothing, kNothing},
                      StandingCase{"pending", Standing::kPending, kPendingLook, kPendingLook},
                      StandingCase{"hedged", Standing::kHedged, kHedgedLook, kHedgedLook},
                      StandingCase{"cycling", Standing::kCycling, kPendingLook, kPendingLook},
                      StandingCase{"paused", Standing::kPaused, kPausedLook, kNothing},
                      StandingCase{"unprotected", Standing::kUnprotected, kIdleLook, kNothing}),
    [](const ::testing::TestParamInfo<StandingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::gui::test
