// setup_logging on Windows replaces the process's standard streams and handles, so each
// case runs it in a child: this test program started again for the one case, with the
// child's part chosen by TARNWICK_SESSION_LOG_CHILD; its standard output and error are a
// pipe that the test reads as the console.
#include "app/session_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "base/path_text.h"
#include "gui/settings_file.h"
#include "store/strategy_persistence.h"
#include "support/temp_dir.h"
#include "updater/auto_updater.h"
#include "win_pipe.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::make_win_pipe;
using testing::PipeReader;

constexpr const char* kChildVariable = "TARNWICK_SESSION_LOG_CHILD";
constexpr int kFloodLines = 20000;
// What the "streams" part writes, as the log has it.
constexpr const char* kStreamsLines = "out 1\r\nerr 2\r\nout 3 ● ⚠\r\nerr 4\r\nhandle 5\r\nhandle 6\r\n";

std::string flood_line(int i) { return "flood line " + std::to_string(i) + " " + std::string(80, 'y'); }

// The child's part: what it writes once the log is set up.
void run_child_part(const std::string& part) {
  setup_logging();
  if (part == "streams") {
    session_started();  // as the program does once its window exists
    std::printf("out 1\n");
    std::cerr << "err 2\n";
    std::cout << "out 3 ● ⚠" << std::endl;
    std::fputs("err 4\n", stderr);
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "handle 5\r\n", 10, &n, nullptr);
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "handle 6\r\n", 10, &n, nullptr);
  } else if (part == "user-first") {
    // A start's file work as the program does it: the settings, the update preferences, a
    // strategy saved.
    std::cout << "port " << gui::load_port_setting(gui::settings_file_path(), std::cout) << std::endl;
    updater::AutoUpdaterOptions options;
    options.say = [](std::string_view line) { std::cout << line << std::endl; };
    updater::AutoUpdater checker(base::native_path(base::get_app_data_dir()), std::move(options));
    store::StrategyPersistence store(std::nullopt, std::cout);
    store.save_entry_order("AAPL", "C", 150, "20240119", 1234, {{"position_size", "1"}});
  } else if (part == "user-restart") {
    store::StrategyPersistence store(std::nullopt, std::cout);
    const auto saved = store.get_strategy("AAPL", "C", 150, "20240119");
    std::cout << (saved && saved->entry && saved->entry->perm_id == 1234 ? "restored PermId=1234" : "lost")
              << std::endl;
  } else if (part == "failed-start") {
    std::fprintf(stderr, "Fatal error while creating the main window: no display\n");
    mark_start_failed();
    std::printf("now %s\n", current_log_file().c_str());
  } else if (part == "flood") {
    std::string block;  // a hundred lines to a write: a program that logs a lot, quickly
    for (int i = 0; i < kFloodLines; ++i) {
      block += flood_line(i) + "\n";
      if (i % 100 == 99) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        block.clear();
      }
    }
  }
  std::exit(0);  // the exit flushes the log
}

struct ChildRun {
  DWORD exit_code = 0;
  std::string console;
};

// How the child's console is: a pipe read while it runs, a pipe read only once it has
// ended, or none at all (no standard handles and no console, as the Explorer starts a
// program).
enum class Console { read_while_running, read_after_exit, none };

// Starts this program again for the current test with TARNWICK_SESSION_LOG_CHILD=`part`.
ChildRun run_child(const std::string& part, Console console_kind) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" +
                         std::wstring(filter.begin(), filter.end());

  const bool with_console = console_kind != Console::none;
  testing::WinPipe console = make_win_pipe(4096, /*inheritable_write=*/true);
  tarnwick::testing::ScopedEnv child(kChildVariable, part);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = with_console ? console.write_end.get() : nullptr;
  startup.hStdError = with_console ? console.write_end.get() : nullptr;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(self, command.data(), nullptr, nullptr, with_console,
                        with_console ? CREATE_NO_WINDOW : DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process)) {
    ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
    return {};
  }
  ::CloseHandle(process.hThread);
  console.write_end.reset();
  PipeReader reader(std::move(console.read_end));
  if (console_kind == Console::read_while_running) reader.start();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  if (console_kind != Console::read_while_running) reader.start();
  ChildRun run;
  ::GetExitCodeProcess(process.hProcess, &run.exit_code);
  ::CloseHandle(process.hProcess);
  run.console = reader.all();
  return run;
}

