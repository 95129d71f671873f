// The strategy-state file written behind its changes: the latest document reaches the file,
// every save gets its result line in order, and nothing asked for is lost when the writer goes;
// a save that fails says so and the next one writes the whole document.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/state_file_writer.h"
#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

class StateFileWriterTest : public StoreTest {
 protected:
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<WriteOutcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  StateFileWriter::Report keep() {
    return [this](const WriteOutcome& outcome) {
      std::lock_guard lock(mutex_);
      reports_.push_back(outcome.line);
      outcomes_.push_back(outcome);
    };
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<WriteOutcome> outcomes_;
};

TEST_F(StateFileWriterTest, ABurstOfWritesEndsWithTheLatestBytesAndOneLinePerWrite) {
  {
    StateFileWriter writer(keep());
    for (int i = 0; i < 200; ++i) writer.write(path(), "{\"n\": " + std::to_string(1000 + i) + "}");
    writer.wait_idle();
    EXPECT_EQ(file(), "{\"n\": 1199}");
    EXPECT_EQ(reports().size(), 200u);
    EXPECT_EQ(reports().back(), "✅ STATE SAVED: File exists, size: 11 bytes");
    writer.write(path(), "{}");
  }  // the last write is made before the writer goes
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(reports().size(), 201u);
  EXPECT_EQ(reports().back(), "✅ STATE SAVED: File exists, size: 2 bytes");
}

TEST_F(StateFileWriterTest, AFailedWriteIsReportedAndAWriteAfterCloseIsMadeAtOnce) {
  StateFileWriter writer(keep());
  writer.write((dir() / "missing" / "strategy_state.json").string(), "{}");
  writer.wait_idle();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].rfind("❌ ERROR saving strategy state: [Errno 2] No such file or directory: ", 0), 0u)
      << reports()[0];
  writer.close();
  writer.write(path(), "{}");  // in the caller, reported before the call returns
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(reports().back(), "✅ STATE SAVED: File exists, size: 2 bytes");
}

// A write asked for while the writer closes, from another thread, is made and reported:
// whether it comes before the thread's last look, between that and the close's end, or after.
TEST_F(StateFileWriterTest, AWriteAskedForWhileTheWriterClosesIsNotLost) {
  for (std::uint64_t run = 1; run <= 200; ++run) {
    const std::string bytes = "{\"run\": " + std::to_string(run) + "}";
    {
      StateFileWriter writer(keep());
      std::thread other([&] { writer.write(path(), bytes, run); });
      writer.close();
      other.join();
      writer.wait_idle();
      ASSERT_EQ(file(), bytes) << "run " << run;
    }
    ASSERT_FALSE(outcomes().empty()) << "run " << run;
    EXPECT_EQ(outcomes().back().number, run);
    EXPECT_TRUE(outcomes().back().saved);
  }
  EXPECT_EQ(outcomes().size(), 200u);
}

TEST_F(StateFileWriterTest, AStoreWritingBehindSavesLikeOneWritingInPlace) {
  std::vector<std::string> lines;
  std::mutex m;
  {
    auto& store = open();
    store.write_behind([&](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back(line);
    });
    store.save_entry_order("AAPL", "C", 150, "20250117", 7, kEntryConfig);
    store.save_exit_order("AAPL", "C", 150, "20250117", 8, kExitConfig);
    store.finish_writing_behind();
  }
  const std::string console = take_console();
  EXPECT_EQ(count_lines_starting(console, "📝 SAVING STATE: Writing to "), 2);
  EXPECT_EQ(count_lines_starting(console, "✅ STATE SAVED"), 0);  // they went to the report
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "✅ STATE SAVED: File exists, size: " + std::to_string(size_on_disk(file())) + " bytes");
  StrategyPersistence reread(path(), console_);
  const auto saved = reread.get_strategy("AAPL", "C", 150, "20250117");
  ASSERT_TRUE(saved && saved->entry && saved->exit);
  EXPECT_EQ(saved->entry->perm_id, 7);
  EXPECT_EQ(saved->exit->perm_id, 8);
}

// A save that cannot be written (a directory where the file goes) is told as failed, with why;
// the document keeps the change, and the next save, at the next change, writes it with the rest.
TEST_F(StateFileWriterTest, AFailedSaveIsToldAndTheNextSaveWritesWhatItLost) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written in place");
    std::filesystem::remove_all(path());
    std::mutex m;
    std::condition_variable told;
    std::vector<StrategyPersistence::SaveOutcome> seen;
    const auto wait_for = [&](std::size_t n) {
      std::unique_lock lock(m);
      return told.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    };
    {
      StrategyPersistence store(path(), console_);
      store.watch_saves([&](const StrategyPersistence::SaveOutcome& outcome) {
        std::lock_guard lock(m);
        seen.push_back(outcome);
        told.notify_all();
      });
      if (behind) store.write_behind([](const std::string&) {});
      std::filesystem::create_directory(path());
      store.save_entry_order("AAPL", "C", 150, "20250117", 7, kEntryConfig);
      EXPECT_EQ(store.save_number(), 1u);
      ASSERT_TRUE(wait_for(1));
      std::filesystem::remove(path());
      store.save_exit_order("AAPL", "C", 150, "20250117", 8, kExitConfig);
      store.finish_writing_behind();
    }
    ASSERT_TRUE(wait_for(2));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 1u);
    EXPECT_FALSE(seen[0].saved);
    EXPECT_EQ(seen[0].failure, std::string(kDirectoryInPlaceOfFile) + ": '" + quoted_in_error(path()) + "'");
    EXPECT_EQ(seen[0].short_failure, kDirectoryInPlaceOfFile);
    EXPECT_EQ(seen[0].line, "❌ ERROR saving strategy state: " + seen[0].failure);
    EXPECT_EQ(seen[1].number, 2u);
    EXPECT_TRUE(seen[1].saved);
    StrategyPersistence reread(path(), console_);
    const auto saved = reread.get_strategy("AAPL", "C", 150, "20250117");
    ASSERT_TRUE(saved && saved->entry && saved->exit);
    EXPECT_EQ(saved->entry->perm_id, 7);
    EXPECT_EQ(saved->exit->perm_id, 8);
  }
}

}  // namespace
}  // namespace tarnwick::store::testing
