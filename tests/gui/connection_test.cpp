// Connection supervision against the simulated broker: the broker going away and coming
// back, the reconnection overlay (alarm, blocking, port change), the price resubscription,
// the overlay's failures, and one run with the program's own delays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "gui/port_rule.h"
#include "gui/reconnection_overlay.h"
#include "gui/settings_file.h"
#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kOverlay = ReconnectionOverlay::kPath;
const std::string kStatusLine = kOverlay + ".box.main.status";
const std::string kProgress = kOverlay + ".box.main.progress";
const std::string kPortEntry = kOverlay + ".box.main.port.entry";
const std::string kChangeButton = kOverlay + ".box.main.port.change";

const engine::StrategyConfig kMsftPutHedge = engine::make_strategy_config("1", "380", "379.5", "390", "390.5");

class ConnectionTest : public WindowTest {
 protected:
  std::string status_line() { return widget_text(kStatusLine); }
  std::string focus() { return gui->interp().call({"focus"}).str(); }
  double progress_value() { return gui->interp().call({kProgress, "cget", "-value"}).to_double(); }
  void type_overlay_port(const std::string& text) {
    gui->interp().call({kPortEntry, "delete", 0, "end"});
    gui->interp().call({kPortEntry, "insert", 0, text});
  }
  int count(const std::vector<std::string>& symbols, const char* symbol) {
    return static_cast<int>(std::count(symbols.begin(), symbols.end(), symbol));
  }
  std::size_t status_index(std::string_view text) {
    return static_cast<std::size_t>(std::find(statuses.begin(), statuses.end(), text) - statuses.begin());
  }
};

TEST_F(ConnectionTest, TheBrokerGoingAwayBringsOneAlarmAndOneOverlayUntilItIsBack) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  arm(0, kCallHedge);
  arm(2, kMsftPutHedge);
  const int port = sim->port();

  sim->stop();
  // More reports of the same loss, from other threads as the broker's thread makes them.
  std::thread repeats([&] {
    for (int i = 0; i < 3; ++i) gui->ib_app->connectionClosed();
  });
  repeats.join();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  EXPECT_EQ(gui->reconnection_overlay->path(), kOverlay);

  // The overlay covers the window and says what is going on.
  tk::Interp& ip = gui->interp();
  EXPECT_EQ(widget_text(kOverlay + ".box.main.title.text"), "Connection Lost to IB");
  EXPECT_EQ(widget_text(kOverlay + ".box.main.warning"), "All actions are blocked until connection is restored");
  EXPECT_EQ(widget_text(kChangeButton), "Change & Restart");
  EXPECT_EQ(ip.call({kPortEntry, "get"}).str(), std::to_string(port));
  const auto place = ip.call({"place", "info", kOverlay}).str();
  EXPECT_THAT(place, HasSubstr("-relwidth 1"));
  EXPECT_THAT(place, HasSubstr("-relheight 1"));
  EXPECT_EQ(ip.call({"grab", "current"}).str(), kOverlay);

  // The loop tries again and again; the alarm and the overlay come once.
  EXPECT_TRUE(pump_until([&] { return status_line() == "Retrying connection..."; }));
  EXPECT_TRUE(pump_until([&] { return status_line() == "Connecting to IB..."; }));
  EXPECT_TRUE(pump_until([&] { return status_line() == "Retrying connection..."; }));
  EXPECT_EQ(count_lines(kAlarmLine), 1);
  EXPECT_EQ(gui->connection_status_label->cget("-foreground").str(), "red");  // the failed connects said so
  // The console (and so the session log) says why, once for the attempts that fail alike.
  {
    // The system's error in its own words ("Connection refused" here).
    const std::string said = console();
    const std::string line = "❌ CONNECTION TO IB FAILED (error 502): Couldn't connect to TWS: 127.0.0.1:" +
                             std::to_string(port) + ": ";
    const auto at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
#if !defined(_WIN32)
    EXPECT_EQ(said.compare(at + line.size(), 19, "Connection refused."), 0) << said;
#endif
  }

  const std::size_t mark = sim->request_count();
  sim->start(port);
  ASSERT_TRUE(pump_until([&] { return !overlay_shown(); }));
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_EQ(ip.call({"grab", "current"}).str(), "");
  EXPECT_LT(status_index("Reconnected to IB"), status_index("Reconnected to IB. Monitoring 2 symbols."));
  EXPECT_LT(status_index("Reconnected to IB. Monitoring 2 symbols."), statuses.size());
  EXPECT_EQ(count_lines("Resubscribing to 2 symbols after reconnection..."), 1);
  EXPECT_EQ(count_lines("Resubscribed to live price updates for AAPL"), 1);
  EXPECT_EQ(count_lines("Resubscribed to live price updates for MSFT"), 1);
  // The resubscription's two, and the rebuilt list's one per position.
  ASSERT_TRUE(pump_until([&] { return market_data_symbols(mark).size() == 5; }));
  EXPECT_EQ(count(market_data_symbols(mark), "AAPL"), 3);
  EXPECT_EQ(count(market_data_symbols(mark), "MSFT"), 2);
  EXPECT_EQ(gui->connection_status_label->cget("-foreground").str(), "green");
  EXPECT_EQ(count_lines(kAlarmLine), 1);
}

