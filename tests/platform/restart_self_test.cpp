/*
 * Checks that a restart runs the program's own executable with the command line it remembered. The
 * first test swaps in an exec step that only notes what it is given, the second lets a real exec
 * fail, and the last restarts for real inside a child process. There the replaced program leaves
 * its arguments and descriptors in a record file, which the parent compares with what the child
 * noted beforehand.
 */
#include "platform/restart_self.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../app/child_process.h"
#include "app/session_log.h"
#include "platform_support.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

const char* const kArgv[] = {"tarnwick", "--port", "7496", "two words"};
const std::vector<std::string> kArgs(std::begin(kArgv), std::end(kArgv));

TEST(RestartSelf, RunsTheExecStepOnItsOwnExecutableWithTheRememberedCommandLine) {
  // The count has to match the four entries of kArgv, which has no null pointer at its end.
  remember_arguments(4, kArgv);
  std::string executable;
  std::vector<std::string> argv;
  // Returns a failure because a successful exec never returns; restart_self must hand this error
  // on unchanged.
  const Status status = restart_self([&](const std::string& e, const std::vector<std::string>& a) {
    executable = e;
    argv = a;
    return Status::failure("exec refused");
  });
  EXPECT_EQ(status.error(), "exec refused");
  EXPECT_EQ(executable, own_executable());
  EXPECT_EQ(argv, kArgs);

  // Forgotten, the system's own record of the command line stands in.
  remember_arguments(0, nullptr);
  const auto own = testing::split_nul(testing::read_file("/proc/self/cmdline"));
  EXPECT_EQ(remembered_arguments(), own);
}

TEST(RestartSelf, AnExecThatFailsIsReported) {
  const Status status = exec_replacing_process("/nonexistent/tarnwick", kArgs);
  EXPECT_EQ(status.error(), "Could not restart /nonexistent/tarnwick: No such file or directory");
}

// A child sets up its session log, writes a line and restarts; the new start is this
// test binary in its recording mode.
TEST(RestartSelf, ReplacesTheProcessAfterTheLogHasEverything) {
  testing::TempDir scratch;
  testing::ScopedEnv home("HOME", scratch.path().c_str());
  const fs::path record = scratch / "record";
  const fs::path before_file = scratch / "before";

  const testing::ChildRun run = testing::run_in_child([&] {
    {
      // Taken before logging opens anything, and kept in a file because the exec wipes the child's
      // memory.
      std::string before;
      for (const int fd : testing::open_descriptors()) before += std::to_string(fd) + " ";
      testing::write_file(before_file, before);
    }
    app::setup_logging();
    // Not flushed here: text still in the stdio buffer would vanish with the old program, so the
    // restart has to write it out first.
    std::printf("before restart\n");
    remember_arguments(4, kArgv);
    ::setenv("TARNWICK_TEST_RECORD", record.c_str(), 1);
    // Comes back only on failure, so exit code 9 means no restart and 0 comes from the new
    // program.
    const Status status = restart_self();
    std::printf("restart failed: %s\n", status.error().c_str());
    return 9;
  });
  ASSERT_EQ(run.exit_code, 0) << run.terminal;

  EXPECT_EQ(testing::split_nul(testing::read_file(record)), kArgs);

  // The new start has the old one's standard streams and nothing of its session log.
  std::string after;
  for (const auto& d : testing::recorded_descriptors(record)) after += std::to_string(d.fd) + " ";
  EXPECT_EQ(after, testing::read_file(before_file));

  const fs::path logs = scratch / ".config" / "Tarnwick" / "logs";
  // A single file shows that the new start opened no log of its own.
  ASSERT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
  const std::string log = testing::read_file(fs::directory_iterator(logs)->path());
  EXPECT_TRUE(log.ends_with("\n\nbefore restart\n")) << log;
  // The terminal shows the whole log and then the new program's line, which is absent from the
  // log.
  EXPECT_EQ(run.terminal, log + "new start\n");
}

}  // namespace
}  // namespace tarnwick::platform
