// The position panels on real widgets: building one (header, form, buttons, price box, order
// log), opening and closing it, the bulk buttons, adding, updating and removing panels with
// the later ones moving down, and the price path from the broker's thread. The window runs
// against a simulated broker that lists no positions, so the records shown are the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include "base/position_key.h"
#include "base/text_format.h"
#include "engine/testing/state_access.h"
#include "gui/panel_texts.h"

#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;


class PanelsTest : public WindowTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<sim::SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    write_port(sim->start());
  }

  // The window, connected, with its (empty) first panel list built; `fault` plays panels
  // that cannot be built.
  void open(std::function<void(int)> fault = {}, WindowDelays delays = kQuickDelays) {
    TarnwickGUIOptions options;
    auto scripted = std::make_unique<testing::ScriptedDialogs>();
    dialogs = scripted.get();
    options.dialogs = std::move(scripted);
    options.delays = delays;
    options.console = &console_out;
    options.engine.client.connect_timeout = 2s;
    options.exec = [](const std::string&, const std::vector<std::string>&) {
      return platform::Status::failure("exec recorded by the test");
    };
    options.panel_fault = std::move(fault);
    gui = std::make_unique<TarnwickGUI>(std::move(options));
    gui->status_var->on_write([this] { statuses.push_back(gui->status_var->get()); });
    // The engine's own (empty) rebuild has run before the test shows its records.
    ASSERT_TRUE(pump_until([&] { return saw_status("Found 0 option positions"); }));
    pump_for(200ms);
  }

  std::string text_of(const tk::Widget& w) const { return w.cget("-text").str(); }
  std::string state_of(const tk::Widget& w) const { return w.cget("-state").str(); }
  std::string log_box(int index) const {
    return details(index).logs_text.call("get", {"1.0", "end-1c"}).str();
  }
  bool mapped(const tk::Widget& w) const { return w.winfo("ismapped").to_bool(); }
  void click(const tk::Widget& w) {
    gui->interp().update();
    gui->interp().call({"event", "generate", w.path(), "<Button-1>", "-x", 2, "-y", 2});
    gui->interp().update();
  }
  // The indexes of the panels on screen.
  std::vector<int> panel_indexes() const { return gui->panels().indexes(); }
  // The indexes of the panels whose detail area holds `part` (its detail frame, its price
  // label...), made now where it was not made yet; as decimal text with `as_text`.
  std::vector<int> indexes_with(tk::Widget PanelDetails::*part) const {
    std::vector<int> out;
    for (const int i : panel_indexes())
      if ((details(i).*part).exists()) out.push_back(i);
    return out;
  }
  std::vector<std::string> text_indexes_with(tk::Widget PanelDetails::*part) const {
    std::vector<std::string> out;
    for (const int i : indexes_with(part)) out.push_back(std::to_string(i));
    return out;
  }
  std::vector<std::string> text_indexes_with_controls() const {
    std::vector<std::string> out;
    for (const int i : panel_indexes())
      if (details(i).controls.first.exists()) out.push_back(std::to_string(i));
    return out;
  }
  std::vector<int> indexes_with_fields() const {
    std::vector<int> out;
    for (const int i : panel_indexes())
      if (panel(i).fields.size() == 5) out.push_back(i);
    return out;
  }
  // A saved strategy with a broker order makes the position's panel active.
  void save_strategy(const engine::PositionRecord& r, bool entry, bool exit) {
    engine::testing::StateAccess::with_state_for_testing(*gui->ib_app, [&](engine::testing::StateAccess& state) {
      auto& store = state.persistence();
      if (entry)
        store.save_entry_order(r.symbol, r.right, r.strikePrice, r.expiry, 7001,
                               {{"position_size", "2"}, {"entry_trigger", "101"}, {"entry_exec", "101.5"},
                                {"sl_trigger", "99"}, {"sl_exec", "98.5"}});
      if (exit)
        store.save_exit_order(r.symbol, r.right, r.strikePrice, r.expiry, 7002,
                              {{"sl_trigger", "99.5"}, {"sl_exec", "99"}, {"position_size", "1"}});
    });
  }

};

// ---------------------------------------------------------------- building one panel

TEST_F(PanelsTest, InactivePanelOpensCollapsedWithDefaultsStartAndItsOpeningLines) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 100, 1), position_record("AAPL", "P", 100, 1), position_record("MSFT", "N/A", 100, 1),
                           position_record("XYZ", "C", 150, -2, "E")});
  const int i = 3;
  EXPECT_EQ(text_of(*panel(i).header_line1), "▶  ⚪ XYZ C $150.00 | E");
  EXPECT_EQ(panel(i).header_line1->path(), panel(i).path + ".header.content.line1");
  EXPECT_FALSE(panel(i).expanded);
  EXPECT_EQ(details(i).detail_frame.winfo("manager").str(), "");
  const tk::Widget price_frame(gui->interp(), details(3).price_label.winfo("parent").str());
  EXPECT_EQ(text_of(price_frame), "XYZ Live Price");
  EXPECT_EQ(text_of(details(3).price_label), "Waiting for price data...");
  const auto& [start, none] = details(3).controls;
  EXPECT_EQ(text_of(start), "Start");
  EXPECT_EQ(state_of(start), "normal");
  EXPECT_FALSE(none.has_value());
