// The main window against the simulated broker: start-up and the status bar, the panel
// area's scrolling, the port editor with its restart, the logs folder and the shutdown
// with its close confirmation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../app/child_process.h"
#include "gui/port_rule.h"
#include "gui/reconnection_overlay.h"
#include "gui/settings_file.h"
#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The button must have been built, so call this only after open_window(): the optional is read
// without a check.
std::string state_of(const std::optional<tk::Widget>& button) { return button->cget("-state").str(); }

// A NUL that ends the text adds no empty last part: "a", NUL, "b", NUL gives two parts. An empty
// argument in the middle is kept as an empty part.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
  return parts;
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The descriptors a recorded new start had open ("<record>.fds": "fd target" lines).
std::string recorded_descriptors(const std::string& record) {
  // Keeps what stands before the first blank of each line, so "5 /dev/null" adds "5 " and the
  // result can go straight into words().
  std::string fds;
  std::istringstream in(testing::read_file(record + ".fds"));
  for (std::string line; std::getline(in, line);) fds += line.substr(0, line.find(' ')) + " ";
  return fds;
}

// ---------------------------------------------------------------- start-up and status bar

TEST_F(WindowTest, StartsConnectingThenShowsTheSessionWithAGreenDotAndNoOverlay) {
  start_broker();
  // Taken before the window is built. The first connection check is due 1500 ms after it is armed,
  // so the later wait until 1800 ms leaves about 300 ms for the building.
  const auto opened = std::chrono::steady_clock::now();
  open_window();

  // As built, before the broker's session has come in.
  EXPECT_EQ(gui->status_var->get(), "Connecting to IB...");
  // No events are pumped between open_window() and these checks, so they see the window as its
  // constructor left it, even if the broker has answered already.
  EXPECT_EQ(gui->connection_status_var->get(), "●");
  EXPECT_EQ(gui->connection_status_label->cget("-foreground").str(), "red");
  const std::string port = std::to_string(sim->port());
  EXPECT_EQ(gui->port, sim->port());
  EXPECT_EQ(gui->port_var->get(), port);
  EXPECT_EQ(gui->original_port_value, port);
  // An empty manager name means that the widget exists but is not packed, so it cannot be seen.
  EXPECT_EQ(gui->save_port_button->winfo("manager").str(), "");
  EXPECT_EQ(state_of(gui->start_all_btn), "disabled");
  EXPECT_EQ(state_of(gui->pause_all_btn), "disabled");
  EXPECT_EQ(state_of(gui->logs_btn), "normal");
  // The canvas holds a single item, a window item that carries the frame; the panels are children
  // of that frame and not items of their own.
  const auto items = gui->config_canvas->call("find", {"all"}).elements();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(gui->config_canvas->call("itemcget", {items[0], "-window"}).str(), gui->config_frame->path());
  EXPECT_EQ(gui->scheduled_tasks.size(), 2u);  // the first connection check and the daily update check
  EXPECT_EQ(count_lines("Scheduled daily update checks"), 1);

  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(saw_status("Connected to IB. Fetching positions..."));
  EXPECT_EQ(gui->connection_status_label->cget("-foreground").str(), "green");
  {
    // The engine's state is held only inside this block, so it is given up before the event loop
    // runs again.
    const auto engine_state = gui->ib_app->read_state();
    ASSERT_EQ(gui->positions().size(), 3u);
    EXPECT_EQ(gui->position_keys().at(0), "AAPL_C_150.00_20261218");
    EXPECT_EQ(gui->position_keys().at(2), "MSFT_P_400.00_20261120");
    // The lookup from key to index must agree with the order of the list: the AAPL put stands
    // between the two entries checked above.
    EXPECT_EQ(gui->position_key_to_index().at("AAPL_P_140.00_20261218"), 1);
    EXPECT_EQ(gui->positions(), engine_state.positions());
  }
  // Prices are asked for once per listed position, each of which has its panel.
  ASSERT_TRUE(pump_until([&] { return market_data_symbols().size() == 3; }));
  EXPECT_THAT(market_data_symbols(), ElementsAre("AAPL", "AAPL", "MSFT"));
  // Two lines for AAPL, because the call and the put each ask for prices although they share a
  // symbol.
  EXPECT_EQ(count_lines("Subscribed to live price updates for AAPL"), 2);
  EXPECT_EQ(count_lines("Subscribed to live price updates for MSFT"), 1);
  EXPECT_EQ(gui->config_frame->winfo("children").elements().size(), 3u);

  // The first connection check finds the session up.
  pump_until([&] { return std::chrono::steady_clock::now() - opened > 1800ms; });
  EXPECT_FALSE(overlay_shown());
  EXPECT_EQ(count_lines(kAlarmLine), 0);
}

