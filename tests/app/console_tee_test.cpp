#include "app/console_tee.h"
#include "app/console_tee_outlet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <poll.h>
#include <regex>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

base::UniqueFd create_file(const fs::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

class ConsoleTeeTest : public ::testing::Test {
 protected:
  void start(base::UniqueFd terminal, std::size_t backlog = ConsoleOutlet::kDefaultBacklog) {
    tee = std::make_unique<ConsoleTee>(std::move(input.read_end), std::move(terminal), create_file(log_path),
                                       backlog);
  }
  void start() { start(create_file(terminal_path)); }
  void write(std::string_view text) { ASSERT_TRUE(base::write_all(input.write_end.get(), text)); }

  testing::TempDir scratch;
  fs::path terminal_path = scratch / "terminal";
  fs::path log_path = scratch / "log";
  base::Pipe input = base::make_pipe();
  std::unique_ptr<ConsoleTee> tee;
};

TEST_F(ConsoleTeeTest, FlushReturnsOnceEveryWriteHasReachedBothSides) {
  start();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string text = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.') + "\n";
    write(text);
    expected += text;
  }
  const std::string big(300 * 1024, 'x');  // more than the pipe holds at once
  write(big);
  expected += big;
  write("✅ last\n");
  expected += "✅ last\n";

  tee->flush();
  EXPECT_EQ(testing::read_file(log_path), expected);
  EXPECT_EQ(testing::read_file(terminal_path), expected);
}

