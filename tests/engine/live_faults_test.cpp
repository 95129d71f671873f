// The hedge across faults, against the simulated paper broker over loopback: the connection
// dropped after every frame of a fill's step (with the broker's listener staying up, and with
// the broker restarting), idle drops after full cycles, and a fill made while no program runs.
// After each: exactly one working hedge order of the right side and size, the strategy file
// naming it, never a second order for one step, and the console saying what was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "engine_fixture.h"
#include "live_session.h"
#include "strategy_file_forms.h"
#include "store/state_file.h"
#include "store/strategy_persistence.h"

namespace tarnwick::engine::test {
namespace {

using sim::DropPlan;
using sim::SimBroker;

const StrategyConfig kConfig = make_strategy_config("1.13", "150", "150.5", "145.5", "145.25");
constexpr double kStart = 149, kCross = 150.2, kBack = 145.4;  // entry triggers at 150, stop at 145.5
const std::string kKey = "AAPL_C_150.00_20250117";

class LiveFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { open_market(); }

  void open_market() {
    session.reset();
    // A new account: the last one's strategies are not its own.
    std::filesystem::remove(dir.file("strategy_state.json"));
    sim = std::make_unique<SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
    name_hedges_by_reference(*sim);  // also for the program processes of the kill tests
    sim->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
    sim->set_price("AAPL", kStart);
    sim->start();
  }
  void start_program() {
    session = std::make_unique<LiveSession>(*sim, dir.file("strategy_state.json"), nullptr, LiveSession::MakeApp{},
                                            std::chrono::milliseconds(1500));
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->wait_ready(1));
  }
  void arm() {
    ASSERT_EQ(session->on_gui([&] { return session->app->initialize_position_trading(0, kConfig); }),
              PlacementOutcome::kPlaced);
    ASSERT_TRUE(hedge_in_place("BUY"));
  }
  // The engine lost its connection: it connects again as the reconnect loop would, once the
  // broker listens again.
  void reconnect() {
    ASSERT_TRUE(session->reconnect_after_drop());
  }

  // The broker's orders placed by the program.
  std::vector<sim::OrderRecord> hedge_orders() const {
    std::vector<sim::OrderRecord> out;
    for (const auto& o : sim->orders())
      if (o.spec.order_ref.rfind("tarnwick:", 0) == 0) out.push_back(o);
    return out;
  }
  // Exactly one working hedge order, `action`, for 113 shares, the one the engine holds and the
  // strategy file names; never a second order for one step of the cycle.
  bool hedge_in_place(const std::string& action) {
    const bool ok = eventually(
        [&] {
          const auto orders = hedge_orders();
          const sim::OrderRecord* working = nullptr;
          int n = 0;
          for (const auto& o : orders)
            if (o.working()) {
              working = &o;
              ++n;
            }
          if (n != 1 || working->spec.action != action || working->spec.total_quantity != 113) return false;
          return session->with_state([&](const IBApp::StateView& engine_state) {
            const PositionState* state = engine_state.position_states().find(kKey);
            if (!state || state->paused) return false;
            const bool entry = action == "BUY";
            if ((entry ? state->entry_order_id() : state->exit_order_id()) != working->order_id) return false;
            const auto saved = engine_state.persistence().get_strategy("AAPL", "C", 150, "20250117");
            if (!saved) return false;
            const auto& record = entry ? saved->entry : saved->exit;
            return record && record->perm_id == working->perm_id;
          });
        },
        std::chrono::seconds(8));
    if (!ok) ADD_FAILURE() << "no single working " << action << " order\n" << describe();
    EXPECT_TRUE(no_step_twice()) << describe();
    return ok;
  }
  // Every stop-loss answers one filled entry, every entry after the first one filled stop-loss.
  bool no_step_twice() const {
    int entries = 0, exits = 0, entries_filled = 0, exits_filled = 0;
    for (const auto& o : hedge_orders()) {
      const bool counts = o.working() || o.status == "Filled";
      if (o.spec.action == "BUY") {
        entries += counts;
        entries_filled += o.status == "Filled";
      } else {
        exits += counts;
        exits_filled += o.status == "Filled";
      }
    }
    return exits <= entries_filled && entries <= exits_filled + 1;
  }
  std::string describe() const {
    std::string out;
    for (const auto& o : sim->orders())
      out += std::to_string(o.order_id) + " " + o.spec.action + " " + o.status + " " + o.spec.order_ref + "\n";
    return out + (session ? session->console_text() : "");
  }
  int count_in_console(const std::string& text) {
    const std::string all = session->console_text();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  std::unique_ptr<SimBroker> sim;
  std::unique_ptr<LiveSession> session;
};

struct DropCase {
  int frames;  // frames the broker still sends after the fill (0: none of the fill's own)
  bool restart;
  // The broker writes a step's frames at once: a fill's reports come in one read, and the
  // order it calls for goes out before they are delivered (here into a closing connection).
  bool coalesced;
  std::string name() const {
    return "frames " + std::to_string(frames) + (restart ? ", broker restarting" : "") +
           (coalesced ? ", coalesced" : "");
  }
};

std::vector<DropCase> drop_cases() {
  std::vector<DropCase> cases;
  for (bool coalesced : {false, true})
    for (bool restart : {false, true})
      for (int frames = 0; frames <= 6; ++frames) cases.push_back({frames, restart, coalesced});
  return cases;
}

TEST_F(LiveFaultsTest, DropAfterEveryFrameOfTheEntryFillEndsWithTheStopLossInPlace) {
  for (const DropCase& c : drop_cases()) {
    SCOPED_TRACE(c.name());
    open_market();
    if (c.coalesced) sim->set_faults({.coalesce = true});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->plan_drop({.from = DropPlan::From::kFill, .order_ref_contains = ":entry:", .frames = c.frames,
                    .listener_down = std::chrono::milliseconds(c.restart ? 150 : 0)});
    sim->set_price("AAPL", kCross);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    EXPECT_TRUE(hedge_in_place("SELL"));
    EXPECT_EQ(sim->position("AAPL")->quantity, 113);
    EXPECT_EQ(count_in_console("🔎 AFTER CONNECTING"), 2);  // what the reconnection found is told
  }
}

TEST_F(LiveFaultsTest, DropAfterEveryFrameOfTheStopLossFillEndsWithTheNextEntryInPlace) {
  for (const DropCase& c : drop_cases()) {
    SCOPED_TRACE(c.name());
    open_market();
    if (c.coalesced) sim->set_faults({.coalesce = true});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(arm());
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(hedge_in_place("SELL"));
    sim->plan_drop({.from = DropPlan::From::kFill, .order_ref_contains = ":exit:", .frames = c.frames,
                    .listener_down = std::chrono::milliseconds(c.restart ? 150 : 0)});
    sim->set_price("AAPL", kBack);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    EXPECT_TRUE(hedge_in_place("BUY"));
    EXPECT_FALSE(sim->position("AAPL"));  // flat again
    EXPECT_EQ(count_in_console("🔎 AFTER CONNECTING"), 2);
  }
}

TEST_F(LiveFaultsTest, StopLossLostOnTheWayIsPlacedAgainOnce) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  // The stop-loss leaves the program, but the broker never acts on it, and the connection drops.
  sim->plan_drop({.from = DropPlan::From::kFill, .order_ref_contains = ":entry:", .count = DropPlan::Count::kReceived,
                  .frames = 1, .request_name = "placeOrder", .discard_last = true});
  sim->set_price("AAPL", kCross);
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_TRUE(hedge_in_place("SELL"));
  EXPECT_TRUE(eventually([&] { return count_in_console("🔁 ORDER NOT AT IB AFTER RECONNECTING: ") == 1; }))
      << describe();
}