TEST_F(WindowTest, ABrokerThatIsNotRunningShowsItsErrorThenOneAlarmAndOneOverlay) {
  const auto opened = std::chrono::steady_clock::now();
  open_window();
  // Read without pumping first: the error must be in the status bar by the time open_window()
  // returns.
  EXPECT_THAT(gui->status_var->get(), StartsWith("Error 502: Couldn't connect to TWS"));
  EXPECT_EQ(gui->connection_status_label->cget("-foreground").str(), "red");

  ASSERT_TRUE(pump_until([&] { return overlay_shown(); }));
  // Past the first connection check and a few reconnect attempts.
  pump_until([&] { return std::chrono::steady_clock::now() - opened > 2200ms; });
  EXPECT_TRUE(overlay_shown());
  // The failed connect, the retries and the first connection check at 1500 ms all find no session,
  // yet the alarm may sound only once for the same loss.
  EXPECT_EQ(count_lines(kAlarmLine), 1);
  EXPECT_EQ(count_lines("\a"), 1);
  // Either text is right, because the wait can end at any point between two reconnect attempts.
  EXPECT_THAT(widget_text(std::string(ReconnectionOverlay::kPath) + ".box.main.status"),
              ::testing::AnyOf("Connecting to IB...", "Retrying connection..."));
}

TEST_F(WindowTest, ThePanelAreaScrollsWithTheWheelAndSpansTheCanvasWidth) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  tk::Interp& ip = gui->interp();
  // At 4000 pixels the panel is taller than the canvas, so there is something to scroll.
  const tk::Widget panel = tk::Widget::create(ip, "ttk::frame", gui->config_frame->path() + ".panel",
                                              {"-height", 4000});
  panel.pack({"-fill", "x"});
  const tk::Widget inner = tk::Widget::create(ip, "ttk::label", panel.path() + ".line", {"-text", "x"});
  // Placed and not packed, because a packed child would shrink the panel to its own size and leave
  // nothing to scroll.
  inner.place({"-x", 0, "-y", 0});
  // Called once the label exists, since the wheel must also work over the widgets inside the
  // panel.
  gui->_bind_mousewheel_to_widget(panel);
  // Tk computes sizes when idle, so without this update the widths and the scroll region below
  // would not be settled.
  ip.update();

  EXPECT_EQ(gui->config_frame->winfo("width").to_int(), gui->config_canvas->winfo("width").to_int());
  const auto region = gui->config_canvas->cget("-scrollregion").elements();
  ASSERT_EQ(region.size(), 4u);
  // The region is left, top, right and bottom, so its last number must equal the height of the
  // frame.
  EXPECT_EQ(region[3].to_int(), gui->config_frame->winfo("height").to_int());

  // The first of the two fractions yview returns is the top edge: 0.0 means scrolled fully up.
  const auto top = [&] { return gui->config_canvas->call("yview").elements()[0].to_double(); };
  const auto wheel = [&](const tk::Widget& over, int delta) {
    ip.call({"event", "generate", over.path(), "<MouseWheel>", "-delta", delta});
    ip.update();
  };
  const auto button = [&](const tk::Widget& over, int number) {
    ip.call({"event", "generate", over.path(), "<Button-" + std::to_string(number) + ">"});
    ip.update();
  };
  wheel(inner, -240);  // over a panel's widget: two units down
  const double two_down = top();
  EXPECT_GT(two_down, 0.0);
  // One notch back from two units down must end strictly between the top and the earlier place.
  wheel(*gui->config_canvas, 120);
  EXPECT_LT(top(), two_down);
  EXPECT_GT(top(), 0.0);
  wheel(inner, 119);  // less than a notch: nothing
  // Read after the short turn, this should still be one unit down. If that turn had moved the view
  // up to the top, this would be 0 and the comparison after the Button-5 press would fail.
  const double one_down = top();
  button(inner, 4);
  EXPECT_DOUBLE_EQ(top(), 0.0);
  button(*gui->config_canvas, 5);
  EXPECT_NEAR(top(), one_down, 0.001);

  // The frame must follow the canvas when the window is resized, and not only when it is first
  // laid out.
  gui->root().geometry("900x600");
  ip.update();
  EXPECT_EQ(gui->config_frame->winfo("width").to_int(), gui->config_canvas->winfo("width").to_int());
}

