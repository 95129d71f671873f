// A closed panel's detail area on real widgets: made when the panel is first opened, it shows
// the prices, order-log lines and form messages that reached the panel while it was closed, and
// a refresh of the controls on a closed panel acts on the controls the user then sees. The
// window runs against a simulated broker that lists no positions; the records are the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {


class PanelDetailsTest : public WindowTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<sim::SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    write_port(sim->start());
    TarnwickGUIOptions options;
    auto scripted = std::make_unique<testing::ScriptedDialogs>();
    dialogs = scripted.get();
    options.dialogs = std::move(scripted);
    options.delays = kQuickDelays;
    options.console = &console_out;
    options.engine.client.connect_timeout = 2s;
    gui = std::make_unique<TarnwickGUI>(std::move(options));
    gui->status_var->on_write([this] { statuses.push_back(gui->status_var->get()); });
    // The engine's own (empty) rebuild has run before the test shows its records.
    ASSERT_TRUE(pump_until([&] { return saw_status("Found 0 option positions"); }));
    pump_for(200ms);
    gui->populate_positions({position_record("XYZ", "C", 150, -2), position_record("XYZ", "P", 140, 1)});
  }
  void click(const tk::Widget& w) {
    gui->interp().update();
    gui->interp().call({"event", "generate", w.path(), "<Button-1>", "-x", 2, "-y", 2});
    gui->interp().update();
  }
  std::string text_of(const tk::Widget& w) const { return w.cget("-text").str(); }
};

TEST_F(PanelDetailsTest, AClosedPanelShowsWhatCameWhileItWasClosedOnceOpened) {
  ASSERT_FALSE(panel(0).details.has_value());
  gui->update_price_display("XYZ", {.bid = 1, .ask = 2, .last = 3});
  gui->update_order_log(0, "first");
  gui->update_order_log(0, "second\nthird");
  gui->clear_order_status_display(0);
  panel(0).fields.at("entry_trigger").set("149");  // below the strike: the live check's message
  EXPECT_FALSE(panel(0).details.has_value());

  click(*panel(0).header_line1);
  ASSERT_TRUE(panel(0).details.has_value());
  const PanelDetails& shown = *panel(0).details;
  EXPECT_TRUE(shown.detail_frame.winfo("ismapped").to_bool());
  EXPECT_EQ(text_of(shown.price_label), "Last: $3.00 | Bid: $1.00 | Ask: $2.00");
  EXPECT_EQ(text_of(shown.error_labels.at("entry_trigger")), "Must be ≥ strike (150.0)");
  EXPECT_EQ(text_of(shown.error_labels.at("entry_exec")), "");
  EXPECT_EQ(shown.entries.at("entry_trigger").call("get").str(), "149");
  EXPECT_EQ(shown.logs_text.call("get", {"1.0", "end-1c"}).str(),
            "Position XYZ C $150.00 20261218\nSize: 2 contracts\nReady to start strategy\n"
            "first\nsecond\nthird\n--- New Trading Cycle ---\n");
  EXPECT_EQ(shown.logs_text.cget("-state").str(), "disabled");
  // Once made, the area takes what comes at once.
  gui->update_order_log(0, "fourth");
  gui->update_price_display("XYZ", {.bid = 4, .ask = 5, .last = 6});
  EXPECT_THAT(shown.logs_text.call("get", {"1.0", "end-1c"}).str(), ::testing::EndsWith("\nfourth\n"));
  EXPECT_EQ(text_of(shown.price_label), "Last: $6.00 | Bid: $4.00 | Ask: $5.00");
  // The other panel, never opened, has made nothing yet but holds the same prices.
  EXPECT_FALSE(panel(1).details.has_value());
  EXPECT_EQ(panel(1).price_text, "Last: $6.00 | Bid: $4.00 | Ask: $5.00");
}

// Closed again and opened again, a panel keeps the one detail area it made.
TEST_F(PanelDetailsTest, AReopenedPanelKeepsItsDetailArea) {
  click(*panel(1).header_line1);
  ASSERT_TRUE(panel(1).details.has_value());
  const std::string frame = panel(1).details->detail_frame.path();
  click(*panel(1).header_line1);
  EXPECT_FALSE(panel(1).details->detail_frame.winfo("ismapped").to_bool());
  click(*panel(1).header_line1);
  EXPECT_EQ(panel(1).details->detail_frame.path(), frame);
  EXPECT_TRUE(panel(1).details->detail_frame.winfo("ismapped").to_bool());
  EXPECT_EQ(gui->interp().call({"winfo", "children", panel(1).path}).elements().size(), 3u);  // header, separator, details
}