class SessionLogWin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (in_child()) run_child_part(std::getenv(kChildVariable));
  }
  fs::path logs_dir() const { return appdata.path() / "Tarnwick" / "logs"; }
  // The one log in the logs directory whose name is not in `old_names`.
  fs::path new_log(const std::vector<std::string>& old_names = {}) const {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(logs_dir())) {
      const std::string name = entry.path().filename().string();
      if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
      EXPECT_TRUE(found.empty()) << "second new file " << name;
      found = entry.path();
    }
    return found;
  }

  static bool in_child() { return std::getenv(kChildVariable) && *std::getenv(kChildVariable); }

  tarnwick::testing::TempDir appdata;
  // The child keeps the APPDATA the test gave it.
  std::optional<tarnwick::testing::ScopedEnv> env =
      in_child() ? std::nullopt : std::make_optional<tarnwick::testing::ScopedEnv>("APPDATA", appdata.path().string());
};

// A user whose folder name lies outside the ANSI code page (Cyrillic and CJK, which no one
// code page holds together): the settings file is read, the strategy saved is there again
// at the next start, and every log lands in the user's own folder, named readably.
TEST_F(SessionLogWin, AUserNamedOutsideTheCodePageKeepsSettingsStrategiesAndLogs) {
  for (const std::string user : {"Иван", "李明"}) {
    SCOPED_TRACE(user);
    const fs::path users = appdata.path() / "users";
    const fs::path roaming = users / base::native_path(user) / "AppData" / "Roaming";
    const fs::path app_data = roaming / "Tarnwick";
    fs::create_directories(app_data);
    tarnwick::testing::write_file(app_data / "settings.json", "{\"port\": 4002}");
    tarnwick::testing::ScopedEnv user_env("APPDATA", base::path_text(roaming));

    const ChildRun first = run_child("user-first", Console::read_while_running);
    ASSERT_EQ(first.exit_code, 0u) << first.console;
    const ChildRun restart = run_child("user-restart", Console::read_while_running);
    ASSERT_EQ(restart.exit_code, 0u) << restart.console;

    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(app_data / "logs")) {
      const std::string log = tarnwick::testing::read_file(entry.path());
      EXPECT_NE(log.find("Log file: " + base::path_text(entry.path()) + "\r\n"), std::string::npos) << log;
      logs.push_back(log);
    }
    ASSERT_EQ(logs.size(), 2u);
    const std::string both = logs[0] + logs[1];
    EXPECT_NE(both.find("port 4002\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("✅ STATE SAVED: File exists"), std::string::npos) << both;
    EXPECT_NE(both.find("📝 SAVING STATE: Writing to " + base::path_text(app_data / "strategy_state.json")),
              std::string::npos)
        << both;
    EXPECT_NE(both.find("✅ STATE LOADED: Found 1 symbols"), std::string::npos) << both;
    EXPECT_NE(both.find("restored PermId=1234\r\n"), std::string::npos) << both;
    EXPECT_EQ(both.find("📄 FILE NOT FOUND"), both.rfind("📄 FILE NOT FOUND")) << "found at the restart";
    for (const char* fault : {"FAILED", "Error", "ERROR"})
      EXPECT_EQ(both.find(fault), std::string::npos) << fault << "\n" << both;

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(app_data)) kept.push_back(base::path_text(entry.path().filename()));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"logs", "settings.json", "strategy_state.json", "update_preferences.json"}));
  }
  // Nothing was made under another spelling of either name.
  std::vector<std::string> users;
  for (const auto& entry : fs::directory_iterator(appdata.path() / "users"))
    users.push_back(base::path_text(entry.path().filename()));
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"Иван", "李明"}));
}