#if defined(_WIN32)
  // Tk on Windows finds no font for 📊 (beyond U+FFFF) and draws two empty boxes: the second
  // line gets its bar chart drawn over the glyph, placed where the 📊 starts.
  tk::Interp& ip = gui->interp();
  const std::string line2 = panel(i).header_line2->path();
  const std::string text2 = text_of(*panel(i).header_line2);
  ASSERT_NE(text2.find("📊"), std::string::npos) << text2;
  ASSERT_TRUE(ip.call({"winfo", "exists", line2 + ".chart"}).to_bool());
  EXPECT_EQ(ip.call({"winfo", "manager", line2 + ".chart"}).str(), "place");
  EXPECT_EQ(ip.call({line2 + ".chart", "find", "all"}).elements().size(), 4u) << "three bars and a base line";
  // The bars stand apart at this font: a blank pixel at least between one and the next.
  std::vector<double> edges;  // left and right of each bar, in order
  for (const tk::Obj& item : ip.call({line2 + ".chart", "find", "withtag", "all"}).elements()) {
    if (ip.call({line2 + ".chart", "type", item}).str() != "rectangle") continue;
    EXPECT_EQ(ip.call({line2 + ".chart", "itemcget", item, "-outline"}).str(), "");
    const std::vector<tk::Obj> box = ip.call({line2 + ".chart", "coords", item}).elements();
    edges.push_back(box[0].to_double());
    edges.push_back(box[2].to_double());
  }
  ASSERT_EQ(edges.size(), 6u);
  for (std::size_t b = 0; b < 3; ++b) EXPECT_GE(edges[2 * b + 1] - edges[2 * b], 1.0) << "bar " << b;
  for (std::size_t b = 0; b + 1 < 3; ++b) EXPECT_GE(edges[2 * b + 2] - edges[2 * b + 1], 1.0) << "after bar " << b;
  const tk::Obj font = panel(i).header_line2->cget("-font");
  const auto before_chart = ip.call({"font", "measure", font, text2.substr(0, text2.find("📊"))}).to_int();
  const std::vector<tk::Obj> placed = ip.call({"place", "info", line2 + ".chart"}).elements();
  const auto x = std::find_if(placed.begin(), placed.end(), [](const tk::Obj& o) { return o.str() == "-x"; });
  ASSERT_TRUE(x != placed.end() && x + 1 != placed.end());
  EXPECT_GE((x + 1)->to_int(), before_chart);