// A refresh of the controls on a closed panel acts on the buttons it shows once opened.
TEST_F(PanelDetailsTest, ControlsRefreshedWhileClosedAreTheOnesShown) {
  gui->update_position_controls_after_start(1);  // opens the panel, as a start does
  ASSERT_TRUE(panel(1).expanded);
  click(*panel(1).header_line1);  // closed again
  gui->update_position_controls_for_manual_cancellation(1, true);
  const auto& [pause, resume] = panel(1).details->controls;
  EXPECT_EQ(text_of(pause), "Pause");
  EXPECT_EQ(pause.cget("-state").str(), "disabled");
  ASSERT_TRUE(resume.has_value());
  EXPECT_EQ(resume->cget("-state").str(), "normal");
  EXPECT_THAT(panel(1).details->logs_text.call("get", {"1.0", "end-1c"}).str(),
              ::testing::EndsWith("Orders cancelled in TWS - Resume to restart\n"));
}

// Resume offered after an order that was not sent or that the broker ended: the engine's own line
// says why, and the log never claims the user cancelled anything in TWS.
TEST_F(PanelDetailsTest, ResumeOfferedWithoutACancellationInTwsWritesNoCancellationLine) {
  gui->update_position_controls_after_start(1);
  const std::string before = panel(1).details->logs_text.call("get", {"1.0", "end-1c"}).str();
  gui->update_position_controls_for_manual_cancellation(1, false);
  const auto& [pause, resume] = panel(1).details->controls;
  EXPECT_EQ(pause.cget("-state").str(), "disabled");
  ASSERT_TRUE(resume.has_value());
  EXPECT_EQ(resume->cget("-state").str(), "normal");
  EXPECT_EQ(panel(1).details->logs_text.call("get", {"1.0", "end-1c"}).str(), before);
}

// The order-log box breaks its lines between words, follows new lines while it shows its end,
// and leaves a trader who scrolled back where he reads.
TEST_F(PanelDetailsTest, OrderLogWrapsAtWordsAndKeepsTheTradersPlace) {
  click(*panel(0).header_line1);
  ASSERT_TRUE(panel(0).details.has_value());
  const tk::Widget& box = panel(0).details->logs_text;
  const auto view = [&] {
    gui->interp().update();
    const auto fractions = box.call("yview").elements();
    return std::pair(fractions.at(0).to_double(), fractions.at(1).to_double());
  };
  // The trader's wheel over the box, up or down until its top or end (the wheel's event, which
  // the text box's class takes on every system).
  const auto wheel = [&](bool up) {
    for (int n = 0; n < 400 && (up ? view().first > 0.0 : view().second < 1.0); ++n)
      gui->interp().call({"event", "generate", box.path(), "<MouseWheel>", "-delta", up ? 120 : -120});
  };
  std::string words;
  while (words.size() < 400) words += "placed broker written ";
  gui->update_order_log(0, words);
  gui->interp().update();
  const std::string line = std::to_string(box.call("count", {"-lines", "1.0", "end-1c"}).to_int()) + ".0";
  ASSERT_GT(box.call("count", {"-displaylines", line, line + " lineend"}).to_int(), 1);
  for (int n = 1; box.call("compare", {line + " + " + std::to_string(n) + " display lines display linestart", "<",
                                       line + " lineend"}).to_bool(); ++n) {
    const std::string start = line + " + " + std::to_string(n) + " display lines display linestart";
    EXPECT_EQ(box.call("get", {start + " - 1c"}).str(), " ") << "display line " << n << " starts inside a word";
  }

  for (int n = 0; n < 40; ++n) gui->update_order_log(0, "line " + std::to_string(n));
  EXPECT_DOUBLE_EQ(view().second, 1.0);  // at the end: it follows

  wheel(true);
  ASSERT_DOUBLE_EQ(view().first, 0.0);
  gui->update_order_log(0, "while reading back");
  gui->clear_order_status_display(0);
  EXPECT_DOUBLE_EQ(view().first, 0.0);  // he keeps his place
  EXPECT_LT(view().second, 1.0);

  wheel(false);
  ASSERT_DOUBLE_EQ(view().second, 1.0);
  gui->update_order_log(0, "back at the end");
  EXPECT_DOUBLE_EQ(view().second, 1.0);  // back at the end, it follows again
  EXPECT_FALSE(box.call("bbox", {"end-2c"}).str().empty());
}

// A box that Tk lays out anew (opened with lines in it, made taller, shorter, wider while lines
// come, as its panel's layout settles) keeps following them: only the trader's scrolling stops it.
TEST_F(PanelDetailsTest, OrderLogLaidOutAnewKeepsFollowingNewLines) {
  for (int n = 0; n < 30; ++n) gui->update_order_log(0, "before it opened, line " + std::to_string(n));
  click(*panel(0).header_line1);
  ASSERT_TRUE(panel(0).details.has_value());
  const tk::Widget& box = panel(0).details->logs_text;
  for (const auto& [height, width] : {std::pair(10, 30), std::pair(3, 30), std::pair(6, 60), std::pair(2, 20)}) {
    box.configure({"-height", height, "-width", width});
    gui->interp().update();
    gui->update_order_log(0, "placed at height " + std::to_string(height));
    gui->interp().update();
    EXPECT_FALSE(box.call("bbox", {"end-2c"}).str().empty()) << "height " << height << ", width " << width;
  }
}

}  // namespace
}  // namespace tarnwick::gui::test