TEST_F(WindowTest, TheLogsButtonOpensTheLogsFolderOrReportsWhyNot) {
  testing::TempDir bin;
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The search path holds nothing but this directory, so no real file manager can open. The script
  // still runs, because its shell is named by full path and printf is built into the shell.
  testing::ScopedEnv path("PATH", bin.path().string());
  open_window();
  const std::string logs = (app_dir() / "logs").string();

  gui->logs_btn->call("invoke");
  EXPECT_EQ(count_lines("Opened logs folder: " + logs), 1);
  // Exactly one argument was passed. The file is read right after the click, so the opener must
  // have finished before the button's command returns.
  EXPECT_EQ(testing::read_file(bin / "args"), logs + "\n");
  EXPECT_TRUE(dialogs->shown().empty());

  fs::remove(bin / "xdg-open");
  gui->logs_btn->call("invoke");
  const std::string text = console();
  const auto at = text.find("Error opening logs folder: ");
  ASSERT_NE(at, std::string::npos) << text;
  // 27 is the length of "Error opening logs folder: ". The rest of that line must be the very text
  // the message box shows.
  const std::string error = text.substr(at + 27, text.find('\n', at) - at - 27);
  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].title, "Error");
  EXPECT_EQ(dialogs->shown()[0].message, "Could not open logs folder.\n\nError: " + error);
  // No opener at all: the box says where the logs are.
  EXPECT_THAT(error, ::testing::EndsWith(". The logs are in " + logs));

  // An opener that is there but finds no file manager fails the same way.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  // The file was removed above and is new, so it needs its execute permission again.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  gui->logs_btn->call("invoke");
  ASSERT_EQ(dialogs->shown().size(), 2u);
  EXPECT_THAT(dialogs->shown()[1].message, ::testing::EndsWith(". The logs are in " + logs));
}

// ---------------------------------------------------------------- port editor and restart