TEST_F(ConnectionTest, ResubscribesEachSymbolOfAPanelOrAStrategyOnce) {
  start_broker();
  sim->add_position({.contract = sim::option("IBM", "C", 200, "20261218"), .quantity = 1, .avg_cost = 400});
  sim->set_price("IBM", 190.0);
  open_window();
  ASSERT_TRUE(wait_ready(4));  // AAPL C, AAPL P, IBM C, MSFT P

  // Nothing followed (no panel, no strategy): nothing to say.
  const std::vector<engine::PositionRecord> listed = gui->positions();
  for (const int index : gui->panels().indexes()) gui->destroy_panel(gui->panel_at(index)->id);
  std::size_t mark = sim->request_count();
  const std::size_t statuses_before = statuses.size();
  gui->resubscribe_to_symbols();
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("Resubscribing")));
  EXPECT_EQ(statuses.size(), statuses_before);

  // Two panels on AAPL, one on MSFT, and a strategy on IBM whose panel is gone.
  gui->populate_positions(listed);
  arm(2, engine::make_strategy_config("1", "220", "220.5", "190", "189.5"));
  gui->destroy_panel(gui->panel_at(2)->id);
  mark = sim->request_count();
  gui->resubscribe_to_symbols();
  EXPECT_EQ(count_lines("Resubscribing to 3 symbols after reconnection..."), 1);
  for (const char* symbol : {"AAPL", "IBM", "MSFT"})
    EXPECT_EQ(count_lines(std::string("Resubscribed to live price updates for ") + symbol), 1);
  // Still the run's first connection: no reconnection is claimed.
  EXPECT_EQ(gui->status_var->get(), "Connected to IB. Monitoring 3 symbols.");
  ASSERT_TRUE(pump_until([&] { return market_data_symbols(mark).size() == 3; }));
  EXPECT_THAT(market_data_symbols(mark), UnorderedElementsAre("AAPL", "IBM", "MSFT"));
  const auto engine_state = gui->ib_app->read_state();
  EXPECT_EQ(engine_state.symbol_reqids().size(), 3u);
}

