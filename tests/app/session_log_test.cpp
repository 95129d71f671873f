// setup_logging replaces the process's own standard streams, so each case runs it in
// a child process; the child's standard output is a pipe that the test reads as the
// former standard output.
#include "app/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/log_rotation.h"
#include "base/unique_fd.h"
#include "child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

using testing::ChildRun;
using testing::open_descriptors;
using testing::run_in_child;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every descriptor above 2 opened since `before` is close-on-exec (the process may
// have inherited others from whatever started it).
bool new_descriptors_close_on_exec(const std::vector<int>& before) {
  for (const int fd : open_descriptors()) {
    if (fd <= 2 || std::find(before.begin(), before.end(), fd) != before.end()) continue;
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return false;
  }
  return true;
}

class SessionLog : public ::testing::Test {
 protected:
  fs::path logs_dir() const { return home.path() / ".config" / "Tarnwick" / "logs"; }

  // The one log in the logs directory that the test did not make.
  fs::path new_log(const std::vector<std::string>& old_names) const {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(logs_dir())) {
      const std::string name = entry.path().filename().string();
      if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
      EXPECT_TRUE(found.empty()) << "second new file " << name;
      found = entry.path();
    }
    return found;
  }

  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path().c_str()};
};

TEST_F(SessionLog, EveryStreamReachesTheTerminalAndTheNewLogInOrder) {
  fs::create_directories(logs_dir());
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> old_names;
  for (int i = 0; i < 5; ++i) {
    old_names.push_back("app_old" + std::to_string(i) + ".log");
    testing::write_file(logs_dir() / old_names.back(), "old\n");
    fs::last_write_time(logs_dir() / old_names.back(), now - std::chrono::hours(i + 1));
  }

  const ChildRun run = run_in_child([] {
    const std::vector<int> before = open_descriptors();
    setup_logging();
    session_started();  // as the program does once its window exists
    std::printf("printf line %d\n", 1);
    std::cout << "cout line" << std::endl;
    ::write(STDERR_FILENO, "stderr line\n", 12);
    std::fprintf(stderr, "❌ fprintf stderr line\n");
    std::thread([] { ::write(STDOUT_FILENO, "thread line\n", 12); }).join();
    std::cerr << "cerr line\n";
    // More than the pipe holds: much of it is still on its way when exit() starts.
    std::cout << "last line, left to the exit-time flush " + std::string(200000, 'z') + "\n";
    if (current_log_file().empty()) return 2;
    if (open_descriptors().size() < before.size() + 4) return 3;  // log, pipe, saved streams
    if (!new_descriptors_close_on_exec(before)) return 4;
    return 0;
  });
  ASSERT_EQ(run.exit_code, 0);

  const fs::path log = new_log(old_names);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex(R"(app_\d{8}_\d{6}\.log)")))
      << log.filename();
  EXPECT_FALSE(fs::exists(logs_dir() / "app_old4.log"));

  const std::string text = testing::read_file(log);
  const auto lines = lines_of(text);
  const std::string rule(80, '=');
  ASSERT_EQ(lines.size(), 12u) << text;
  EXPECT_EQ(lines[0], rule);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Tarnwick - Session started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << lines[1];
  EXPECT_EQ(lines[2], "Log file: " + log.string());
  EXPECT_EQ(lines[3], rule);
  EXPECT_EQ(lines[4], "");
  const std::vector<std::string> body(lines.begin() + 5, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{"printf line 1", "cout line", "stderr line",
                                            "❌ fprintf stderr line", "thread line", "cerr line",
                                            "last line, left to the exit-time flush " +
                                                std::string(200000, 'z')}));

  // The clean-up line went to the terminal alone, once the start had succeeded: after the
  // banner, not into the log.
  std::size_t body_at = 0;
  for (int i = 0; i < 5; ++i) body_at = text.find('\n', body_at) + 1;
  EXPECT_EQ(run.terminal, text.substr(0, body_at) + "Cleaned up old log: app_old4.log\n" + text.substr(body_at));
}