TEST_F(ConsoleTeeTest, WritesFromManyThreadsStayWholeAndInTheirOrder) {
  start();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                                 std::string(static_cast<size_t>(60 + t), char('a' + t)) + "\n";
        base::write_all(input.write_end.get(), line);
      }
    });
  }
  for (auto& w : writers) w.join();
  tee->flush();

  const std::string log = testing::read_file(log_path);
  EXPECT_EQ(testing::read_file(terminal_path), log);
  std::istringstream lines(log);
  std::string line;
  int next[kThreads] = {};
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GE(line.size(), 2u);
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "T" + std::to_string(t) + " " + std::to_string(next[t]) + " " +
                        std::string(static_cast<size_t>(60 + t), char('a' + t)));
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(ConsoleTeeTest, AWriterThatGoesOnDoesNotHoldUpAFlush) {
  start();
  std::atomic<bool> started = false;
  std::atomic<bool> stop = false;
  std::thread chatter([&] {
    const std::string line(100, 'c');
    for (int i = 0; i < 2000000 && !stop; ++i) {
      base::write_all(input.write_end.get(), line + "\n");
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  // Each marker must be in the file by the time its flush returns.
  std::vector<std::uintmax_t> size_after_flush;
  for (int i = 0; i < 10; ++i) {
    write("marker " + std::to_string(i) + "\n");
    tee->flush();
    size_after_flush.push_back(fs::file_size(log_path));
  }
  stop = true;
  chatter.join();
  tee->flush();
  const std::string log = testing::read_file(log_path);
  for (int i = 0; i < 10; ++i) {
    const std::string marker = "marker " + std::to_string(i) + "\n";
    const auto at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_LE(at + marker.size(), size_after_flush[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(ConsoleTeeTest, ATerminalWhoseReaderIsGoneLeavesTheLogGoingOn) {
  base::Pipe terminal = base::make_pipe();
  terminal.read_end.reset();  // writing to it now fails with EPIPE
  start(std::move(terminal.write_end));
  write("first\n");
  write("second\n");
  tee->flush();
  EXPECT_EQ(testing::read_file(log_path), "first\nsecond\n");
}

TEST_F(ConsoleTeeTest, DestroyingItPassesOnWhatIsStillInThePipe) {
  start();
  const std::string text(40 * 1024, 'y');
  write(text);
  tee.reset();
  EXPECT_EQ(testing::read_file(log_path), text);
  EXPECT_EQ(testing::read_file(terminal_path), text);
}

TEST_F(ConsoleTeeTest, EndsWhenEveryWriterHasGone) {
  start();
  write("bye\n");
  input.write_end.reset();
  tee->flush();  // must not wait for more
  EXPECT_EQ(testing::read_file(log_path), "bye\n");
}

// Everything that arrives on `fd` until `done` holds for it or `ms` pass without a byte.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, int ms = 2000) {
  std::string text;
  char buffer[4096];
  while (!done(text)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Whatever reads the former standard output stops reading (a terminal scrolled back, a
// pipe into a stuck program): writers go on at full speed, the log gets every line, the
// terminal whole lines and, once its reader is back, one line counting what it missed.
TEST_F(ConsoleTeeTest, AStalledTerminalNeverHoldsUpAWriterAndTheLogHasEveryLine) {
  base::Pipe terminal = base::make_pipe();
  ::fcntl(terminal.write_end.get(), F_SETPIPE_SZ, 4096);
  start(std::move(terminal.write_end), 16 * 1024);
  constexpr int kLines = 20000;  // about 1 MB: far more than the pipe and the backlog hold
  auto line = [](int i) { return "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n"; };
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = line(i);
      // In two writes: the tee meets lines cut in the middle.
      base::write_all(input.write_end.get(), std::string_view(text).substr(0, 10));
      base::write_all(input.write_end.get(), std::string_view(text).substr(10));
    }
  });
  const bool finished = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!finished) read_until(terminal.read_end.get(), [](const std::string&) { return false; }, 100);
  ASSERT_TRUE(finished) << "a writer waited for the stalled terminal";
  tee->flush();  // returns although the terminal takes nothing
  std::string all;
  for (int i = 0; i < kLines; ++i) all += line(i);
  EXPECT_EQ(testing::read_file(log_path), all);

  // The reader comes back: what was held back, then the count of what was not shown.
  const std::string shown = read_until(terminal.read_end.get(), [](const std::string& text) {
    return text.find("the session log has them\n") != std::string::npos;
  });
  const std::regex notice("⚠️ ([0-9]+) console lines were not shown \\(the console reader was too slow\\); "
                          "the session log has them");
  std::istringstream lines(shown);
  std::string text;
  int next = 0, seen = 0;
  unsigned long long missed = 0;
  bool noticed = false;
  while (std::getline(lines, text)) {
    std::smatch m;
    if (std::regex_match(text, m, notice)) {
      EXPECT_FALSE(noticed);
      noticed = true;
      missed = std::stoull(m[1]);
      continue;
    }
    ASSERT_FALSE(noticed) << "a line after the notice: " << text;
    // Every line shown is whole and in order; those missing come in one run.
    int i = next;
    while (i < kLines && line(i) != text + "\n") ++i;
    ASSERT_LT(i, kLines) << "not a whole line: " << text;
    if (i != next) {
      EXPECT_EQ(seen, next) << "more than one run of lines missing";
    }
    next = i + 1;
    ++seen;
  }
  ASSERT_TRUE(noticed);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(static_cast<unsigned long long>(seen) + missed, static_cast<unsigned long long>(kLines));
  write("back to normal\n");
  EXPECT_EQ(read_until(terminal.read_end.get(),
                       [](const std::string& t) { return t.find('\n') != std::string::npos; }),
            "back to normal\n");
}

TEST(ConsoleOutletNotice, WaitsForTheReaderAfterAWriteItCouldNotTakeAtAll) {
  // The pipe has room left, but not for the whole of a write larger than the backlog: the
  // write is refused whole, nothing is kept back, and its lines are dropped. The reader has
  // not caught up for all that: the notice waits until the descriptor takes data again.
  base::Pipe terminal = base::make_pipe();
  ::fcntl(terminal.write_end.get(), F_SETPIPE_SZ, 4096);
  ConsoleOutlet outlet(std::move(terminal.write_end), 16 * 1024);
  auto lines = [](int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    return text;
  };
  const std::string shown = lines(0, 50);  // under 3,000 bytes: the pipe's page has room
  outlet.write(shown);
  outlet.write(lines(50, 400));  // some 20,000 bytes at once
  outlet.write(lines(450, 1));
  EXPECT_TRUE(outlet.waiting());
  std::string read(8192, '\0');
  ASSERT_EQ(::read(terminal.read_end.get(), read.data(), read.size()), static_cast<ssize_t>(shown.size()));
  read.resize(shown.size());
  EXPECT_EQ(read, shown);
  outlet.resume();  // the reader is back
  EXPECT_FALSE(outlet.waiting());
  read.assign(8192, '\0');
  const ssize_t n = ::read(terminal.read_end.get(), read.data(), read.size());
  ASSERT_GT(n, 0);
  read.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(read, ConsoleOutlet::dropped_notice(401));
}

TEST(ConsoleOutletNotice, CountsTheLinesItDropped) {
  EXPECT_EQ(ConsoleOutlet::dropped_notice(1),
            "⚠️ 1 console line was not shown (the console reader was too slow); the session log has it\n");
  EXPECT_EQ(ConsoleOutlet::dropped_notice(1234),
            "⚠️ 1234 console lines were not shown (the console reader was too slow); the session log has them\n");
}

}  // namespace
}  // namespace tarnwick::app
