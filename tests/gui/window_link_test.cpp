// The window link turns each event the engine shows into the window's call. A panel event
// names its position by key: the link finds the panel that owns the key in the engine's book at
// the moment it shows the event, so a removal or a rebuild since the event was made moves the
// call with the position, and a key no record owns any more gets nothing. Once detached the
// link passes nothing on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/position_key.h"
#include "base/text_format.h"
#include "engine/ib_app.h"
#include "gui/window_link.h"
#include "support/temp_dir.h"

namespace tarnwick::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace event = engine::window_event;

// The window's calls as text, with the panel index they were given.
class CallLog final : public WindowOperations {
 public:
  // One text per call, in the order the calls came, so a test that compares the whole list also
  // notices a call that is extra, missing or out of turn.
  std::vector<std::string> calls;
  int posted = 0;

  // The work is counted and dropped, not run, so the count alone tells whether the link handed
  // anything over.
  void post_to_gui(std::function<void()>) override { ++posted; }
  void post_window_work(std::function<void()>) override { ++posted; }
  // Leaves no entry, so the expected lists name only the calls that show something.
  void run_held_window_work() override {}
  // This answer and the next are the opposite of what a detached link gives, so the last test can
  // tell the link's own answers from ones passed through.
  bool is_gui_thread() const override { return true; }
  bool is_closing() const override { return false; }
  void show_reconnection_dialog_safe() override { note("show_reconnection_dialog_safe"); }
  void update_status(const std::string& message) override { note("update_status " + message); }
  void update_price_display(const std::string& symbol, const engine::LivePrice&) override {
    note("update_price_display " + symbol);
  }
  void update_order_log(int at, const std::string& line) override { note("update_order_log", at, line); }
  void populate_positions(const std::vector<engine::PositionRecord>& positions) override {
    note("populate_positions " + std::to_string(positions.size()));
  }
  // Logged by key and not by symbol, because two of the test records are both AAPL.
  void add_single_position(const engine::PositionRecord& p) override {
    note("add_single_position " + base::generate_position_key_from_dict(p));
  }
  void update_single_position(int at, const engine::PositionRecord& p) override {
    note("update_single_position", at, base::generate_position_key_from_dict(p));
  }
  void remove_single_position(int at) override { note("remove_single_position", at); }
  void update_headers_for_symbol(const std::string& symbol) override {
    note("update_headers_for_symbol " + symbol);
  }
  // Only the id and the quantity are logged: id 7 with a quantity of 200 reads "7 200.0". The stop
  // and the limit of the order are not checked by these tests.
  void update_config_from_order(int at, engine::OrderId id, const engine::window_event::OrderFormValues& order) override {
    note("update_config_from_order", at, std::to_string(id) + " " + text::float_text(order.total_quantity));
  }
  void update_position_controls(int at, bool paused) override {
    note("update_position_controls", at, paused ? "paused" : "running");
  }
  // The expected text for this call ends at the index, which holds only when the flag arrives as
  // true; false would add words and fail the comparison.
  void update_position_controls_for_manual_cancellation(int at, bool cancelled_in_tws) override {
    note("update_position_controls_for_manual_cancellation", at, cancelled_in_tws ? "" : "nothing cancelled in TWS");
  }
  void update_position_status_indicator(int at) override { note("update_position_status_indicator", at); }
  void update_control_buttons_state() override { note("update_control_buttons_state"); }
  void clear_order_status_display(int at) override { note("clear_order_status_display", at); }
  void destroy_window() override { note("destroy_window"); }
  void resubscribe_to_symbols() override { note("resubscribe_to_symbols"); }

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
  // With index 2 the entry reads "remove_single_position(2)", or "update_order_log(2) [09:30:00]
  // filled" when there is more to say. An empty rest adds no trailing blank. The helper in
  // panel_cases() builds its texts by the same rule, so the two must change together.
  void note(const std::string& name, int at, const std::string& rest = "") {
    calls.push_back(name + "(" + std::to_string(at) + ")" + (rest.empty() ? "" : " " + rest));
  }
};

// The expiry and the quantity are fixed, so records differ by symbol, right and strike alone.
engine::PositionRecord record(const std::string& symbol, const std::string& right, double strike) {
  engine::PositionRecord r;
  r.symbol = symbol;
  r.right = right;
  r.strikePrice = strike;
  r.expiry = "20261218";
  r.position = 1;
  return r;
}

class WindowLinkTest : public ::testing::Test {
 protected:
  // The engine takes the link by reference and the link takes the window, so the members stand in
  // that order: each is built after what it refers to and destroyed before it.
  WindowLinkTest() {
    engine::IBAppOptions options;
    options.strategy_file = (dir_ / "strategies.json").string();
    options.console = &console_;
    options.strategy_file_behind = false;
    app_ = std::make_unique<engine::IBApp>(link_, std::move(options));
  }

  testing::TempDir dir_;
  std::ostringstream console_;
  CallLog window_;
  WindowLink link_{window_};
  std::unique_ptr<engine::IBApp> app_;
};