// A start that fails before its window exists removes no session's log, and its own log,
// the reason in it, is kept under the failed start's name: the next start that succeeds
// still has the last five sessions that ran, and that failure's log beside them.
TEST_F(SessionLog, AStartThatFailsPushesNoSessionsLogOut) {
  fs::create_directories(logs_dir());
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> old_names;
  for (int i = 0; i < 5; ++i) {
    old_names.push_back("app_old" + std::to_string(i) + ".log");
    testing::write_file(logs_dir() / old_names.back(), "old\n");
    fs::last_write_time(logs_dir() / old_names.back(), now - std::chrono::hours(i + 1));
  }
  const ChildRun failed = run_in_child([] {
    setup_logging();
    std::fprintf(stderr, "Fatal error while creating the main window: no display\n");
    mark_start_failed();
    std::printf("now %s\n", current_log_file().c_str());
    return 0;
  });
  ASSERT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.terminal.find("Cleaned up"), std::string::npos) << failed.terminal;
  for (const auto& name : old_names) EXPECT_TRUE(fs::exists(logs_dir() / name)) << name;
  const fs::path failed_log = new_log(old_names);
  ASSERT_TRUE(std::regex_match(failed_log.filename().string(), std::regex(R"(app_\d{8}_\d{6}_failed\.log)")))
      << failed_log;
  const std::string failed_text = testing::read_file(failed_log);
  EXPECT_NE(failed_text.find("Fatal error while creating the main window: no display\nnow " + failed_log.string() + "\n"),
            std::string::npos)
      << failed_text;

  old_names.push_back(failed_log.filename().string());
  const ChildRun next = run_in_child([] {
    setup_logging();
    session_started();
    session_started();  // once only
    return 0;
  });
  ASSERT_EQ(next.exit_code, 0);
  const fs::path next_log = new_log(old_names);
  ASSERT_FALSE(next_log.empty());
  EXPECT_EQ(next.terminal, testing::read_file(next_log) + "Cleaned up old log: app_old4.log\n");
  EXPECT_FALSE(fs::exists(logs_dir() / "app_old4.log"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(logs_dir() / old_names[i])) << old_names[i];
  EXPECT_TRUE(fs::exists(failed_log));
}

TEST_F(SessionLog, FlushMakesEverythingWrittenSoFarReachTheFile) {
  const ChildRun run = run_in_child([] {
    setup_logging();
    std::string expected;
    std::thread writer([&] {
      for (int i = 0; i < 2000; ++i) std::printf("thread %04d %s\n", i, std::string(50, 't').c_str());
    });
    writer.join();
    std::cout << "marker\n";
    flush_logging();
    const std::string text = testing::read_file(current_log_file());
    const bool all_there = text.size() > 2000 * 62 && text.ends_with("thread 1999 " + std::string(50, 't') + "\nmarker\n");
    return all_there ? 0 : 5;
  });
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(SessionLog, AStartWithoutStandardStreamsStillLogs) {
  const ChildRun run = run_in_child([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    setup_logging();
    std::printf("windowed line\n");
    std::fprintf(stderr, "error line\n");
    flush_logging();
    return base::is_open(STDOUT_FILENO) && base::is_open(STDERR_FILENO) ? 0 : 6;
  });
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.terminal, "");
  const fs::path log = new_log({});
  ASSERT_FALSE(log.empty());
  const auto lines = lines_of(testing::read_file(log));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "Log file: " + log.string());
  EXPECT_EQ(lines[5], "windowed line");
  EXPECT_EQ(lines[6], "error line");
}

TEST_F(SessionLog, AFailedSetupLeavesTheStreamsAsTheyWere) {
  testing::write_file(home.path() / ".config", "a file where the directory should be");
  const ChildRun run = run_in_child([] {
    try {
      setup_logging();
      return 7;
    } catch (const fs::filesystem_error&) {
    }
    std::printf("still the terminal\n");
    return current_log_file().empty() ? 0 : 8;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.terminal, "still the terminal\n");
}

}  // namespace
}  // namespace tarnwick::app