TEST_F(WindowTest, ThePortEditorShowsSaveOnlyWhileTheTextDiffersAndRefusesBadPorts) {
  open_window();
  const std::string in_use = std::to_string(gui->port);
  // The text is compared without the blanks around it but not as a number: with port 4001 in use,
  // " 4001 " counts as unchanged while "04001" and the empty text bring the button up.
  const std::pair<std::string, bool> shown_for[] = {
      {"7496", true}, {in_use, false}, {"0" + in_use, true}, {" " + in_use + " ", false}, {"", true}};
  for (const auto& [text, shown] : shown_for) {
    gui->port_var->set(text);
    EXPECT_EQ(gui->save_port_button->winfo("manager").str(), shown ? "pack" : "") << '"' << text << '"';
  }
  gui->port_var->set("1");
  // Tk lists packed widgets in packing order, so the last one being the button means that it
  // reappears at the end of the row.
  EXPECT_EQ(gui->interp().call({"pack", "slaves", gui->port_frame->path()}).elements().back().str(),
            gui->save_port_button->path());

  const std::string before = testing::read_file(settings_file());
  // 1023 and 65536 test the limits from just outside. The number of forty digits fits no integer
  // type and must still be reported as out of range, not as something that is no number.
  const std::pair<const char*, const char*> refused[] = {
      {"abc", kPortNotANumber}, {"74.96", kPortNotANumber}, {"", kPortNotANumber},
      {"1023", kPortOutOfRange}, {"65536", kPortOutOfRange}, {"-1", kPortOutOfRange},
      {"1234567890123456789012345678901234567890", kPortOutOfRange}};
  for (const auto& [text, message] : refused) {
    gui->port_var->set(text);
    gui->save_port_button->call("invoke");
    ASSERT_FALSE(dialogs->shown().empty());
    EXPECT_EQ(dialogs->shown().back().title, "Invalid Port");
    EXPECT_EQ(dialogs->shown().back().message, message) << '"' << text << '"';
  }
  // One box for each refused text, and none from merely typing the texts before.
  EXPECT_EQ(dialogs->shown().size(), std::size(refused));
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_FALSE(saw_status("Port changed to 7496. Restarting..."));
  // Twice the restart delay of 100 ms, so a restart scheduled by mistake would have been recorded
  // by now.
  pump_for(200ms);
  EXPECT_TRUE(execs.empty());
}

TEST_F(WindowTest, SavingAPortWritesTheFileDisconnectsAndRestartsWithoutAsking) {
  start_broker();
  // An order the program did not place; it must outlive the restart just like the program's own.
  sim->add_user_order({.contract = sim::stock("MSFT"),
                       .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 460.0}});
  open_window();
  ASSERT_TRUE(wait_ready());
  arm(0, kCallHedge);
  const int old_port = gui->port;

  // Blanks and a plus sign are accepted, and the file below must hold the plain number.
  gui->port_var->set(" +7496 ");
  gui->save_port_button->call("invoke");
  EXPECT_EQ(testing::read_file(settings_file()), "{\n  \"port\": 7496\n}");
  EXPECT_EQ(count_lines("Saved port 7496 to settings"), 1);
  EXPECT_EQ(gui->status_var->get(), "Port changed to 7496. Restarting...");
  EXPECT_EQ(gui->port, old_port);  // the new start reads the new port
  EXPECT_TRUE(gui->interp().window_exists());  // usable until the restart

  // The restart runs from a timer after the click has returned, so the event loop has to turn
  // until the fixture records the exec.
  ASSERT_TRUE(pump_until([&] { return !execs.empty(); }));
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].executable, platform::own_executable());
  EXPECT_EQ(execs[0].argv, platform::remembered_arguments());
  EXPECT_EQ(count_lines("Restarting application..."), 1);
  EXPECT_TRUE(gui->is_closing());
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_FALSE(gui->ib_app->isConnected());
  EXPECT_FALSE(overlay_shown());
  EXPECT_EQ(count_lines(kAlarmLine), 0);  // its own disconnect brings no overlay
  // No close confirmation, and every order stays at the broker.
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_EQ(close_dialog_title, "");
  for (const auto& order : sim->orders()) EXPECT_TRUE(order.working()) << order.order_id;
  // The user's order and the hedge's entry order. The count also keeps the loop above from passing
  // on an empty list.
  EXPECT_EQ(sim->orders().size(), 2u);
}

TEST_F(WindowTest, ARestartThatCannotStartTheNewProgramEndsTheRunWithStatusOne) {
  open_window();
  gui->port_var->set("7496");
  gui->save_port_button->call("invoke");
  gui->run();  // the restart destroys the window; the exec fails and the main loop ends
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_FALSE(gui->interp().window_exists());
  const std::string text = console();
  const auto restarting = text.find("Restarting application...\n");
  ASSERT_NE(restarting, std::string::npos) << text;
  // The search starts at the restart line, so the failure must have been written after it.
  EXPECT_NE(text.find("exec recorded by the test\n", restarting), std::string::npos) << text;
  EXPECT_EQ(gui->exit_status(), 1);
}

