/*
 * Starts real programs and checks what reaches them, where their output goes and how a bad ending
 * is reported. The fixture names a record file in the environment; the test binary, started again
 * through /proc/self/exe, writes its arguments and descriptors there, and the test reads them
 * back. Output is checked from a child process with its own session log, since logging redirects
 * the standard streams of the process that sets it up. The Windows quoting rules are checked as
 * plain text, without starting anything.
 */
#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>

#include "../app/child_process.h"
#include "app/session_log.h"
#include "base/unique_fd.h"
#include "platform_support.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

class ProcessSpawn : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  // Members are built in this order: the path needs the directory, and the environment entry needs
  // the path's text.
  fs::path record = scratch / "record";
  testing::ScopedEnv env{"TARNWICK_TEST_RECORD", record.c_str()};
};

TEST_F(ProcessSpawn, ArgumentsArriveUnchangedAndNothingElseIsInherited) {
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it to the child. The count of
  // three descriptors below fails if the spawn lets it through.
  const base::UniqueFd not_close_on_exec(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(not_close_on_exec);
  // A shell would split, expand or run several of these, and a joined command line would lose the
  // empty one.
  const std::vector<std::string> args = {"plain", "two words", "quote\"d", "$(touch x)", "; exit 1",
                                         "",      "ünï",       "-rf",      "*"};
  const Status status = run_program({"/proc/self/exe", args});
  ASSERT_TRUE(status.ok()) << status.error();

  // The program path arrives as the first argument, so the nine arguments give ten entries.
  std::vector<std::string> expected = {"/proc/self/exe"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(testing::split_nul(testing::read_file(record)), expected);

  const auto fds = testing::recorded_descriptors(record);
  ASSERT_EQ(fds.size(), 3u) << "only standard input, output and error";
  EXPECT_EQ(fds[0], (testing::RecordedDescriptor{0, "/dev/null"}));
  EXPECT_EQ(fds[1].fd, 1);
  EXPECT_EQ(fds[2].fd, 2);
}

TEST_F(ProcessSpawn, AStartedProgramRunsOnWithoutBeingWaitedFor) {
  const Status status = start_program({"/proc/self/exe", {"in the background"}});
  ASSERT_TRUE(status.ok()) << status.error();
  // The start returns at once, so the record may not exist yet; reading without this wait would
  // race the child.
  ASSERT_TRUE(testing::wait_for_file(record));
  EXPECT_EQ(testing::split_nul(testing::read_file(record)),
            (std::vector<std::string>{"/proc/self/exe", "in the background"}));
}

TEST(ProcessSpawnWithSessionLog, AProgramWritesToTheFormerStreamsNotToTheLog) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  const testing::ChildRun run = testing::run_in_child([] {
    app::setup_logging();
    std::printf("ours\n");
    // Pushes "ours" out before sh writes, otherwise the order on the terminal would not be fixed.
    app::flush_logging();
    const Status status = run_program({"sh", {"-c", "echo theirs; echo theirs too >&2"}});
    app::flush_logging();
    return status.ok() ? 0 : 1;
  });
  ASSERT_EQ(run.exit_code, 0);
  const fs::path logs = home.path() / ".config" / "Tarnwick" / "logs";
  const std::string log = testing::read_file(fs::directory_iterator(logs)->path());
  EXPECT_TRUE(log.ends_with("\n\nours\n")) << log;
  EXPECT_TRUE(run.terminal.ends_with("ours\ntheirs\n")) << run.terminal;
}

TEST(ProcessOutcome, StatusSignalAndStartFailuresAreReported) {
  struct Case {
    Command command;
    ExitStatus exit_status;
    const char* error;  // empty: success
  };
  // An ignored status excuses only a non-zero exit: exit 1 passes, while a signal or a program
  // that cannot start is still an error.
  const Case cases[] = {
      {{"sh", {"-c", "exit 0"}}, ExitStatus::checked, ""},
      {{"sh", {"-c", "exit 3"}}, ExitStatus::checked, "sh exited with status 3"},
      {{"sh", {"-c", "exit 1"}}, ExitStatus::ignored, ""},
      {{"sh", {"-c", "kill -9 $$"}}, ExitStatus::ignored, "sh was ended by signal 9"},
      {{"tarnwick-no-such-program", {}}, ExitStatus::ignored,
       "Could not start tarnwick-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Status status = run_program(c.command, c.exit_status);
    EXPECT_EQ(status.error(), c.error) << c.command.args.size();
    EXPECT_EQ(status.ok(), *c.error == '\0');
  }
  // Not waiting for the program does not hide a failed start: the missing program is reported by
  // the call itself.
  EXPECT_EQ(start_program({"tarnwick-no-such-program", {}}).error(),
            "Could not start tarnwick-no-such-program: No such file or directory");
}

TEST(WindowsCommandLine, EachArgumentReadsBackUnchanged) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(C:\Users\me\AppData\Roaming\Tarnwick\logs)", R"(C:\Users\me\AppData\Roaming\Tarnwick\logs)"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line({"explorer", {R"(C:\Program Data\Tarnwick\logs)"}}),
            R"(explorer "C:\Program Data\Tarnwick\logs")");
}

}  // namespace
}  // namespace tarnwick::platform
