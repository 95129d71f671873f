// The built program, started as a user would start it, closed by the window manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Starts the program with HOME in `home` and the given DISPLAY; its standard output
// and error go to one file.
Started start_program(const testing::TempDir& home, const std::string& display) {
  Started run{-1, home / "terminal.txt"};
  std::vector<std::string> env{"HOME=" + home.path().string(), "DISPLAY=" + display};
  std::string lsan_options = "LSAN_OPTIONS=";
  for (char** var = environ; *var; ++var) {
    const std::string entry = *var;
    if (entry.starts_with("LSAN_OPTIONS=")) {
      lsan_options = entry + ":";
    } else if (!entry.starts_with("HOME=") && !entry.starts_with("DISPLAY=") &&
               !entry.starts_with("APPDATA=")) {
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
  char* argv[] = {const_cast<char*>(TARNWICK_PROGRAM), nullptr};
  run.pid = fork();
  if (run.pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execve(TARNWICK_PROGRAM, argv, envp.data());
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

}  // namespace
}  // namespace tarnwick