TEST_F(WindowTest, APortThatCannotBeSavedIsReportedAndNothingRestarts) {
  open_window();
  fs::remove(settings_file());
  // A directory in the place of the settings file makes the write fail whatever rights the user
  // running the test has.
  fs::create_directory(settings_file());
  gui->port_var->set("7496");
  gui->save_port_button->call("invoke");

  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].title, "Error");
  EXPECT_THAT(dialogs->shown()[0].message, StartsWith("Could not save port settings: "));
  // 30 is the length of "Could not save port settings: "; what follows must match the reason on
  // the console.
  const std::string failure = dialogs->shown()[0].message.substr(30);
  EXPECT_EQ(count_lines("Error saving settings: " + failure), 1);
  EXPECT_FALSE(saw_status("Port changed to 7496. Restarting..."));
  pump_for(300ms);
  EXPECT_TRUE(execs.empty());
  // The typed port still differs from the one in use, so the button stays for another try.
  EXPECT_EQ(gui->save_port_button->winfo("manager").str(), "pack");
}

// Runs in a child process started by RestartReplacesTheProcessWithANewStartOfItself: the
// window saves a port and restarts for real; the new start records itself and exits.
TEST_F(WindowTest, DISABLED_RestartChild) {
  const char* record = std::getenv("TARNWICK_RESTART_RECORD");
  if (!record) GTEST_SKIP() << "only run by the restart test";
  {
    // The block closes the file before the restart. An exec runs no destructors, so text still in
    // the stream's buffer would be lost.
    std::ofstream before(std::string(record) + ".before");
    for (const int fd : testing::open_descriptors()) before << fd << ' ';
  }
  ::setenv("TARNWICK_TEST_RECORD", record, 1);  // the new start only records
  // Without this the fixture would only record the exec and the process would go on.
  real_exec = true;
  open_window();
  gui->port_var->set("7496");
  gui->save_port_button->call("invoke");
  // Not expected to return: the exec replaces the process while the loop is being pumped. Coming
  // back means that it failed, and the test then ends with a status the parent notices.
  pump_for(5s);
  FAIL() << "the restart came back:\n" << console();
}

TEST(Restart, ReplacesTheProcessWithANewStartOfItself) {
  testing::TempDir scratch;
  const std::string record = (scratch / "record").string();
  // The link is resolved to the real path, which serves both as the program to start and as the
  // first argument expected in the record.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args{self, "--gtest_filter=WindowTest.DISABLED_RestartChild",
                                      "--gtest_also_run_disabled_tests"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TARNWICK_RESTART_RECORD", record.c_str(), 1);
    ::setenv("TMPDIR", scratch.path().c_str(), 1);  // the child's HOME goes with the scratch
    // execv wants pointers to writable characters and a null pointer at the end. The strings stay
    // in `args`, which lives until the exec. Should that fail, _exit ends the child without
    // running the exit handlers and flushing the buffers copied from the parent.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child ended by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A skipped child test would also exit with 0, so the record is what proves that the new start
  // took place.
  ASSERT_TRUE(fs::exists(record));

  // The same executable with the same command line, and nothing of the old run's
  // descriptors (display, broker socket, session) beyond what the old run began with.
  EXPECT_EQ(split_nul(testing::read_file(record)), args);
  const std::set<std::string> before = words(testing::read_file(record + ".before"));
  // Fewer descriptors than before are fine, new ones are not: after "0 1 2 3", a start with "0 1
  // 2" passes and one with "0 1 2 5" fails.
  for (const std::string& fd : words(recorded_descriptors(record))) EXPECT_TRUE(before.contains(fd)) << fd;
}

// ---------------------------------------------------------------- shutdown