TEST_F(LiveFaultsTest, IdleDropsAfterOneAndTwoFullCyclesKeepTheNextEntryProtected) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("after cycle " + std::to_string(cycle));
    sim->set_price("AAPL", kCross);
    ASSERT_TRUE(hedge_in_place("SELL"));
    sim->set_price("AAPL", kBack);
    ASSERT_TRUE(hedge_in_place("BUY"));
    sim->set_price("AAPL", kStart);
    sim->drop_connections();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_TRUE(eventually([&] { return count_in_console("🔎 AFTER CONNECTING") == cycle + 1; }));
    EXPECT_TRUE(hedge_in_place("BUY"));
  }
  sim->set_price("AAPL", kCross);  // the next entry fill gets its stop-loss
  EXPECT_TRUE(hedge_in_place("SELL"));
}

TEST_F(LiveFaultsTest, FillMadeWhileNoProgramRunsIsContinuedAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(arm());
  session.reset();  // the program ends; its entry keeps working at the broker
  sim->set_price("AAPL", kCross);
  ASSERT_EQ(sim->position("AAPL")->quantity, 113);
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(hedge_in_place("SELL"));
  EXPECT_THAT(session->console_text(),
              ::testing::HasSubstr("(entry) filled while the program was not running - PermId"));
  EXPECT_THAT(session->console_text(), ::testing::HasSubstr("🔁 FILL FOUND AFTER RECONNECTING: " + kKey + " entry order"));
  EXPECT_THAT(session->console_text(), ::testing::Not(::testing::HasSubstr("no longer exists - cleaning up")));
}

