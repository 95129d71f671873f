// The built program, started as a user would start it, closed by the window manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/x11_close.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;

struct Started {
  pid_t pid = -1;
  std::filesystem::path output;
};

// Starts `command` (the program by default) with HOME in `home`, the given DISPLAY and
// `extra_env`; its standard output and error go to one file, `output` or one in `home`.
Started start_program(const testing::TempDir& home, const std::string& display,
                      std::vector<std::string> command = {TARNWICK_PROGRAM},
                      std::vector<std::string> extra_env = {}, std::filesystem::path output_file = {}) {
  Started run{-1, output_file.empty() ? home / "terminal.txt" : output_file};
  std::vector<std::string> env{"HOME=" + home.path().string(), "DISPLAY=" + display};
  for (const std::string& entry : extra_env) env.push_back(entry);
  std::string lsan_options = "LSAN_OPTIONS=";
  for (char** var = environ; *var; ++var) {
    const std::string entry = *var;
    if (entry.starts_with("LSAN_OPTIONS=")) {
      lsan_options = entry + ":";
    } else if (!entry.starts_with("HOME=") && !entry.starts_with("DISPLAY=") &&
               !entry.starts_with("APPDATA=") && !entry.starts_with("TMPDIR=")) {
      env.push_back(entry);
    }
  }
  // As in the test main: the fontconfig frame that tests/lsan.supp names is only seen
  // with the slow unwinder.
  env.push_back(lsan_options + "fast_unwind_on_malloc=0");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string output = run.output.string();
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  run.pid = fork();
  if (run.pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return run;
}

// The exit status, or nullopt when the program is still running after `timeout`.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string session_log(const testing::TempDir& home) {
  const auto logs = home.path() / ".config" / "Tarnwick" / "logs";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    if (entry.path().extension() == ".log") return testing::read_file(entry.path());
  }
  return {};
}

TEST(Program, OpensItsWindowAndExitsZeroOnTheCloseRequest) {
  testing::TempDir home;
  const Started run = start_program(home, std::getenv("DISPLAY"));
  ASSERT_GT(run.pid, 0);
  const bool sent = testing::send_close_request("Tarnwick - IB Trading Assistant", std::chrono::seconds(20));
  const std::optional<int> status = wait_exit(run.pid, std::chrono::seconds(20));
  const std::string terminal = testing::read_file(run.output);
  ASSERT_TRUE(sent) << terminal;
  ASSERT_TRUE(status.has_value()) << terminal;
  EXPECT_EQ(*status, 0) << terminal;

  const std::string log = session_log(home);
  EXPECT_TRUE(log.starts_with(std::string(80, '=') + "\nTarnwick - Session started at ")) << log;
  EXPECT_THAT(log, HasSubstr("\nInitializing Tarnwick GUI\nLoaded port configuration: 7497\n"));
  EXPECT_THAT(log, HasSubstr("Application closing - cleaning up...\nApplication cleanup complete.\n"));
  EXPECT_THAT(terminal, HasSubstr("Application cleanup complete."));  // the tee's other side
}

TEST(Program, AStartUpFailureIsReportedWithKindAndStepAndExitsOne) {
  testing::TempDir home;
  const Started run = start_program(home, ":987");
  const std::optional<int> status = wait_exit(run.pid, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string expected =
      "Fatal error while creating the main window: tarnwick::tk::WindowCreationError: "
      "couldn't connect to display \":987\"";
  EXPECT_THAT(testing::read_file(run.output), HasSubstr(expected));
  EXPECT_THAT(session_log(home), HasSubstr(expected));
}

// A failed start pushes none of the last five sessions' logs out: it removes none and keeps
// its own, the reason in it, under the failed start's name; the next start that opens its
// window removes the oldest session's log, telling the terminal alone.
TEST(Program, AFailedStartPushesNoSessionsLogOutOfTheFiveKept) {
  testing::TempDir home;
  const std::filesystem::path logs = home.path() / ".config" / "Tarnwick" / "logs";
  std::filesystem::create_directories(logs);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    testing::write_file(logs / ("app_old" + std::to_string(i) + ".log"), "old\n");
    std::filesystem::last_write_time(logs / ("app_old" + std::to_string(i) + ".log"), now - std::chrono::hours(i + 1));
  }
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  const Started failed = start_program(home, ":987");
  ASSERT_EQ(wait_exit(failed.pid, std::chrono::seconds(20)), std::optional<int>(1));
  std::vector<std::string> after_failure = names();
  ASSERT_EQ(after_failure.size(), 6u) << testing::read_file(failed.output);
  std::string failed_name;
  for (const auto& name : after_failure)
    if (name.ends_with("_failed.log")) failed_name = name;
  ASSERT_FALSE(failed_name.empty()) << testing::read_file(failed.output);
  EXPECT_THAT(testing::read_file(logs / failed_name), HasSubstr("Fatal error while creating the main window: "));

  const Started run = start_program(home, std::getenv("DISPLAY"));
  const bool sent = testing::send_close_request("Tarnwick - IB Trading Assistant", std::chrono::seconds(20));
  const std::optional<int> status = wait_exit(run.pid, std::chrono::seconds(20));
  const std::string terminal = testing::read_file(run.output);
  ASSERT_TRUE(sent) << terminal;
  EXPECT_EQ(status, std::optional<int>(0)) << terminal;
  const std::vector<std::string> kept = names();
  ASSERT_EQ(kept.size(), 6u) << terminal;
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "app_old4.log"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), failed_name), 1);
  EXPECT_THAT(terminal, HasSubstr("Cleaned up old log: app_old4.log\n"));
  for (const auto& name : kept)
    EXPECT_EQ(testing::read_file(logs / name).find("Cleaned up"), std::string::npos) << name;
}

