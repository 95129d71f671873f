// Removing the saved strategies whose position is gone.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

using Cleanup = StoreTest;

// Most tests here use this single position; its strike is a number, while the document spells
// strikes as text keys.
const std::vector<PositionIdentity> kAaplCall = {{"AAPL", "C", 150.0, "20240119"}};

// Removing the one MSFT expiry empties its strike, then the option, then the symbol. The expected
// console text fixes that order, from the innermost level outwards, with one save after all the
// removals.
TEST_F(Cleanup, ASymbolWhoseOnlyStrategyIsOrphanedGoesLevelByLevel) {
  write_file(R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1}}}}},)"
             R"("MSFT":{"P":{"300.0":{"20240216":{"exit":{"perm_id":2}}}}}})");
  StrategyPersistence& store = open();
  const std::string before = layout(file());
  const std::string after = layout(R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1}}}}}})");
  // Drops what opening the store printed, so the comparison below covers the cleanup alone.
  take_console();
  EXPECT_EQ(store.cleanup_orphaned_strategies(kAaplCall), 1);
  EXPECT_EQ(take_console(),
            "🧹 CLEANUP START: Checking for orphaned strategies...\n"
            "\xEF\xBF\xBD CURRENT STATE: " + before + "\n"
            "📍 CURRENT POSITIONS: 1 positions\n"
            "  📍 Active position: AAPL:C:150.0:20240119\n"
            "🎯 ACTIVE COMBINATIONS: {'AAPL:C:150.0:20240119'}\n"
            "✅ STRATEGY HAS POSITION: AAPL:C:150.0:20240119\n"
            "🗑️ ORPHANED STRATEGY FOUND: MSFT:P:300.0:20240216\n"
            "🧹 Cleaned up orphaned strategy: MSFT P $300.0 20240216\n"
            "📝 Strike MSFT P $300.0 marked for removal (no expiries left)\n"
            "🧹 Cleaned up empty strike: MSFT P $300.0\n"
            "📝 Option MSFT P marked for removal (no strikes left)\n"
            "🗑️ Removed empty option: MSFT P\n"
            "📝 Symbol MSFT marked for removal (no options left)\n"
            "🗑️ Removed empty symbol: MSFT\n"
            "📝 SAVING STATE: Writing to " + path() + "\n"
            "📊 STATE CONTENT: " + after + "\n"
            "✅ STATE SAVED: File exists, size: " + std::to_string(size_on_disk(after)) + " bytes\n"
            "✅ CLEANUP COMPLETE: Cleaned up 1 orphaned strategies\n"
            "\xEF\xBF\xBD FINAL STATE: " + after + "\n");
  // The file is written compact above, so this also checks that the save uses the full layout.
  EXPECT_EQ(file(), after);
}