// The broker falls silent with its socket open, and the entry fills there meanwhile: the
// silence is noticed, the connection goes as a dropped one goes (alarm, overlay, reconnect
// loop), and the catch-up after the reconnection places the stop-loss.
TEST_F(ConnectionTest, ASilentBrokerIsTakenAsLostAndTheStopLossFollowsTheReconnection) {
  silence_limits = {.probe_after = 300ms, .answer_within = 500ms, .look_every = 20ms};
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  arm(0, engine::make_strategy_config("1", "151", "151.5", "148", "147.5"));

  sim->go_silent();
  sim->set_price("AAPL", 151.2);  // the entry fills; the program hears nothing of it
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }, 5s));
  EXPECT_THAT(console(), HasSubstr("❌ Connection to IB failed: Nothing came from the broker"));
  ASSERT_TRUE(pump_until([&] { return !overlay_shown(); }));
  const auto stop_loss = [&]() -> std::optional<sim::OrderRecord> {
    for (const auto& o : sim->orders())
      if (o.spec.action == "SELL" && o.working()) return o;
    return std::nullopt;
  };
  ASSERT_TRUE(pump_until([&] { return stop_loss().has_value(); }));
  EXPECT_EQ(stop_loss()->spec.total_quantity, 100);
  EXPECT_EQ(stop_loss()->spec.aux_price, 148);
  const auto key = gui->ib_app->get_position_key_from_index(0);
  ASSERT_TRUE(key);
  ASSERT_TRUE(pump_until([&] {
    const auto state = gui->ib_app->position_state(*key);
    return state && state->exit_order_id() == stop_loss()->order_id;
  }));
  EXPECT_EQ(count_lines(kAlarmLine), 1);
}

// The platform's link to its servers breaks and comes back on the same connection: with the
// data kept (1102) the streams go on; with it lost (1101) every price stream is asked for
// again, as after a reconnection, and the prices move again. No overlay either way.
TEST_F(ConnectionTest, PricesLiveAgainAfterTheBrokersDataWasLostAndGoOnWhenItWasKept) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  const auto shows = [&](int index, const std::string& last) {
    return pump_until([&] { return panel(index).price_text.find("Last: $" + last) != std::string::npos; });
  };
  const auto requests_since = [&](std::size_t mark, std::string_view name) {
    const auto requests = sim->requests_received();
    return std::count_if(requests.begin() + static_cast<long>(mark), requests.end(),
                         [&](const sim::Request& r) { return r.name == name; });
  };
  ASSERT_TRUE(shows(0, "150.00"));

  std::size_t mark = sim->request_count();
  sim->lose_connectivity();
  sim->restore_connectivity(false);
  sim->set_price("AAPL", 151.0);
  EXPECT_TRUE(shows(0, "151.00"));
  EXPECT_EQ(requests_since(mark, "reqMktData"), 0);

  mark = sim->request_count();
  sim->lose_connectivity();
  sim->restore_connectivity(true);
  ASSERT_TRUE(pump_until([&] { return market_data_symbols(mark).size() == 2; }));
  EXPECT_THAT(market_data_symbols(mark), UnorderedElementsAre("AAPL", "MSFT"));
  EXPECT_EQ(count_lines("Resubscribing to 2 symbols after reconnection..."), 1);
  sim->set_price("AAPL", 152.0);
  sim->set_price("MSFT", 411.0);
  EXPECT_TRUE(shows(0, "152.00"));
  EXPECT_TRUE(shows(2, "411.00"));
  EXPECT_EQ(requests_since(mark, "cancelMktData"), 0);  // the dead streams are not cancelled
  EXPECT_TRUE(pump_until([&] { return requests_since(mark, "reqAccountUpdates") == 1; }));
  EXPECT_EQ(count_lines(kAlarmLine), 0);
  EXPECT_FALSE(overlay_shown());
}

