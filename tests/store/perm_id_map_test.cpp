// The map of saved orders by permanent id.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

using PermIds = StoreTest;

// A strategy with an entry and no exit still has both halves walked: the exit side prints {} for
// its data, None for its id and its own line for finding nothing. The whole output is compared
// byte for byte, so a change of wording, indentation or order of steps fails here.
TEST_F(PermIds, OneSavedEntryPrintsTheWholeWalk) {
  StrategyPersistence& store = open();
  // The strike goes in as the whole number 150 and comes out as 150.0 in the printed lines and in
  // the map.
  store.save_entry_order("AAPL", "C", 150, "20240119", 1234, kEntryConfig);
  // The walk prints the whole document first, so its text is taken from the saved file and spliced
  // into the expected output.
  const std::string doc = file();
  // Drops what opening and saving printed, so that the comparison below covers the walk alone.
  take_console();
  const PermIdMap map = store.get_strategies_by_perm_id();
  EXPECT_EQ(take_console(),
            "🔍 GET_STRATEGIES_BY_PERM_ID: Analyzing state...\n"
            "\xEF\xBF\xBD CURRENT STATE: " + doc + "\n"
            "🔎 Processing symbol: AAPL\n"
            "  🔎 Processing option type: C\n"
            "    🔎 Processing strike: $150.0\n"
            "      🔎 Processing expiry: 20240119\n"
            "      📋 Strategy data: {'entry': {'perm_id': 1234, 'config': {'position_size': '1', "
            "'entry_trigger': '151.00', 'entry_exec': '151.50', 'sl_trigger': '149.00', "
            "'sl_exec': '148.50'}}}\n"
            "        📥 Entry data: {'perm_id': 1234, 'config': {'position_size': '1', "
            "'entry_trigger': '151.00', 'entry_exec': '151.50', 'sl_trigger': '149.00', "
            "'sl_exec': '148.50'}}\n"
            "        🆔 Entry PermId: 1234\n"
            "        ✅ Added entry PermId 1234 to map\n"
            "        📤 Exit data: {}\n"
            "        🆔 Exit PermId: None\n"
            "        ❌ No exit PermId found\n"
            "🎯 FINAL PERM_ID_MAP: {1234: {'symbol': 'AAPL', 'option_type': 'C', "
            "'strike_price': 150.0, 'expiry': '20240119', 'order_type': 'entry', 'config': "
            "{'position_size': '1', 'entry_trigger': '151.00', 'entry_exec': '151.50', "
            "'sl_trigger': '149.00', 'sl_exec': '148.50'}}}\n");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.find(1234),
            (StrategyInfo{"AAPL", "C", 150.0, "20240119", "entry", kEntryConfig}));
}

TEST_F(PermIds, EveryOrderWithAnIdEntersInTheDocumentsOrder) {
  // MSFT stands before AAPL, and id 13 before 11, so sorting by symbol or by id could not give the
  // expected order.
  write_file(R"({
    "MSFT": {"P": {"150": {"20240216": {"exit": {"perm_id": 13, "config": {"sl_exec": "1"}}}},
                   "152.5": {"20240216": {"entry": {"perm_id": 0}, "exit": {"perm_id": null}}}}},
    "AAPL": {"C": {"150.0": {"20240119": {"entry": {"perm_id": 11, "config": {"a": "1"}},
                                          "exit": {"perm_id": 12}},
                             "20240216": {"entry": {"perm_id": 13, "config": {"b": "2"}}}}},
             "P": {}}
  })");
  StrategyPersistence& store = open();
  take_console();
  const PermIdMap map = store.get_strategies_by_perm_id();
  const std::string console = take_console();

  std::vector<std::int64_t> order;
  for (const auto& [perm_id, info] : map) order.push_back(perm_id);
  // Traced: MSFT's exit puts 13 first, its strike 152.5 adds nothing, AAPL's first expiry adds 11
  // and 12, and its second expiry meets 13 again, which changes the value but not the place.
  EXPECT_EQ(order, (std::vector<std::int64_t>{13, 11, 12}));
  // 13 met twice: the later record is the value, in the place of the first.
  EXPECT_EQ(*map.find(13), (StrategyInfo{"AAPL", "C", 150.0, "20240216", "entry", {{"b", "2"}}}));
  EXPECT_EQ(*map.find(11), (StrategyInfo{"AAPL", "C", 150.0, "20240119", "entry", {{"a", "1"}}}));
  // The exit of 12 has no config in the file; it still enters the map, with an empty config.
  EXPECT_EQ(*map.find(12), (StrategyInfo{"AAPL", "C", 150.0, "20240119", "exit", {}}));
  // An id of 0 counts as none in this map, although has_active_strategy accepts a saved 0. The
  // console tells 0 and null apart, as 0 and None, but both end in the line for no id found.
  EXPECT_FALSE(map.contains(0));
  EXPECT_EQ(map.find(99), nullptr);

  for (const char* line : {"    🔎 Processing strike: $150.0\n",  // the hand-written key 150
                           "        🆔 Entry PermId: 0\n        ❌ No entry PermId found\n",
                           "        🆔 Exit PermId: None\n        ❌ No exit PermId found\n",
                           "        ✅ Added exit PermId 13 to map\n",
                           "        ✅ Added entry PermId 13 to map\n"})
    EXPECT_NE(console.find(line), std::string::npos) << line;
  // A right without strikes prints its own line and nothing below it.
  EXPECT_NE(console.find("  🔎 Processing option type: P\n🎯 FINAL PERM_ID_MAP: "), std::string::npos);
  EXPECT_NE(console.find("🎯 FINAL PERM_ID_MAP: {13: {'symbol': 'AAPL'"), std::string::npos);
}

TEST_F(PermIds, AnEmptyDocumentGivesAnEmptyMap) {
  StrategyPersistence& store = open();
  // Without a file written first, opening prints its own lines about the missing file; they are
  // dropped here.
  take_console();
  EXPECT_TRUE(store.get_strategies_by_perm_id().empty());
  EXPECT_EQ(take_console(),
            "🔍 GET_STRATEGIES_BY_PERM_ID: Analyzing state...\n"
            "\xEF\xBF\xBD CURRENT STATE: {}\n"
            "🎯 FINAL PERM_ID_MAP: {}\n");
}

TEST_F(PermIds, AStrikeKeyThatIsNoNumberFailsTheWalkAfterItsRight) {
  // Loading checks the shape of the levels but not that a strike key reads as a number, so open()
  // accepts this file and the error comes from the walk.
  write_file(R"({"AAPL": {"C": {"abc": {"20240119": {"entry": {"perm_id": 1}}}}}})");
  StrategyPersistence& store = open();
  take_console();
  EXPECT_THROW(store.get_strategies_by_perm_id(), std::invalid_argument);
  const auto lines = lines_of(take_console());
  // The key is converted before the strike's line is printed, which leaves the right as the last
  // line out.
  EXPECT_EQ(lines.back(), "  🔎 Processing option type: C");
}

}  // namespace
}  // namespace tarnwick::store::testing