// Each case checks the returned count, the console and the file together. The count covers
// expiries that were removed, not levels that were already empty.
TEST_F(Cleanup, KeepsExactlyTheStrategiesThatHaveAPosition) {
  const std::vector<PositionIdentity> two_calls = {{"AAPL", "C", 150.0, "20240119"},
                                                   {"AAPL", "C", 150.0, "20240216"}};
  // Strikes match by value: "150" and "150.00" both fit 150.0 and keep their spelling. Expiry and
  // right match as text, so "20240119 " with a trailing space and a lower-case "c" are both
  // orphans, which gives 2 removals and an empty document.
  const struct {
    const char* name;
    std::string initial;  // compact, so any rewrite shows
    std::vector<PositionIdentity> positions;
    int removed;
    std::string expected;  // compact, the document after the call
  } cases[] = {
      {"empty document", "{}", kAaplCall, 0, "{}"},
      {"every strategy has its position",
       R"({"AAPL":{"C":{"150.0":{"20240119":{},"20240216":{}}}}})", two_calls, 0,
       R"({"AAPL":{"C":{"150.0":{"20240119":{},"20240216":{}}}}})"},
      {"one of two expiries orphaned",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1}},"20240315":{}}}}})",
       kAaplCall, 1, R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1}}}}}})"},
      {"two orphans under two symbols",
       R"({"A":{"C":{"1.0":{"1":{}}}},"AAPL":{"C":{"150.0":{"20240119":{}}}},"B":{"P":{"2.0":{"2":{}}}}})",
       kAaplCall, 2, R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})"},
      {"hand-written strikes match the number",
       R"({"AAPL":{"C":{"150":{"20240119":{}},"150.00":{"20240216":{}}}}})", two_calls, 0,
       R"({"AAPL":{"C":{"150":{"20240119":{}},"150.00":{"20240216":{}}}}})"},
      {"expiry and right compared exactly",
       R"({"AAPL":{"C":{"150.0":{"20240119 ":{}}},"c":{"150.0":{"20240119":{}}}}})", kAaplCall, 2,
       "{}"},
      {"the same position twice",
       R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})",
       {kAaplCall[0], kAaplCall[0]}, 0, R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})"},
      {"levels already empty go without a save",
       R"({"X":{},"AAPL":{"C":{"150.0":{"20240119":{}},"151.0":{}},"P":{}}})", kAaplCall, 0,
       R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})"},
      {"no positions at all", R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1}}}}}})",
       {}, 1, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before open(), so the store starts from this case's document and not from what the
    // last case left.
    write_file(c.initial);
    StrategyPersistence& store = open();
    take_console();
    EXPECT_EQ(store.cleanup_orphaned_strategies(c.positions), c.removed);
    const std::string console = take_console();
    // One save per cleanup, however many strategies go: the case with two orphans still expects a
    // single line.
    EXPECT_EQ(count_lines_starting(console, "📝 SAVING STATE: "), c.removed > 0 ? 1 : 0);
    // Positions are listed as given, so the same position passed twice gives two lines.
    EXPECT_EQ(count_lines_starting(console, "  📍 Active position: "), int(c.positions.size()));
    // The final state must be the last thing printed. If the text is absent, rfind gives npos and
    // substr throws, which fails the test.
    EXPECT_EQ(console.substr(console.rfind("\xEF\xBF\xBD FINAL STATE: ")),
              "\xEF\xBF\xBD FINAL STATE: " + layout(c.expected) + "\n");
    if (c.removed > 0) {
      EXPECT_EQ(file(), layout(c.expected));
    } else {
      // With no strategy removed the file must keep its exact bytes. In the case with empty
      // levels, X, P and 151.0 are gone from the printed state but still in the file.
      EXPECT_EQ(file(), c.initial);
      EXPECT_NE(console.find("✅ CLEANUP COMPLETE: No orphaned strategies found\n"), std::string::npos);
    }
  }
}

// The store has no strategies to check here, yet the combinations are still printed. The repeated
// AAPL position appears once, and strikes are shown with a decimal: 150 as 150.0, 152.5 unchanged.
TEST_F(Cleanup, ListsEachActiveCombinationOnce) {
  StrategyPersistence& store = open();
  take_console();
  store.cleanup_orphaned_strategies(std::vector<PositionIdentity>{
      {"AAPL", "C", 150, "20240119"}, {"MSFT", "P", 152.5, "N/A"}, {"AAPL", "C", 150, "20240119"}});
  EXPECT_NE(take_console().find(
                "🎯 ACTIVE COMBINATIONS: {'AAPL:C:150.0:20240119', 'MSFT:P:152.5:N/A'}\n"),
            std::string::npos);
}

TEST_F(Cleanup, TakesTheEnginesPositionRecords) {
  // The members stand in a different order from those of PositionIdentity, with the strike ahead
  // of the right, so they have to be read by name: symbol, right, strikePrice and expiry.
  struct Record {  // fields beyond the four are not read
    std::string account, symbol, secType;
    double strikePrice;
    std::string right, expiry;
  };
  write_file(R"({"AAPL":{"C":{"150.0":{"20240119":{}}}},"MSFT":{"C":{"1.0":{"1":{}}}}})");
  const std::vector<Record> records = {{"DU1", "AAPL", "OPT", 150.0, "C", "20240119"}};
  EXPECT_EQ(open().cleanup_orphaned_strategies(records), 1);
  EXPECT_EQ(file(), layout(R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})"));
}

// The strategy under A has no position either, so the unchanged file also shows that no partial
// cleanup is saved when the key "abc" fails.
TEST_F(Cleanup, AStrikeKeyThatIsNoNumberFailsAndSavesNothing) {
  const std::string initial = R"({"A":{"C":{"1.0":{"1":{}}}},"B":{"C":{"abc":{"1":{}}}}})";
  write_file(initial);
  StrategyPersistence& store = open();
  take_console();
  EXPECT_THROW(store.cleanup_orphaned_strategies(kAaplCall), std::invalid_argument);
  const std::string console = take_console();
  // The closing messages must be missing too, or the console would report a cleanup that did not
  // finish.
  EXPECT_EQ(console.find("CLEANUP COMPLETE"), std::string::npos);
  EXPECT_EQ(console.find("FINAL STATE"), std::string::npos);
  EXPECT_EQ(file(), initial);
}

}  // namespace
}  // namespace tarnwick::store::testing