TEST_F(ConnectionTest, TheOverlayHoldsTheKeyboardAndThePointer) {
  open_window();  // no broker
  tk::Interp& ip = gui->interp();
  const std::string logs = gui->logs_btn->path();
  ip.call({"focus", "-force", logs});  // a covered button holds the focus when the loss comes
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  ip.update();

  EXPECT_EQ(focus(), kPortEntry);
  EXPECT_EQ(ip.call({"grab", "current"}).str(), kOverlay);
  for (const char* key : {"<Tab>", "<Tab>", "<Shift-Tab>", "<Shift-Tab>"}) {
    const std::string from = focus();
    ip.call({"event", "generate", from, key});
    ip.update();
    EXPECT_EQ(focus(), from == kPortEntry ? kChangeButton : kPortEntry) << key << " from " << from;
  }
  // Keys reach the overlay's entry, clicks on the covered window reach nothing.
  ip.call({"event", "generate", focus(), "<space>"});
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
    ip.call({"event", "generate", logs, event, "-x", 5, "-y", 5});
  ip.update();
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("logs folder")));
  EXPECT_TRUE(dialogs->shown().empty());

  // The overlay's own button does react.
  ip.update();
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
    ip.call({"event", "generate", kChangeButton, event, "-x", 5, "-y", 5});
  ip.update();
  EXPECT_EQ(count_lines("Saved port " + std::to_string(gui->port) + " to settings"), 1);
}

TEST_F(ConnectionTest, TheOverlaysPortChangeIsCheckedSavedUsedAndRestarts) {
  WindowDelays delays = kQuickDelays;
  delays.restart_ms = 1500;  // room for an attempt on the new port first
  open_window(delays);
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  const int old_port = gui->port;

  const std::pair<const char*, const char*> refused[] = {{"7497.0", kPortNotANumber},
                                                         {"abc", kPortNotANumber},
                                                         {"", kPortNotANumber},
                                                         {"1023", kPortOutOfRange},
                                                         {"65536", kPortOutOfRange}};
  for (const auto& [text, message] : refused) {
    type_overlay_port(text);
    gui->interp().call({kChangeButton, "invoke"});
    ASSERT_FALSE(dialogs->shown().empty());
    EXPECT_EQ(dialogs->shown().back().title, "Invalid Port");
    EXPECT_EQ(dialogs->shown().back().message, message) << '"' << text << '"';
  }
  EXPECT_EQ(dialogs->shown().size(), std::size(refused));

  // A valid port that cannot be saved: the overlay and its loop go on as they were.
  fs::remove(settings_file());
  fs::create_directory(settings_file());
  type_overlay_port("7496");
  gui->interp().call({kChangeButton, "invoke"});
  EXPECT_EQ(dialogs->shown().back().title, "Error");
  EXPECT_THAT(dialogs->shown().back().message, StartsWith("Could not save port settings: "));
  EXPECT_EQ(gui->port, old_port);
  const double moving = progress_value();
  pump_for(150ms);
  EXPECT_NE(progress_value(), moving);
  EXPECT_THAT(status_line(), AnyOf("Connecting to IB...", "Retrying connection...", "Attempting to reconnect..."));
  fs::remove(settings_file());

  // A broker on the new port: the attempts before the restart use it.
  sim::SimBroker other;
  const int new_port = other.start();
  type_overlay_port(" " + std::to_string(new_port) + " ");
  gui->interp().call({kChangeButton, "invoke"});
  EXPECT_EQ(testing::read_text_file(settings_file()), settings_text(new_port));
  EXPECT_EQ(gui->port, new_port);
  EXPECT_EQ(status_line(), "Port changed to " + std::to_string(new_port) + ". Restarting...");
  const double stopped = progress_value();
  pump_for(150ms);
  EXPECT_EQ(progress_value(), stopped);
  EXPECT_TRUE(pump_until([&] { return other.connections_accepted() > 0; }, 1400ms));
  EXPECT_TRUE(execs.empty());

  ASSERT_TRUE(pump_until([&] { return !execs.empty(); }));
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_TRUE(gui->is_closing());
  EXPECT_TRUE(other.wait_until([&] { return other.connection_count() == 0; }, 5s));
}

