// The strategy-state file written behind its changes: the latest document reaches the file,
// every save gets its result line in order, and nothing asked for is lost when the writer goes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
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
  StateFileWriter::Report keep() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      reports_.push_back(line);
    };
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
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

}  // namespace
}  // namespace tarnwick::store::testing