#endif
  EXPECT_EQ(log_box(i), "Position XYZ C $150.00 E\nSize: 2 contracts\nReady to start strategy\n");
  EXPECT_EQ(state_of(details(3).logs_text), "disabled");
  for (const char* field : kFormFields) {
    EXPECT_EQ(text_of(details(i).error_labels.at(field)), "");
    EXPECT_EQ(details(i).error_labels.at(field).cget("-foreground").str(), "red");
    EXPECT_EQ(state_of(details(i).entries.at(field)), "normal");
  }
  // The defaults per right, as the form shows them.
  const std::vector<std::vector<std::string>> expected = {{"1", "101.00", "101.50", "99.00", "98.50"},
                                                          {"1", "99.00", "98.50", "101.00", "101.50"},
                                                          {"1", "99.00", "98.50", "101.00", "101.50"}};
  for (int p = 0; p < 3; ++p) {
    std::vector<std::string> shown;
    for (const char* field : kFormFields) shown.push_back(panel(p).fields.at(field).get());
    EXPECT_EQ(shown, expected[static_cast<std::size_t>(p)]) << "panel " << p;
  }
  // Typing reaches the form (the window runs without an X input method).
  const tk::Widget size_entry = details(0).entries.at("position_size");
  gui->toggle_position_details(0);
  gui->interp().update();
  size_entry.call("icursor", {"end"});
  size_entry.focus_force();
  gui->interp().update();
  gui->interp().call({"event", "generate", size_entry.path(), "<KeyPress-7>", "-when", "tail"});
  gui->interp().update();
  EXPECT_EQ(panel(0).fields.at("position_size").get(), "17");
  // Integer keys and decimal-text keys.
  EXPECT_THAT(panel_indexes(), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(indexes_with(&PanelDetails::detail_frame), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(text_indexes_with(&PanelDetails::price_label), ElementsAre("0", "1", "2", "3"));
  EXPECT_THAT(text_indexes_with_controls(), ElementsAre("0", "1", "2", "3"));
  EXPECT_EQ(count_lines("Subscribed to live price updates for AAPL"), 2);
}

TEST_F(PanelsTest, ActivePanelOpensExpandedReadOnlyWithTheSavedValues) {
  open();
  const struct {
    const char* name;
    bool entry, exit;
    std::vector<std::string> values;
    const char* entry_line;
  } cases[] = {
      {"both records", true, true, {"1", "101", "101.5", "99.5", "99"}, "Entry Trigger: $101"},
      {"only a stop-loss record", false, true, {"1", "", "", "99.5", "99"}, "Entry Trigger: $"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = position_record("XYZ", "C", 150 + n++, -2);
    save_strategy(r, c.entry, c.exit);
    gui->populate_positions({r});
    EXPECT_EQ(text_of(*panel(0).header_line1).substr(0, 3), kExpandedArrow);
    EXPECT_TRUE(panel(0).expanded);
    EXPECT_EQ(details(0).detail_frame.winfo("manager").str(), "pack");
    const auto& [pause, resume] = details(0).controls;
    EXPECT_EQ(text_of(pause), "Pause");
    EXPECT_EQ(state_of(pause), "normal");
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(text_of(*resume), "Resume");
    EXPECT_EQ(state_of(*resume), "disabled");
    std::vector<std::string> shown;
    for (const char* field : kFormFields) {
      shown.push_back(panel(0).fields.at(field).get());
      EXPECT_EQ(state_of(details(0).entries.at(field)), "readonly");
      EXPECT_FALSE(details(0).error_labels.contains(field));
    }
    EXPECT_EQ(shown, c.values);
    const std::string box = log_box(0);
    EXPECT_THAT(box, HasSubstr(std::string("\n") + c.entry_line + "\n"));
    EXPECT_THAT(box, ::testing::EndsWith("Strategy is active\n"));
    EXPECT_EQ(std::count(box.begin(), box.end(), '\n'), 7);
  }
}

TEST_F(PanelsTest, HeaderClicksToggleTheDetailsAndTheRestDoesNot) {
  open();
  gui->populate_positions({position_record("XYZ", "C", 150, -2)});
  const PositionPanel* panel = gui->panel_at(0);
  ASSERT_NE(panel, nullptr);
  const tk::Widget line1 = *panel->header_line1;
  bool expanded = false;
  for (const tk::Widget& w : {*panel->header_line1, *panel->header_line2, *panel->header_content_frame,
                              *panel->header_frame}) {
    click(w);
    expanded = !expanded;
    EXPECT_EQ(panel->expanded, expanded) << w.path();
    EXPECT_EQ(text_of(line1).substr(0, 3), expanded ? kExpandedArrow : kCollapsedArrow);
    EXPECT_EQ(mapped(details(0).detail_frame), expanded);
  }
  click(tk::Widget(gui->interp(), panel->path + ".separator"));
  click(details(0).price_label);
  EXPECT_FALSE(panel->expanded);
  // An index without a panel changes nothing: no panel comes of it.
  gui->toggle_position_details(7);
  EXPECT_EQ(gui->panel_at(7), nullptr);
  EXPECT_EQ(gui->panels().size(), 1u);
}

// ---------------------------------------------------------------- the bulk buttons

TEST_F(PanelsTest, BulkButtonsFollowThePanelsAndTheStrategies) {
  open();
  const auto a = position_record("AAPL", "C", 300, 1), b = position_record("MSFT", "P", 100, 1);
  const engine::StrategyConfig call_far = engine::make_strategy_config("1", "500", "500.5", "290", "289.5");
  const engine::StrategyConfig put_far = engine::make_strategy_config("1", "1", "0.5", "110", "110.5");
  const struct {
    const char* name;
    std::function<void()> act;
    const char* start_all;
    const char* pause_all;
  } steps[] = {
      {"no panel", [&] { gui->populate_positions({}); }, "disabled", "disabled"},
      {"panels, no strategy", [&] { gui->populate_positions({a, b}); }, "normal", "disabled"},
      {"every strategy running",
       [&] {
         gui->ib_app->initialize_position_trading(0, call_far);
         gui->ib_app->initialize_position_trading(1, put_far);
       },
       "disabled", "normal"},
      {"every strategy paused",
       [&] {
         gui->ib_app->pause_position(0);
         gui->ib_app->pause_position(1);
       },
       "normal", "disabled"},
      {"running strategies whose positions are not listed",
       [&] {
         gui->ib_app->resume_position(0);
         gui->ib_app->resume_position(1);
         gui->populate_positions({});
       },
       "disabled", "disabled"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    gui->update_control_buttons_state();
    EXPECT_EQ(state_of(*gui->start_all_btn), step.start_all);
    EXPECT_EQ(state_of(*gui->pause_all_btn), step.pause_all);
  }
}

// ---------------------------------------------------------------- add, update, remove

TEST_F(PanelsTest, AddedPanelGoesLastAndAnUpdateRefreshesItsSizeHeaderAndLog) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 3)});
  gui->add_single_position(position_record("AAPL", "P", 140, -1));
  EXPECT_THAT(panel_indexes(), ElementsAre(0, 1));
  EXPECT_EQ(gui->position_key_to_index().at("AAPL_P_140.00_20261218"), 1);
  EXPECT_EQ(gui->position_keys().at(1), "AAPL_P_140.00_20261218");
  EXPECT_EQ(count_lines("   ✅ Subscribed to live price updates for AAPL"), 1);
  EXPECT_THAT(console(), HasSubstr("   Current config_frames keys: [0]\n"));
  EXPECT_THAT(console(), HasSubstr("   Updated config_frames keys: [0, 1]\n"));

  panel(0).fields.at("entry_trigger").set("typed");
  auto bigger = position_record("AAPL", "C", 150, 2);
  bigger.marketValue = -512.5;
  gui->update_single_position(0, bigger);
  EXPECT_EQ(panel(0).fields.at("position_size").get(), "2");
  EXPECT_EQ(count_lines("   Updated position size in UI from 3.0 to 2.0"), 1);
  EXPECT_THAT(log_box(0), ::testing::EndsWith("Position updated: Size 2, Value $-512.50\n"));
  EXPECT_THAT(text_of(*panel(0).header_line2), HasSubstr("Qty: +2 |"));
  // The same size: the field keeps what the user typed.
  gui->update_single_position(0, bigger);
  EXPECT_EQ(panel(0).fields.at("entry_trigger").get(), "typed");
  gui->update_single_position(2, bigger);
  EXPECT_EQ(count_lines("Warning: Cannot update position 2 - index out of range"), 1);
}