TEST_F(ConnectionTest, APartlyBuiltOverlayIsRemovedReportedAndTriedAgain) {
  open_window();  // no broker
  tk::Interp& ip = gui->interp();
  ip.call({"rename", "ttk::progressbar", "::tarnwick_test_progressbar"});
  ASSERT_TRUE(pump_until([&] { return console().find("❌ Could not show the reconnection overlay: ") != std::string::npos; }));
  EXPECT_FALSE(overlay_shown());
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_EQ(ip.call({"grab", "current"}).str(), "");
  EXPECT_EQ(gui->scheduled_tasks.size(), 3u);  // the connection check, the daily check and the retry: no loop

  ip.call({"rename", "::tarnwick_test_progressbar", "ttk::progressbar"});
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  EXPECT_TRUE(pump_until([&] { return status_line() == "Retrying connection..."; }));
  EXPECT_EQ(count_lines(kAlarmLine), 2);
}

TEST_F(ConnectionTest, AnOverlayWhoseClosingFailsIsRemovedAllTheSame) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  const int port = sim->port();
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  gui->interp().call({"rename", kProgress, "::tarnwick_test_progress"});

  sim->start(port);
  ASSERT_TRUE(pump_until([&] { return !overlay_shown(); }));
  EXPECT_THAT(console(), HasSubstr("❌ Error while stopping the progress bar after reconnection: "));
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_EQ(gui->interp().call({"grab", "current"}).str(), "");
  EXPECT_TRUE(saw_status("Reconnected to IB"));
}

// Drawing a status text runs Tk's due idle calls; a loss reported then must not put up an
// overlay (and make a connect call) in the middle of the operation that showed the text.
TEST_F(ConnectionTest, ALossReportedWhileTheOverlayClosesBringsTheNextOverlayOnlyAfterTheClosing) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  arm(0, kCallHedge);
  const int port = sim->port();
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));

  // The broker is lost again just as the overlay is being closed, before its status text is drawn.
  bool reported = false;
  gui->status_var->on_write([&] {
    if (reported || gui->status_var->get() != "Reconnected to IB") return;
    reported = true;
    gui->show_reconnection_dialog_safe();
  });
  sim->start(port);
  ASSERT_TRUE(pump_until([&] { return count_lines(kAlarmLine) == 2 && !overlay_shown(); }));
  const std::string text = console();
  // Every listed position's symbol is followed, so the count is the scenario's.
  const auto resubscribed = text.find(" symbols after reconnection...\n");
  const auto second_alarm = text.find(kAlarmLine, text.find(kAlarmLine) + 1);
  ASSERT_NE(resubscribed, std::string::npos) << text;
  EXPECT_LT(resubscribed, second_alarm) << text;
}

TEST_F(ConnectionTest, AStatusTextIsDrawnAtOnceWithoutPuttingUpARequestedOverlay) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  gui->show_reconnection_dialog_safe();
  gui->update_status("Drawn now");
  EXPECT_FALSE(overlay_shown());
  EXPECT_EQ(count_lines(kAlarmLine), 0);
  // It comes from the main loop; the session is up, so its first attempt closes it again.
  EXPECT_TRUE(pump_until([&] { return count_lines(kAlarmLine) == 1 && !overlay_shown(); }));
}

// Tk's destroy, and with `place_too` its place, refuse the overlay's frame until undone.
void refuse_removing_the_overlay(tk::Interp& ip, bool place_too) {
  ip.eval(R"(
    rename destroy ::tarnwick_test_destroy
    proc destroy {args} {
      if {".reconnection_overlay" in $args} { error "refused by the test" }
      ::tarnwick_test_destroy {*}$args
    })");
  if (place_too) {
    ip.eval(R"(
      rename place ::tarnwick_test_place
      proc place {args} {
        if {[lindex $args 0] eq "forget"} { error "refused by the test" }
        ::tarnwick_test_place {*}$args
      })");
  }
}

void allow_removing_the_overlay(tk::Interp& ip) {
  ip.eval(R"(
    if {[info commands ::tarnwick_test_place] ne ""} {
      rename place ""
      rename ::tarnwick_test_place place
    }
    rename destroy ""
    rename ::tarnwick_test_destroy destroy)");
}

bool overlay_covers(tk::Interp& ip) {
  return ip.call({"winfo", "exists", kOverlay}).to_bool() && ip.call({"winfo", "ismapped", kOverlay}).to_bool();
}