TEST_F(SessionLogWin, EveryStreamReachesTheConsoleAndTheNewLogInOrderWithWindowsLineEnds) {
  fs::create_directories(logs_dir());
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> old_names;
  for (int i = 0; i < 5; ++i) {
    old_names.push_back("app_old" + std::to_string(i) + ".log");
    tarnwick::testing::write_file(logs_dir() / old_names.back(), "old\n");
    fs::last_write_time(logs_dir() / old_names.back(), now - std::chrono::hours(i + 1));
  }

  const ChildRun run = run_child("streams", Console::read_while_running);
  ASSERT_EQ(run.exit_code, 0u) << run.console;
  const fs::path log_path = new_log(old_names);
  ASSERT_FALSE(log_path.empty());
  const std::string log = tarnwick::testing::read_file(log_path);

  const std::string rule(80, '=');
  const std::string expected_tail = "Log file: " + log_path.string() + "\r\n" + rule + "\r\n\r\n" +
                                    kStreamsLines;
  ASSERT_EQ(log.rfind(rule + "\r\nTarnwick - Session started at ", 0), 0u) << log;
  EXPECT_NE(log.find(expected_tail), std::string::npos) << log;
  EXPECT_EQ(log.size(), log.find(expected_tail) + expected_tail.size()) << log;

  // The console has the same bytes, and the removal of the oldest log, made once the
  // start had succeeded, after the banner: on the console alone.
  const size_t banner_at = run.console.find(rule + "\r\nTarnwick - Session started at ");
  ASSERT_NE(banner_at, std::string::npos) << run.console;
  const size_t body_at = log.find(kStreamsLines);
  EXPECT_EQ(run.console.substr(banner_at),
            log.substr(0, body_at) + "Cleaned up old log: app_old4.log\r\n" + log.substr(body_at));
  EXPECT_EQ(log.find("Cleaned up"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs_dir() / "app_old4.log"));
}

// A start that fails before its window exists removes no session's log; its own log, held
// open, is renamed to the failed start's name and goes on taking what is written.
TEST_F(SessionLogWin, AStartThatFailsPushesNoSessionsLogOut) {
  fs::create_directories(logs_dir());
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> old_names;
  for (int i = 0; i < 5; ++i) {
    old_names.push_back("app_old" + std::to_string(i) + ".log");
    tarnwick::testing::write_file(logs_dir() / old_names.back(), "old\n");
    fs::last_write_time(logs_dir() / old_names.back(), now - std::chrono::hours(i + 1));
  }
  const ChildRun run = run_child("failed-start", Console::read_while_running);
  ASSERT_EQ(run.exit_code, 0u) << run.console;
  EXPECT_EQ(run.console.find("Cleaned up"), std::string::npos) << run.console;
  for (const auto& name : old_names) EXPECT_TRUE(fs::exists(logs_dir() / name)) << name;
  const fs::path failed_log = new_log(old_names);
  const std::string name = failed_log.filename().string();
  EXPECT_TRUE(name.starts_with("app_") && name.ends_with("_failed.log")) << name;
  const std::string text = tarnwick::testing::read_file(failed_log);
  EXPECT_NE(text.find("Fatal error while creating the main window: no display\r\nnow " + failed_log.string() + "\r\n"),
            std::string::npos)
      << text;
}

TEST_F(SessionLogWin, AProgramStartedWithoutStandardHandlesWritesEveryStreamToItsLog) {
  // As the Explorer starts a program: no console, no standard handle at all.
  const ChildRun run = run_child("streams", Console::none);
  ASSERT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.console, "");
  const fs::path log_path = new_log();
  ASSERT_FALSE(log_path.empty());
  const std::string log = tarnwick::testing::read_file(log_path);
  const std::string expected_tail = "Log file: " + log_path.string() + "\r\n" + std::string(80, '=') +
                                    "\r\n\r\n" + kStreamsLines;
  ASSERT_NE(log.find(expected_tail), std::string::npos) << log;
  EXPECT_EQ(log.size(), log.find(expected_tail) + expected_tail.size()) << log;
}

TEST_F(SessionLogWin, AConsoleNobodyReadsNeverHoldsUpTheProgramAndTheLogHasEveryLine) {
  // The child writes far more than the console pipe and the tee's backlog hold, and the
  // console is read only once the child has ended: it ends all the same.
  const ChildRun run = run_child("flood", Console::read_after_exit);
  ASSERT_EQ(run.exit_code, 0u);
  const fs::path log_path = new_log();
  ASSERT_FALSE(log_path.empty());
  const std::string log = tarnwick::testing::read_file(log_path);

  std::istringstream in(log);
  std::string line;
  for (int i = 0; i < 5; ++i) std::getline(in, line);  // the banner
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, flood_line(count) + "\r") << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, kFloodLines);
  // What the console got of it (as far as its pipe took it) is where the log has it.
  EXPECT_LT(run.console.size(), log.size());
  const size_t banner_at = run.console.find(std::string(80, '='));
  if (banner_at != std::string::npos) {
    const std::string shown = run.console.substr(banner_at);
    EXPECT_EQ(log.compare(0, shown.size(), shown), 0);
  }
}

}  // namespace
}  // namespace tarnwick::app