TEST_F(PanelsTest, RemovalMovesTheLaterPanelsDownInEveryMap) {
  open();
  const std::vector<engine::PositionRecord> three = {position_record("AAPL", "C", 150, 1), position_record("AAPL", "P", 140, 1),
                                                     position_record("MSFT", "C", 400, 1)};
  gui->populate_positions(three);
  const PanelId moved = gui->panel_at(2)->id;
  gui->toggle_position_details(2);
  std::vector<int> fired;
  const std::string command = gui->panel_command(2, [&](int index) { fired.push_back(index); });

  gui->remove_single_position(0);
  EXPECT_EQ(count_lines("Removing position 0: AAPL C $150.00"), 1);
  EXPECT_EQ(count_lines("Successfully removed position 0 from UI"), 1);
  EXPECT_THAT(panel_indexes(), ElementsAre(0, 1));
  EXPECT_THAT(indexes_with_fields(), ElementsAre(0, 1));
  EXPECT_THAT(indexes_with(&PanelDetails::left_config), ElementsAre(0, 1));
  EXPECT_THAT(indexes_with(&PanelDetails::detail_frame), ElementsAre(0, 1));
  EXPECT_THAT(text_indexes_with(&PanelDetails::price_label), ElementsAre("0", "1"));
  EXPECT_THAT(text_indexes_with(&PanelDetails::logs_text), ElementsAre("0", "1"));
  EXPECT_THAT(text_indexes_with_controls(), ElementsAre("0", "1"));
  EXPECT_EQ(gui->position_key_to_index().size(), 2u);
  EXPECT_EQ(gui->position_key_to_index().at("MSFT_C_400.00_20261218"), 1);
  EXPECT_EQ(gui->panel_index_for_id(moved), 1);
  EXPECT_TRUE(panel(1).expanded);  // its flag moved with it
  EXPECT_THAT(log_box(1), ::testing::StartsWith("Position MSFT C $400.00"));
  // Its controls act on its new index; its header toggles it, not the panel now at its old place.
  gui->interp().call({command});
  EXPECT_THAT(fired, ElementsAre(1));
  click(*gui->panel_by_id(moved)->header_line1);
  EXPECT_FALSE(panel(1).expanded);
  // A tick for its symbol reaches it under its new index.
  gui->update_price_display("MSFT", {.bid = 1, .ask = 2, .last = 3});
  EXPECT_EQ(text_of(details(1).price_label), "Last: $3.00 | Bid: $1.00 | Ask: $2.00");
  EXPECT_EQ(text_of(details(0).price_label), "Waiting for price data...");

  gui->remove_single_position(2);
  EXPECT_EQ(count_lines("Warning: Cannot remove position 2 - index out of range"), 1);
  // Its own panel gone: its commands and its variables are gone with it.
  const std::string variable = panel(1).fields.at("sl_exec").name();
  gui->remove_single_position(1);
  EXPECT_EQ(gui->interp().call({"info", "commands", command}).str(), "");
  EXPECT_THAT(fired, ElementsAre(1));
  EXPECT_FALSE(gui->interp().call({"info", "exists", variable}).to_bool());
  EXPECT_FALSE(gui->panel_index_for_id(moved).has_value());
  gui->remove_single_position(0);
  for (std::size_t size : {gui->panels().size(), gui->position_keys().size(), gui->position_key_to_index().size()})
    EXPECT_EQ(size, 0u);
  EXPECT_EQ(state_of(*gui->start_all_btn), "disabled");
  EXPECT_EQ(state_of(*gui->pause_all_btn), "disabled");
}