TEST_F(ConnectionTest, AnOverlayThatCannotBeDestroyedIsTakenOffTheWindowWhenTheBrokerIsBack) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  const int port = sim->port();
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  tk::Interp& ip = gui->interp();
  refuse_removing_the_overlay(ip, false);

  sim->start(port);
  ASSERT_TRUE(pump_until([&] { return saw_status("Reconnected to IB"); }));
  ip.update();
  EXPECT_FALSE(overlay_covers(ip));
  EXPECT_EQ(ip.call({"grab", "current"}).str(), "");
  EXPECT_FALSE(gui->reconnection_overlay);
  allow_removing_the_overlay(ip);

  // The next loss brings a whole overlay again.
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_covers(ip) && gui->reconnection_overlay; }));
  EXPECT_EQ(count_lines(kAlarmLine), 2);
}

TEST_F(ConnectionTest, AnOverlayThatCannotBeTakenOffKeepsItsLoopUntilItCanBe) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  const int port = sim->port();
  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  tk::Interp& ip = gui->interp();
  refuse_removing_the_overlay(ip, true);

  sim->start(port);
  const std::string failure = "❌ Error while removing the reconnection overlay after reconnection: ";
  ASSERT_TRUE(pump_until([&] { return console().find(failure) != std::string::npos; }));
  const std::size_t tasks = gui->scheduled_tasks.size();
  ASSERT_TRUE(pump_until([&] { return gui->scheduled_tasks.size() > tasks; }));  // the loop goes on
  EXPECT_TRUE(overlay_covers(ip));
  EXPECT_TRUE(gui->reconnection_overlay);
  EXPECT_FALSE(saw_status("Reconnected to IB"));

  allow_removing_the_overlay(ip);
  ASSERT_TRUE(pump_until([&] { return !overlay_shown(); }));
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_EQ(ip.call({"grab", "current"}).str(), "");
  EXPECT_TRUE(saw_status("Reconnected to IB"));
}

// The program's own delays: 5000 ms to the first connection check, 2000 ms from an attempt
// to its check, 3000 ms to the next attempt, 500 ms from a saved port to the restart.
TEST_F(ConnectionTest, TheProgramsOwnDelays) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  start_broker();
  sim->set_faults({.withhold_next_valid_id = true});  // the connect returns, the session never starts
  const auto opened = Clock::now();
  open_window(WindowDelays{});
  // The overlay comes with its alarm; its first attempt finds the client connected, so it
  // goes again at once.
  ASSERT_TRUE(pump_until([&] { return count_lines(kAlarmLine) == 1; }, 10s));
  EXPECT_GE(since(opened), 4900);
  EXPECT_LT(since(opened), 6900);
  // The first connection of the run is no reconnection.
  EXPECT_TRUE(saw_status("Connected to IB"));
  EXPECT_FALSE(saw_status("Reconnected to IB"));
  EXPECT_FALSE(overlay_shown());

  sim->stop();
  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  const auto shown = Clock::now();
  ASSERT_TRUE(pump_until([&] { return status_line() == "Retrying connection..."; }, 4s));
  EXPECT_GE(since(shown), 1900);
  EXPECT_LT(since(shown), 2900);
  const auto retrying = Clock::now();
  ASSERT_TRUE(pump_until([&] { return status_line() == "Connecting to IB..."; }, 5s));
  EXPECT_GE(since(retrying), 2900);
  EXPECT_LT(since(retrying), 3900);

  gui->port_var->set("7496");
  gui->save_port_button->call("invoke");
  const auto saved = Clock::now();
  ASSERT_TRUE(pump_until([&] { return !execs.empty(); }, 2s));
  EXPECT_GE(since(saved), 480);
  EXPECT_LT(since(saved), 1400);
  EXPECT_EQ(count_lines(kAlarmLine), 2);
}

}  // namespace
}  // namespace tarnwick::gui::test