TEST_F(WindowTest, ClosingWithoutLiveStrategiesDisconnectsWithoutAsking) {
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(gui->count_active_strategies(), 0);
  request_close();
  EXPECT_EQ(close_dialog_title, "");
  EXPECT_TRUE(gui->is_closing());
  EXPECT_TRUE(gui->scheduled_tasks.empty());
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_FALSE(gui->ib_app->isConnected());
  // The broker notices the disconnect on its own side a little later, so this waits and does not
  // look just once.
  EXPECT_TRUE(sim->wait_until([&] { return sim->connection_count() == 0; }, 5s));
  EXPECT_THAT(console(), HasSubstr("Application closing - cleaning up...\n"));
  EXPECT_THAT(console(), HasSubstr("Application cleanup complete.\n"));
  EXPECT_EQ(count_lines(kAlarmLine), 0);
  EXPECT_EQ(gui->exit_status(), 0);
}

// A broker client whose first callback holds its message loop until released, then makes
// the calls a late message thread makes into the engine.
class HeldLoop : public broker::EWrapper {
 public:
  // Runs on the message loop's thread. Waiting gives the mutex up, which lets release_into() set
  // the engine. The calls into the engine are then made with the mutex held, so the releasing
  // thread cannot go on before they are finished.
  void nextValidId(broker::OrderId) override {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return engine_ != nullptr; });
    engine_->error(-1, 2104, "Market data farm connection is OK:usfarm");
    engine_->connectionClosed();
    engine_->nextValidId(500);
    done_ = true;
    changed_.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    // The flag is checked before waiting, so a callback that arrived earlier is not missed; false
    // means that none came within five seconds.
    return changed_.wait_for(lock, 5s, [&] { return held_; });
  }
  bool release_into(engine::IBApp& engine) {
    std::unique_lock lock(mutex_);
    // Setting the pointer is the release itself: the held callback waits for it to be non-null.
    engine_ = &engine;
    changed_.notify_all();
    return changed_.wait_for(lock, 5s, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool done_ = false;
  engine::IBApp* engine_ = nullptr;
};

TEST_F(WindowTest, ABrokerThreadThatOutlivesTheWindowReachesNothingOfIt) {
  start_broker();
  WindowDelays delays = kQuickDelays;
  // The window waits this long for its message loops when it is destroyed; a short limit keeps the
  // test quick.
  delays.message_loop_give_up_ms = 200;
  open_window(delays);
  ASSERT_TRUE(wait_ready());
  HeldLoop held;
  broker::EClient client(held);
  client.connect("127.0.0.1", sim->port(), 7);
  gui->message_loops().start(client);  // one of the window's loops, held in a callback
  ASSERT_TRUE(held.wait_held());
  // Both are taken while the window exists, because they are needed after it is gone: the loops to
  // wait for the held thread, the engine to be called by it.
  MessageLoopThreads loops = gui->message_loops();
  engine::IBApp* const engine = gui->ib_app.get();

  gui.reset();  // gives up on the held loop after 200 ms; the engine stays in place
  EXPECT_THAT(console_out.str(), HasSubstr("⚠️  A broker message loop did not end - leaving the engine in place\n"));
  ASSERT_TRUE(held.release_into(*engine));  // status texts, an overlay request, a new session
  // Ends the held client's loop, so that the wait below can succeed and no thread outlives the
  // test.
  client.disconnect();
  EXPECT_TRUE(loops.wait_all(5s));
}

class CloseWithLiveOrdersTest : public WindowTest {
 protected:
  // The user's order is at the broker before the window connects, and the hedge is armed only once
  // the session is ready, so each test starts with one order of either kind.
  void SetUp() override {
    start_broker();
    user_order = sim->add_user_order(
        {.contract = sim::stock("MSFT"),
         .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 460.0}});
    open_window();
    ASSERT_TRUE(wait_ready());
    arm(0, kCallHedge);
    const auto engine_state = gui->ib_app->read_state();
    // Only one position is armed, so the first state is the hedge's, and arm() has already waited
    // for its entry order, so the id is there to read.
    program_order = static_cast<int>(*engine_state.position_states().begin()->second.entry_order_id());
  }

  // Requests the close from the main loop and answers the dialog.
  void close_answering(const char* answer, std::function<void()> before = {}) {
    // The answer is prepared before the request, because request_close() does not return until the
    // dialog has been dealt with. The request comes from a timer, so it runs inside the event loop
    // as a real click would.
    answer_close_dialog(answer, std::move(before));
    bool returned = false;
    gui->interp().after(0, [&] {
      request_close();
      returned = true;
    });
    ASSERT_TRUE(pump_until([&] { return returned; }));
  }

  bool order_status_becomes(int id, const char* status) {
    // The status changes at the broker only after the cancellation has travelled there, hence the
    // wait of up to five seconds.
    return sim->wait_until([&] { return sim->order(id)->status == status; }, 5s);
  }

  int user_order = 0;
  int program_order = 0;
};