#if defined(_WIN32)
// A program process (tests/engine/hedge_runner.cpp), ended with TerminateProcess at will.
class ProgramProcess {
 public:
  ~ProgramProcess() { kill(); }
  void start(int port, const std::string& strategy_file, const std::string& log, bool arm) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE out = ::CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("could not open the program's log");
    std::string command = std::string("\"") + TARNWICK_HEDGE_RUNNER + "\" " + std::to_string(port) + " \"" +
                          strategy_file + "\"" + (arm ? " --arm" : "");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    const BOOL ok = ::CreateProcessA(TARNWICK_HEDGE_RUNNER, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(out);
    if (!ok) throw std::runtime_error("could not start the program process (error " + std::to_string(error) + ")");
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  void kill() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  HANDLE process_ = nullptr;
};
#else
// A program process (tests/engine/hedge_runner.cpp), killed with SIGKILL at will.
class ProgramProcess {
 public:
  ~ProgramProcess() { kill(); }
  void start(int port, const std::string& strategy_file, const std::string& log, bool arm) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string port_text = std::to_string(port);
    std::vector<char*> args{const_cast<char*>(TARNWICK_HEDGE_RUNNER), const_cast<char*>(port_text.c_str()),
                            const_cast<char*>(strategy_file.c_str())};
    if (arm) args.push_back(const_cast<char*>("--arm"));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TARNWICK_HEDGE_RUNNER, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start the program process");
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};
#endif

class KilledProgramTest : public LiveFaultsTest {
 protected:
  void TearDown() override {
    program.kill();
    expect_no_stock_beyond_the_users(*sim);
    expect_every_order_taken_up(log_text(), "the program's log");
  }
  // The broker holds exactly one working hedge order, of the side the stock position calls
  // for, and the strategy file names it; never a second order for one step.
  bool program_hedge_in_place() {
    std::string last;
    const bool ok = eventually(
        [&] {
          const sim::OrderRecord* working = nullptr;
          int n = 0;
          const auto orders = hedge_orders();
          for (const auto& o : orders)
            if (o.working()) {
              working = &o;
              ++n;
            }
          const auto stock = sim->position("AAPL");
          const std::string action = stock && stock->quantity == 113 ? "SELL" : "BUY";
          last = "working " + std::to_string(n) + ", wanted " + action;
          if (n != 1 || working->spec.action != action || working->spec.total_quantity != 113) return false;
          const auto saved = saved_strategy();
          if (!saved) return false;
          const auto& record = action == "BUY" ? saved->entry : saved->exit;
          return record && record->perm_id == working->perm_id;
        },
        std::chrono::seconds(10));
    if (!ok) ADD_FAILURE() << last << "\n" << describe() << log_text();
    EXPECT_TRUE(no_step_twice()) << describe() << log_text();
    return ok;
  }
  // The strategy as the file names it now. On Windows an open can be refused for the moment the
  // program renames its new file over this one; that reading counts as not yet, and is repeated.
  std::optional<store::SavedStrategy> saved_strategy() {
    std::ostringstream quiet;
#if defined(_WIN32)
    try {
      return store::StrategyPersistence(dir.file("strategy_state.json"), quiet)
          .get_strategy("AAPL", "C", 150, "20250117");
    } catch (const store::FileError& e) {
      if (e.error_number() != EACCES) throw;
      return std::nullopt;
    }
#else
    return store::StrategyPersistence(dir.file("strategy_state.json"), quiet).get_strategy("AAPL", "C", 150,
                                                                                          "20250117");
#endif
  }
  std::string log_text() const {
    std::ifstream in(dir.file("program.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Kills the program. Once a killed process is gone the system has closed its connection,
  // and the broker sees it drop. Wine leaves the connection of a process killed in the middle
  // of its socket work open (the broker keeps it, and refuses the restarted program's client
  // id as in use), so under Wine the broker drops what the system should have closed.
  void kill_program() {
    program.kill();
#if defined(_WIN32)
    if (!eventually([&] { return sim->connection_count() == 0; }, std::chrono::seconds(1))) sim->drop_connections();
#endif
  }
  // The fill the working hedge order waits for.
  void make_the_next_fill() {
    const auto stock = sim->position("AAPL");
    sim->set_price("AAPL", stock && stock->quantity == 113 ? kBack : kCross);
  }

  ProgramProcess program;
};

// Each kind of kill three times over, the middle three restarted on the file as an earlier
// program wrote it (each saved order its permanent id and settings only); three seeds in turn.
TEST_F(KilledProgramTest, KilledAtRandomMomentsAndRestartedOnTheSameFileTheHedgeCarriesOn) {
  const std::string file = dir.file("strategy_state.json");
  program.start(sim->port(), file, dir.file("program.log"), true);
  ASSERT_TRUE(program_hedge_in_place());
  for (int round = 0; round < 3; ++round) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 9; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      switch (trial % 3) {
        case 0:  // within the first milliseconds after a fill
          make_the_next_fill();
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          kill_program();
          break;
        case 1:  // at a random moment of a quiet stretch
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
          kill_program();
          break;
        case 2:  // a fill made while no program runs
          kill_program();
          make_the_next_fill();
          break;
      }
      if (trial / 3 == 1) keep_perm_ids_and_settings(file);
      program.start(sim->port(), file, dir.file("program.log"), false);
      ASSERT_TRUE(program_hedge_in_place());
    }
  }
  // Nothing more follows once the program has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(program_hedge_in_place());
  EXPECT_THAT(log_text(), ::testing::HasSubstr("filled while the program was not running"));
  if (getenv("TARNWICK_KEEP_PROGRAM_LOG")) std::fputs(log_text().c_str(), stderr);
}

}  // namespace
}  // namespace tarnwick::engine::test