// The first two records differ only in their right, so a lookup by symbol could not tell them
// apart. The key below is computed from `m` at start-up, which works because objects of one file
// are initialised in the order of their definitions.
const engine::PositionRecord a = record("AAPL", "C", 150);
const engine::PositionRecord b = record("AAPL", "P", 150);
const engine::PositionRecord m = record("MSFT", "C", 300);
const std::string kM = base::generate_position_key_from_dict(m);

// Every panel event, for the key of `m`, and the call it becomes on the panel at `at`.
struct PanelCase {
  const char* name;
  engine::WindowEvent event;
  // Gives the expected log entry for a panel index, since one event is shown with its position at
  // several places in the list.
  std::function<std::string(int)> call;
};

std::vector<PanelCase> panel_cases() {
  const engine::window_event::OrderFormValues order{.total_quantity = 200, .stop = 150, .limit = 150.5};
  // The returned function keeps its own copies of both texts, because it is called long after
  // these parameters are gone.
  const auto at = [](const std::string& name, const std::string& rest = "") {
    return [name, rest](int i) { return name + "(" + std::to_string(i) + ")" + (rest.empty() ? "" : " " + rest); };
  };
  return {
      {"order-log line", event::OrderLogLine{kM, "[09:30:00] filled"}, at("update_order_log", "[09:30:00] filled")},
      {"config from an order", event::ConfigFromOrder{kM, 7, order}, at("update_config_from_order", "7 200.0")},
      {"controls", event::Controls{kM, true}, at("update_position_controls", "paused")},
      {"controls after a cancellation", event::ControlsAfterCancellation{kM},
       at("update_position_controls_for_manual_cancellation")},
      {"status indicator", event::StatusIndicator{kM}, at("update_position_status_indicator")},
      {"new cycle", event::NewCycle{kM}, at("clear_order_status_display")},
      {"position updated", event::PositionUpdated{kM, std::make_shared<const engine::PositionRecord>(m)}, at("update_single_position", kM)},
      {"position removed", event::PositionRemoved{kM}, at("remove_single_position")},
  };
}

TEST_F(WindowLinkTest, PanelEventsReachThePanelThatOwnsTheKeyWhenShown) {
  for (const PanelCase& c : panel_cases()) {
    SCOPED_TRACE(c.name);
    // The key starts at index 2. The log is cleared for each case, or the three calls of the case
    // before would still be in it.
    app_->list_positions({a, b, m});
    window_.calls.clear();
    link_.show(c.event, *app_);
    // A removal above it re-indexes the list: the same event now goes one panel up.
    app_->unlist_position(0);
    // With the first record gone the list is b, m, so the unchanged event must now give index 1.
    link_.show(c.event, *app_);
    // Listed twice, the key belongs to its first record.
    app_->list_positions({m, a, m});
    // The key stands at 0 and at 2 here, and the call must name 0.
    link_.show(c.event, *app_);
    // Gone: nothing.
    app_->list_positions({a, b});
    link_.show(c.event, *app_);
    // Four showings and three calls: the exact match also proves that the last one, without an
    // owner, logged nothing.
    EXPECT_THAT(window_.calls, ElementsAre(c.call(2), c.call(1), c.call(0)));
  }
}

// No position is listed in the engine here, so these events must reach the window without any
// lookup of a panel.
TEST_F(WindowLinkTest, WindowEventsBecomeTheirWindowCalls) {
  link_.show(event::Status{"Connected"}, *app_);
  link_.show(event::Prices{"AAPL", {}}, *app_);
  link_.show(event::PositionsListed{{a, b}}, *app_);
  link_.show(event::PositionAdded{std::make_shared<const engine::PositionRecord>(m)}, *app_);
  link_.show(event::Headers{"MSFT"}, *app_);
  link_.show(event::BulkButtons{}, *app_);
  link_.show(event::DestroyWindow{}, *app_);
  EXPECT_THAT(window_.calls,
              ElementsAre("update_status Connected", "update_price_display AAPL", "populate_positions 2",
                          "add_single_position " + kM, "update_headers_for_symbol MSFT",
                          "update_control_buttons_state", "destroy_window"));
}

TEST_F(WindowLinkTest, ADetachedLinkPassesNothingOn) {
  // The key has a panel when the link is detached, so the silence that follows comes from the
  // detaching and not from a key without an owner.
  app_->list_positions({a, b, m});
  link_.detach();
  link_.show(event::Status{"late"}, *app_);
  link_.show(event::StatusIndicator{kM}, *app_);
  link_.show_reconnection_dialog_safe();
  link_.post_to_gui([] {});
  EXPECT_THAT(window_.calls, IsEmpty());
  EXPECT_EQ(window_.posted, 0);
  // The window behind the link still says that it is not closing and that this is its thread; the
  // link must answer for itself without asking it.
  EXPECT_TRUE(link_.is_closing());
  EXPECT_FALSE(link_.is_gui_thread());
}

}  // namespace
}  // namespace tarnwick::gui