TEST_F(CloseWithLiveOrdersTest, CancelOrdersCancelsOnlyTheProgramsOrdersThenCloses) {
  EXPECT_EQ(gui->count_active_strategies(), 1);
  // Half of the dialog's 450 by 220 is taken from the middle of the screen: at 1920 by 1080 that
  // gives 735 and 430, so the geometry reads "450x220+735+430".
  const long long x = gui->root().winfo("screenwidth").to_int() / 2 - 225;
  const long long y = gui->root().winfo("screenheight").to_int() / 2 - 110;
  close_answering(kCancelAndClose);
  EXPECT_EQ(close_dialog_title, "Confirm Close");
  EXPECT_EQ(close_dialog_geometry, "450x220+" + std::to_string(x) + "+" + std::to_string(y));
  EXPECT_TRUE(saw_status("Cancelling all orders..."));
  EXPECT_TRUE(order_status_becomes(program_order, sim::status::kCancelled));
  // The cancelling must pick out the program's orders, not clear the whole account.
  EXPECT_TRUE(sim->order(user_order)->working());
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_FALSE(gui->ib_app->isConnected());
  EXPECT_EQ(count_lines(kAlarmLine), 0);
}

TEST_F(CloseWithLiveOrdersTest, KeepOrdersLeavesEveryOrderAtTheBrokerThenCloses) {
  close_answering(kKeepAndClose);
  EXPECT_EQ(close_dialog_title, "Confirm Close");
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_TRUE(sim->wait_until([&] { return sim->connection_count() == 0; }, 5s));
  EXPECT_TRUE(sim->order(program_order)->working());
  EXPECT_TRUE(sim->order(user_order)->working());
  // This text belongs to the other answer; seeing it here would mean that the cancelling had
  // begun.
  EXPECT_FALSE(saw_status("Cancelling all orders..."));
}

TEST_F(CloseWithLiveOrdersTest, ClosingTheDialogKeepsTheProgramRunningWithoutItsCancelledTimers) {
  close_answering(kDontClose);
  EXPECT_EQ(close_dialog_title, "Confirm Close");
  EXPECT_TRUE(gui->interp().window_exists());
  EXPECT_FALSE(gui->is_closing());
  EXPECT_TRUE(gui->scheduled_tasks.empty());  // the daily update check is not armed again
  EXPECT_TRUE(gui->ib_app->connected());
  EXPECT_FALSE(overlay_shown());
  EXPECT_TRUE(sim->order(program_order)->working());
  // Timers can be scheduled again once the close is called off; only the ones cancelled earlier
  // stay gone.
  EXPECT_TRUE(gui->safe_schedule(10, [] {}));
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("Application cleanup complete.")));

  // A later close request runs the whole sequence again.
  close_answering(kKeepAndClose);
  EXPECT_FALSE(gui->interp().window_exists());
}