// A start that fails once the display is there shows its reason in a box of its own, and the
// program ends when the box is closed. The cases differ only in what stands in the way.
TEST(Program, AStartUpFailureWithADisplayIsShownInABoxBeforeTheProgramEnds) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& home)> make;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a folder in the strategy file's place",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".config" / "Tarnwick" / "strategy_state.json");
       },
       "Fatal error while creating the main window: [Errno 21] Is a directory: '"},
      {"a file in the settings folder's place",
       [](const std::filesystem::path& home) { std::ofstream(home / ".config") << "x"; },
       "Fatal error while setting up the session log: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home;
    c.make(home.path());
    const Started run = start_program(home, std::getenv("DISPLAY"));
    ASSERT_GT(run.pid, 0);
    const bool sent = testing::send_close_request("Tarnwick cannot start", std::chrono::seconds(20));
    const std::optional<int> status = wait_exit(run.pid, std::chrono::seconds(20));
    const std::string terminal = testing::read_file(run.output);
    EXPECT_TRUE(sent) << terminal;
    ASSERT_TRUE(status.has_value()) << terminal;
    EXPECT_EQ(*status, 1) << terminal;
    EXPECT_THAT(terminal, HasSubstr(c.line));
  }
}

#if defined(TARNWICK_SIM_BROKER)
// Polls the file until it holds `text`; false after `timeout`.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool someone_listens_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// scripts/run.sh --simulated, after its build: the simulated broker and the program against
// it, with application data of their own.
TEST(Program, ATrialRunAgainstTheSimulatedBrokerLeavesTheUsersDataAloneAndEndsBoth) {
  testing::TempDir home;     // the user's own
  testing::TempDir scratch;  // TMPDIR, where the trial keeps its data
  testing::TempDir out;
  const auto terminal = out / "terminal.txt";
  const Started run = start_program(home, std::getenv("DISPLAY"),
                                    {"/bin/bash", TARNWICK_RUN_SIMULATED, TARNWICK_PROGRAM, TARNWICK_SIM_BROKER},
                                    {"TMPDIR=" + scratch.path().string(),
                                     "TARNWICK_TRIAL_LOGS=" + (out / "kept").string()},
                                    terminal);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(wait_for_text(terminal, "Trial run: simulated paper broker on 127.0.0.1:", std::chrono::seconds(20)))
      << testing::read_file(terminal);
  const std::string text = testing::read_file(terminal);
  const auto at = text.find("127.0.0.1:") + 10;
  const int port = std::stoi(text.substr(at, text.find(' ', at) - at));
  // The session comes up: the example scenario's stock position reaches the program.
  EXPECT_TRUE(wait_for_text(terminal, "Loaded port configuration: " + std::to_string(port) + "\n",
                            std::chrono::seconds(20)));
  EXPECT_TRUE(wait_for_text(terminal, "Stock position updated/added for AAPL", std::chrono::seconds(20)))
      << testing::read_file(terminal);
  EXPECT_FALSE(std::filesystem::is_empty(scratch.path()));

  const bool sent = testing::send_close_request("Tarnwick - IB Trading Assistant", std::chrono::seconds(20));
  const std::optional<int> status = wait_exit(run.pid, std::chrono::seconds(20));
  const std::string all = testing::read_file(terminal);
  ASSERT_TRUE(sent) << all;
  ASSERT_TRUE(status.has_value()) << all;
  EXPECT_EQ(*status, 0) << all;
  EXPECT_THAT(all, HasSubstr("Application cleanup complete."));
  EXPECT_FALSE(someone_listens_on(port));                       // the broker ended with it
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));       // its data went too
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));      // the user's was never touched
  // The session logs outlive the trial, where its last line says.
  const std::string kept = (out / "kept").string();
  EXPECT_TRUE(all.ends_with("Session logs of this trial kept in " + kept + "\n")) << all;
  std::string session;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(out / "kept", ec))
    if (entry.path().extension() == ".log") session += testing::read_file(entry.path());
  EXPECT_THAT(session, HasSubstr("Application cleanup complete."));
  EXPECT_TRUE(std::filesystem::exists(out / "kept" / "sim-broker.log"));
}
#endif

}  // namespace
}  // namespace tarnwick