// The last panel on a symbol going stops the symbol's price stream; one left keeps it.
TEST_F(PanelsTest, TheLastPanelOnASymbolCancelsItsPriceStream) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 1), position_record("AAPL", "P", 140, 1), position_record("MSFT", "C", 400, 1)});
  const auto cancels = [&] {
    std::size_t n = 0;
    for (const auto& r : sim->requests_received()) n += r.name == "cancelMktData";
    return n;
  };
  ASSERT_TRUE(pump_until([&] { return market_data_symbols().size() == 3; }));
  const std::size_t before = cancels();  // AAPL's second subscription replaced its first
  gui->remove_single_position(0);
  pump_for(100ms);
  EXPECT_EQ(cancels(), before);
  gui->remove_single_position(0);
  EXPECT_TRUE(pump_until([&] { return cancels() == before + 1; }));
  const auto engine_state = gui->ib_app->read_state();
  EXPECT_FALSE(engine_state.symbol_reqids().contains("AAPL"));
  EXPECT_TRUE(engine_state.symbol_reqids().contains("MSFT"));
}

// A panel that cannot be built is reported with its position; the rebuild goes on.
TEST_F(PanelsTest, APanelThatFailsToBuildLeavesTheOthersBuiltAndSubscribed) {
  open([](int index) {
    if (index == 1) throw std::runtime_error("no room");
  });
  gui->populate_positions({position_record("AAPL", "C", 150, 1), position_record("IBM", "P", 140, 1), position_record("MSFT", "C", 400, 1)});
  EXPECT_EQ(count_lines("   ❌ ERROR creating config panel for position 1 (IBM P $140.00 20261218): no room"), 1);
  EXPECT_THAT(panel_indexes(), ElementsAre(0, 2));
  for (const char* symbol : {"AAPL", "IBM", "MSFT"})
    EXPECT_EQ(count_lines(std::string("Subscribed to live price updates for ") + symbol), 1);
  EXPECT_EQ(gui->position_key_to_index().size(), 3u);
}