// The dialog's placement and the "Cancelling all orders..." text both flush Tk's idle work;
// a loss reported meanwhile starts no reconnect attempt inside the shutdown.
TEST_F(CloseWithLiveOrdersTest, ALossReportedDuringTheCloseStartsNoReconnectAttemptInsideIt) {
  // Each reconnect attempt that reached the broker would raise this count, so comparing it at the
  // end shows whether one was made.
  const int accepted = sim->connections_accepted();
  gui->show_reconnection_dialog_safe();  // pending when the close request comes
  close_answering(kCancelAndClose, [&] { gui->show_reconnection_dialog_safe(); });
  EXPECT_TRUE(saw_status("Cancelling all orders..."));
  EXPECT_TRUE(order_status_becomes(program_order, sim::status::kCancelled));
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_EQ(count_lines(kAlarmLine), 0);
  EXPECT_EQ(sim->connections_accepted(), accepted);
}

TEST_F(CloseWithLiveOrdersTest, ASecondCloseRequestWhileTheDialogIsOpenOnlyBringsItForward) {
  bool still_open = false;
  std::string focus_after;
  // The first answer keeps the window and the second closes it, so the second round also checks
  // that the dialog can be opened again in the same window.
  for (const char* answer : {kDontClose, kKeepAndClose}) {
    close_answering(answer, [&] {
      request_close();  // the window manager's close button, pressed again
      gui->interp().update();
      still_open = gui->interp().call({"winfo", "exists", ".confirm_close"}).to_bool();
      // Tk returns the path of the focused widget, and widgets inside the dialog have paths that
      // begin with its own.
      focus_after = gui->interp().call({"focus"}).str();
    });
    EXPECT_TRUE(still_open) << answer;
    EXPECT_THAT(focus_after, StartsWith(".confirm_close")) << answer;
  }
  // Four requests are made but only two lines appear: a request made while the dialog is open must
  // not start the shutdown again.
  EXPECT_EQ(count_lines("Application closing - cleaning up..."), 2);  // once per answered dialog
  EXPECT_THAT(console(), ::testing::Not(HasSubstr("Error during shutdown")));
  // Only the second answer closes the program, so the cleanup ends once.
  EXPECT_EQ(count_lines("Application cleanup complete."), 1);
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_TRUE(sim->order(program_order)->working());  // the user's answer, not a forced close
}

TEST_F(CloseWithLiveOrdersTest, ADialogCalledOffAfterTheBrokerLeftBringsTheOverlayBack) {
  close_answering(kDontClose, [&] {
    sim->stop();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits by sleeping and not by pumping, so this loop handles no window events while the engine
    // learns of the loss; after five seconds it gives up.
    while (gui->ib_app->connected() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(gui->is_closing());
  // The loss came while the close was under way. Once that is called off the overlay must still
  // appear, or the user would be left with a dead session and no sign of it.
  EXPECT_TRUE(pump_until([&] { return overlay_shown(); }));
  EXPECT_EQ(count_lines(kAlarmLine), 1);
}

TEST_F(CloseWithLiveOrdersTest, AFailingCloseStillDisconnectsAndDestroysTheWindow) {
  // Tk refuses a second widget with the same path, so taking the dialog's name in advance makes
  // its creation fail.
  tk::Window::create(gui->interp(), ".confirm_close");  // the dialog cannot be made
  request_close();
  const std::string text = console();
  EXPECT_THAT(text, HasSubstr("❌ Error during shutdown: "));
  EXPECT_THAT(text, HasSubstr(" - closing anyway\n"));
  EXPECT_THAT(text, HasSubstr("Application cleanup complete.\n"));
  // An error must not leave the program half closed: the window goes, the engine disconnects and
  // the broker sees the connection end, just as after a normal close.
  EXPECT_TRUE(gui->is_closing());
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_FALSE(gui->ib_app->isConnected());
  EXPECT_TRUE(sim->wait_until([&] { return sim->connection_count() == 0; }, 5s));
}

}  // namespace
}  // namespace tarnwick::gui::test
