// The Windows console tee on real pipes: the log gets every byte, the console every line
// it keeps up with, and a console that does not read never holds up a writer.
#include "app/console_tee_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "win_pipe.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::make_win_pipe;
using testing::PipeReader;
using testing::WinPipe;
using testing::write_handle;

UniqueHandle create_file(const fs::path& path) {
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string numbered_line(int writer, int i) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(i) + " " +
         std::string(60, 'x') + "\n";
}

class ConsoleTeeWin : public ::testing::Test {
 protected:
  void start(UniqueHandle terminal, std::size_t backlog = ConsoleOutlet::kDefaultBacklog) {
    tee = std::make_unique<ConsoleTee>(std::move(input.read_end), std::move(terminal),
                                       create_file(log_path), backlog);
  }
  void write(std::string_view text) { ASSERT_TRUE(write_handle(input.write_end.get(), text)); }
  std::string log() const { return tarnwick::testing::read_file(log_path); }

  tarnwick::testing::TempDir scratch;
  fs::path log_path = scratch / "log";
  ConsoleTee::Pipe input = ConsoleTee::make_pipe();
  std::unique_ptr<ConsoleTee> tee;
};

TEST_F(ConsoleTeeWin, WritesFromManyThreadsReachBothSidesWholeAndInTheirOrder) {
  WinPipe console = make_win_pipe();
  PipeReader reader(std::move(console.read_end));
  reader.start();
  start(std::move(console.write_end));

  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) write_handle(input.write_end.get(), numbered_line(w, i));
    });
  }
  for (auto& t : writers) t.join();
  tee->flush();

  // Everything written before the flush is in the log, each line whole, each writer's
  // lines in the order written.
  const std::string logged = log();
  std::vector<int> next(kWriters, 0);
  for (const std::string& line : lines_of(logged)) {
    int w = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &w, &i), 2) << line;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(line + "\n", numbered_line(w, i));
    EXPECT_EQ(i, next[w]) << line;
    next[w] = i + 1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines);

  tee.reset();  // the console's write end goes with it
  EXPECT_EQ(reader.all(), logged);
}

TEST_F(ConsoleTeeWin, AStalledConsoleNeverHoldsUpAWriterAndTheLogHasEveryLine) {
  WinPipe console = make_win_pipe(4096);
  PipeReader reader(std::move(console.read_end));  // not reading yet
  start(std::move(console.write_end), 16 * 1024);

  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) write(numbered_line(0, i));
  tee->flush();  // returns although the console has taken almost nothing

  const std::vector<std::string> logged = lines_of(log());
  ASSERT_EQ(logged.size(), static_cast<size_t>(kLines));
  const unsigned long long dropped = tee->terminal_lines_dropped();
  EXPECT_GT(dropped, 0u);

  // Once the console reads again, it gets the lines it was holding and the notices of
  // the lines it was not shown (one for each stretch of dropped lines): together every
  // line, each shown one where the log has it.
  reader.start();
  const std::regex notice(R"(⚠️ (\d+) console lines? (was|were) not shown \(the console reader was too slow\); )"
                          R"(the session log has (it|them))");
  std::vector<std::string> shown;
  unsigned long long counted = 0;
  const auto take_stock = [&](const std::string& text) {
    shown.clear();
    counted = 0;
    for (const std::string& line : lines_of(text)) {
      std::smatch m;
      if (std::regex_match(line, m, notice)) {
        counted += std::stoull(m[1]);
      } else {
        shown.push_back(line);
      }
    }
    return counted == dropped;
  };
  take_stock(reader.wait_until(take_stock));
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(shown.size() + dropped, static_cast<size_t>(kLines));
  size_t at = 0;
  for (const std::string& line : shown) {
    while (at < logged.size() && logged[at] != line) ++at;
    ASSERT_LT(at, logged.size()) << "not in the log, or out of order: " << line;
  }
  tee.reset();  // before the reader, which reads on until the console's write end is gone
}

TEST_F(ConsoleTeeWin, AConsoleWhoseReaderIsGoneLeavesTheLogGoingOn) {
  WinPipe console = make_win_pipe(4096);
  console.read_end.reset();
  start(std::move(console.write_end));
  for (int i = 0; i < 200; ++i) write(numbered_line(0, i));
  tee->flush();
  EXPECT_EQ(lines_of(log()).size(), 200u);
  EXPECT_TRUE(tee->terminal_failed());
}

TEST_F(ConsoleTeeWin, WithoutAConsoleTheLogAloneIsWritten) {
  start(UniqueHandle());
  write("one\r\ntwo\r\n");
  tee->flush();
  EXPECT_EQ(log(), "one\r\ntwo\r\n");
  EXPECT_TRUE(tee->terminal_failed());
}

TEST_F(ConsoleTeeWin, EndsWhenEveryWriterHasGoneAndKeepsWhatWasInThePipe) {
  start(UniqueHandle());
  write("last words\n");
  input.write_end.reset();
  tee->flush();  // returns: the thread has taken everything and stopped
  tee.reset();
  EXPECT_EQ(log(), "last words\n");
}

TEST(ConsoleOutletWin, AnythingButAConsoleGetsTheBytesAsTheyAre) {
  WinPipe console = make_win_pipe();
  PipeReader reader(std::move(console.read_end));
  reader.start();
  {
    ConsoleOutlet outlet(std::move(console.write_end));
    outlet.write("● running\n⚠️ check\n");
    EXPECT_TRUE(outlet.drain(std::chrono::seconds(30)));
  }
  EXPECT_EQ(reader.all(), "● running\n⚠️ check\n");
}

}  // namespace
}  // namespace tarnwick::app