// A box that is written to all week keeps its most recent lines, and so does the engine's log.
// The box on screen stays read-only and, once the loop has drawn it, shows its newest line.
// Work queued for the window (the engine's reports) writes a panel's header and order log once it
// is done, with what it wrote last: the box holds the same lines as when each was written alone,
// the header shows the last text written, and nothing written from outside such work waits.
TEST_F(PanelsTest, QueuedWorkWritesThePanelOnceWithWhatItWroteLast) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 1), position_record("MSFT", "P", 400, 1)});
  gui->toggle_position_details(0);
  gui->toggle_position_details(1);
  gui->interp().update();
  const std::size_t kept = engine::kOrderLogLinesKept;
  const auto box_lines = [&](int i) {
    std::vector<std::string> lines;
    std::istringstream in(details(i).logs_text.call("get", {"1.0", "end-1c"}).str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // Panel 1 line by line from outside queued work, panel 0 the same lines inside one piece of it;
  // past the opening lines (three, naming each panel's own position) the boxes hold the same.
  const auto after_opening = [&](int i) {
    std::vector<std::string> lines = box_lines(i);
    lines.erase(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(lines.size())));
    return lines;
  };
  for (const std::size_t n : {std::size_t{5}, kept / 10 + 3, 3 * kept + 7}) {
    for (std::size_t k = 0; k < n; ++k) gui->update_order_log(1, "line " + std::to_string(k));
    gui->update_position_controls(1, false);
    const std::vector<std::string> before = box_lines(0);
    bool done = false;
    gui->post_to_gui([&] {
      for (std::size_t k = 0; k < n; ++k) gui->update_order_log(0, "line " + std::to_string(k));
      gui->update_position_controls(0, false);  // the short form, then the status's own form
      gui->update_position_status_indicator(0);
      EXPECT_EQ(box_lines(0), before);  // written once the work is done
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(box_lines(0).size(), box_lines(1).size()) << n << " lines";
    EXPECT_EQ(after_opening(0), after_opening(1)) << n << " lines";
  }
  EXPECT_EQ(text_of(*panel(0).header_line1), "▼  ⚪ AAPL C $150.00 | 20261218");
  gui->update_position_controls(0, false);
  EXPECT_EQ(text_of(*panel(0).header_line1), "▼  ● AAPL C $150.00 20261218");
}

TEST_F(PanelsTest, OrderLogsKeepTheirMostRecentLines) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 1)});
  gui->toggle_position_details(0);
  gui->interp().update();
  const engine::PositionKey key = "AAPL_C_150.00_20261218";
  const std::size_t kept = engine::kOrderLogLinesKept;
  for (std::size_t n = 0; n < 3 * kept; ++n) gui->update_order_log(0, "line " + std::to_string(n));
  gui->interp().update();
  const tk::Widget& box = details(0).logs_text;
  EXPECT_EQ(box.cget("-state").str(), "disabled");
  EXPECT_FALSE(box.call("bbox", {"end-2c"}).elements().empty()) << "the newest line is out of view";
  EXPECT_EQ(box.call("get", {"end-2l", "end-1c"}).str(), "line " + std::to_string(3 * kept - 1) + "\n");
  const std::string text = box.call("get", {"1.0", "end-1c"}).str();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_GE(lines.size(), kept);
  EXPECT_LE(lines.size(), kept + kept / 10);
  EXPECT_EQ(lines.back(), "line " + std::to_string(3 * kept - 1));
  EXPECT_EQ(lines.front(), "line " + std::to_string(3 * kept - lines.size()));
  for (std::size_t n = 0; n < 3 * kept; ++n) gui->ib_app->log_to_position(key, "engine line " + std::to_string(n));
  const auto log = gui->ib_app->order_log(key);
  EXPECT_GE(log.size(), kept);
  EXPECT_LE(log.size(), kept + kept / 10);
  EXPECT_TRUE(log.back().ends_with("engine line " + std::to_string(3 * kept - 1)));
}

// The first panel of a key goes: the read-only second takes the key over, editable, in its place.
TEST_F(PanelsTest, ASecondPanelTakesItsKeyOverInItsPlaceWhenTheFirstGoes) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 1), position_record("AAPL", "C", 150, 2), position_record("MSFT", "C", 400, 1)});
  ASSERT_TRUE(gui->panel_at(1)->read_only);
  gui->remove_single_position(0);
  ASSERT_NE(gui->panel_at(0), nullptr);
  EXPECT_FALSE(gui->panel_at(0)->read_only);
  EXPECT_EQ(gui->ib_app->owner_index("AAPL_C_150.00_20261218"), 0);
  EXPECT_EQ(state_of(details(0).controls.first), "normal");
  EXPECT_EQ(state_of(details(0).entries.at("entry_trigger")), "normal");
  const std::vector<tk::Obj> order = gui->interp().call({"pack", "slaves", gui->config_frame->path()}).elements();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].str(), panel(0).container_frame->path());
  EXPECT_EQ(order[1].str(), panel(1).container_frame->path());
}

// A key listed twice: the first record's panel owns the key; the second is read-only.
TEST_F(PanelsTest, ASecondPanelOfOneKeyIsReadOnlyAndTheKeyStaysWithTheFirst) {
  open();
  gui->populate_positions({position_record("AAPL", "C", 150, 1), position_record("AAPL", "C", 150, 2)});
  EXPECT_EQ(gui->position_key_to_index().at("AAPL_C_150.00_20261218"), 0);
  EXPECT_EQ(gui->position_keys().size(), 2u);
  EXPECT_FALSE(gui->panel_at(0)->read_only);
  EXPECT_TRUE(gui->panel_at(1)->read_only);
  EXPECT_EQ(state_of(details(1).controls.first), "disabled");
  EXPECT_EQ(state_of(details(1).entries.at("entry_trigger")), "readonly");
  EXPECT_EQ(count_lines("⚠️  Position AAPL_C_150.00_20261218 is listed twice: the panel at index 1 is "
                        "read-only; its strategy belongs to the panel at index 0"),
            1);
  std::vector<int> fired;
  gui->interp().call({gui->panel_command(1, [&](int i) { fired.push_back(i); })});
  gui->interp().call({gui->panel_command(0, [&](int i) { fired.push_back(i); })});
  EXPECT_THAT(fired, ElementsAre(0));
  // The engine's lines for the key go to the first panel only.
  gui->ib_app->log_to_position("AAPL_C_150.00_20261218", "hello");
  EXPECT_THAT(log_box(0), HasSubstr("] hello\n"));
  EXPECT_THAT(log_box(1), ::testing::Not(HasSubstr("hello")));
}

// ---------------------------------------------------------------- the window's frames

// Lines the broker's thread queues within a frame of the last wait for the frame's end; a line
// the window's own step writes comes after them all the same.
TEST_F(PanelsTest, EngineLinesWithinAFrameWaitForItAndComeBeforeTheWindowsOwn) {
  WindowDelays delays = kQuickDelays;
  delays.window_frame_ms = 3'000;
  open({}, delays);
  gui->populate_positions({position_record("AAPL", "C", 150, 1)});
  const std::string key = "AAPL_C_150.00_20261218";
  const auto from_broker = [&](const std::string& line) {
    std::thread([&] { gui->ib_app->log_to_position(key, line); }).join();
  };
  const auto shown = [&](const std::string& line) { return log_box(0).find("] " + line + "\n") != std::string::npos; };
  // A frame has just run once this line shows: the next ones wait for its end.
  from_broker("opening line");
  ASSERT_TRUE(pump_until([&] { return shown("opening line"); }));
  from_broker("first from the broker");
  from_broker("second from the broker");
  pump_for(100ms);
  gui->interp().update();
  EXPECT_FALSE(shown("first from the broker"));
  gui->ib_app->log_to_position(key, "from the window");
  const std::string box = log_box(0);
  const std::size_t first = box.find("] first from the broker\n");
  const std::size_t second = box.find("] second from the broker\n");
  const std::size_t own = box.find("] from the window\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(own, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, own);
}

// A position the broker reports while the window holds the engine's work for its frame is
// listed at once: until it is, the engine finds no panel for its strategy's order reports.
TEST_F(PanelsTest, APositionReportedWithinAFrameIsListedWithoutWaitingForIt) {
  WindowDelays delays = kQuickDelays;
  delays.window_frame_ms = 3'000;
  open({}, delays);
  const auto report = [&](double strike) {
    broker::Contract option;
    option.symbol = "AAPL";
    option.secType = "OPT";
    option.right = "C";
    option.strike = strike;
    option.lastTradeDateOrContractMonth = "20261218";
    std::thread([&] { gui->ib_app->updatePortfolio(option, 1, 5.0, 500.0, 450.0, 50.0, 0.0, "DU123456"); }).join();
  };
  const auto listed = [&](const std::string& key) { return gui->position_key_to_index().contains(key); };
  report(150);  // after a quiet while: shown at once, and a frame begins
  ASSERT_TRUE(pump_until([&] { return listed("AAPL_C_150.00_20261218"); }, 2s));
  report(155);
  EXPECT_TRUE(pump_until([&] { return listed("AAPL_C_155.00_20261218"); }, 1s));
}

// ---------------------------------------------------------------- random sequences

// Random adds, updates, removals and rebuilds, interleaved with order-log lines the broker's
// thread queues for a position and with header clicks: after every step each panel shows its
// own position, its controls and the queued lines reach it, and the maps hold exactly the
// panels shown.
TEST_F(PanelsTest, RandomSequencesKeepEveryPanelOnItsOwnPosition) {
  open();
  std::mt19937 rng(20261216);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  int next_strike = 100;
  const auto fresh = [&] { return position_record(pick(2) ? "AAPL" : "MSFT", pick(2) ? "C" : "P", next_strike++, 1 + pick(3)); };
  std::map<std::string, int> lines_sent;  // position key -> lines queued for it since its panel was built
  const auto check = [&](int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto& list = gui->positions();
    const int n = static_cast<int>(list.size());
    ASSERT_EQ(static_cast<int>(gui->panels().size()), n);
    ASSERT_EQ(gui->position_keys().size(), list.size());
    ASSERT_EQ(gui->position_key_to_index().size(), list.size());
    for (int i = 0; i < n; ++i) {
      const std::string key = base::generate_position_key_from_dict(list[static_cast<std::size_t>(i)]);
      const PositionPanel* panel = gui->panel_at(i);
      ASSERT_NE(panel, nullptr);
      EXPECT_EQ(panel->key, key);
      EXPECT_EQ(gui->panel_index_for_id(panel->id), i);
      EXPECT_EQ(gui->position_key_to_index().at(key), i);
      EXPECT_EQ(gui->position_keys().at(i), key);
      EXPECT_EQ(panel->container_frame->path(), panel->path);
      EXPECT_THAT(details(i).price_label.path(), ::testing::StartsWith(panel->path + "."));
      EXPECT_THAT(details(i).logs_text.path(), ::testing::StartsWith(panel->path + "."));
      const std::string box = log_box(i);
      EXPECT_THAT(box, ::testing::StartsWith(order_log_position_line(list[static_cast<std::size_t>(i)])));
      const auto occurrences = [&](const std::string& what) {
        int count = 0;
        for (std::size_t at = box.find(what); at != std::string::npos; at = box.find(what, at + 1)) ++count;
        return count;
      };
      EXPECT_EQ(occurrences("] line for " + key + "\n"), lines_sent[key]);
      EXPECT_EQ(occurrences("] line for "), lines_sent[key]);  // no line of another position
      // Its control acts on its own index.
      int fired = -1;
      gui->interp().call({gui->panel_command(i, [&](int index) { fired = index; })});
      EXPECT_EQ(fired, i);
    }
  };
  // Queues a line for a listed position from the broker's thread; it runs on the GUI thread
  // after the step that follows, on whichever panel then shows the position.
  const auto queue_line = [&]() -> std::optional<std::string> {
    const auto& list = gui->positions();
    if (list.empty()) return std::nullopt;
    const std::string key =
        base::generate_position_key_from_dict(list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))]);
    std::thread([&, key] { gui->ib_app->log_to_position(key, "line for " + key); }).join();
    return key;
  };
  gui->populate_positions({fresh(), fresh(), fresh()});
  for (int step = 0; step < 60; ++step) {
    const auto queued = queue_line();
    const auto& list = gui->positions();
    const int n = static_cast<int>(list.size());
    switch (pick(6)) {
      case 0: {
        const auto r = fresh();
        lines_sent.erase(base::generate_position_key_from_dict(r));
        gui->add_single_position(r);
        break;
      }
      case 1:
        if (n) {
          auto r = list[static_cast<std::size_t>(pick(n))];
          const int at = gui->position_key_to_index().at(base::generate_position_key_from_dict(r));
          r.position += 1;
          gui->update_single_position(at, r);
        }
        break;
      case 2:
      case 3:
        if (n) {
          const int at = pick(n);
          lines_sent.erase(base::generate_position_key_from_dict(list[static_cast<std::size_t>(at)]));
          gui->remove_single_position(at);
        }
        break;
      case 4: {
        std::vector<engine::PositionRecord> again(list.begin(), list.end());
        std::shuffle(again.begin(), again.end(), rng);
        if (again.size() < 6) again.push_back(fresh());
        for (const auto& r : again) lines_sent.erase(base::generate_position_key_from_dict(r));
        gui->populate_positions(again);
        break;
      }
      default:
        if (n) click(*gui->panel_at(pick(n))->header_line1);
        break;
    }
    if (queued && gui->position_key_to_index().contains(*queued)) ++lines_sent[*queued];
    pump_for(std::chrono::milliseconds(kQuickDelays.window_frame_ms) + 5ms);
    gui->interp().update();
    check(step);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------- prices

// A flood of ticks over 40 symbols into 200 panels: at most one pending update per symbol, and
// every label shows its symbol's last prices.
TEST_F(PanelsTest, TickFloodShowsTheLastPricesWithOnePendingUpdatePerSymbol) {
  open();
  std::vector<engine::PositionRecord> records;
  for (int i = 0; i < 200; ++i) records.push_back(position_record("S" + std::to_string(i % 40), i % 2 ? "C" : "P", 100 + i, 1));
  gui->populate_positions(records);
  std::vector<std::pair<std::string, broker::TickerId>> streams;
  {
    const auto engine_state = gui->ib_app->read_state();
    for (const auto& [symbol, id] : engine_state.symbol_reqids()) streams.emplace_back(symbol, id);
  }
  ASSERT_EQ(streams.size(), 40u);
  std::map<std::string, engine::LivePrice> last;
  std::thread([&] {
    for (int n = 0; n < 20000; ++n) {
      const auto& [symbol, id] = streams[static_cast<std::size_t>(n * 7 % 40)];
      const double price = 100 + n * 0.01;
      const broker::TickType type = n % 3 == 0 ? broker::tick::BID : n % 3 == 1 ? broker::tick::ASK : broker::tick::LAST;
      gui->ib_app->tickPrice(id, type, price, {});
      auto& p = last[symbol];
      (type == broker::tick::BID ? p.bid : type == broker::tick::ASK ? p.ask : p.last) = price;
    }
  }).join();
  EXPECT_LE(gui->ib_app->price_outbox().pending(), 40u);
  EXPECT_LE(gui->ib_app->price_outbox().peak_pending(), 40u);
  ASSERT_TRUE(pump_until([&] { return gui->ib_app->price_outbox().pending() == 0; }));
  gui->interp().update();
  for (int i = 0; i < 200; ++i) {
    const engine::LivePrice& p = last.at(records[static_cast<std::size_t>(i)].symbol);
    EXPECT_EQ(text_of(details(i).price_label),
              "Last: $" + text::fixed(p.last) + " | Bid: $" + text::fixed(p.bid) + " | Ask: $" + text::fixed(p.ask));
  }
}

}  // namespace
}  // namespace tarnwick::gui::test
