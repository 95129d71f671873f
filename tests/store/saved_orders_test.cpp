// Saving, looking up and removing the entry and stop-loss records of a position.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

using SavedOrders = StoreTest;

// One strategy with both records, in compact form. Cases use it as the starting file and, passed
// through layout(), as the expected result.
constexpr const char* kBoth =
    R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}},)"
    R"("exit":{"perm_id":12,"config":{"b":"2"}}}}}}})";

// Each case starts from a given file, runs one operation on a freshly opened store and checks the
// file, the number of writes and the console. Together the cases fix the rules: a save replaces
// the whole record of its leg, a removal prunes the levels it leaves empty, and an operation that
// changes nothing neither writes nor prints.
TEST_F(SavedOrders, SaveAndRemoveKeepTheDocumentAndTheFileInStep) {
  using Op = std::function<void(StrategyPersistence&)>;
  // An order id saved earlier survives a save without one if the permanent id is unchanged: 11
  // keeps 501, while a save under 21 drops it. A hold needs an existing strategy to attach to, and
  // it does not keep a strategy alive: once the last record goes, the levels are pruned with the
  // hold still in them.
  const struct {
    const char* name;
    std::string initial;  // compact, so any rewrite shows
    // Takes the store by reference, so a case can chain several calls on the same document in
    // memory.
    Op op;
    std::string expected;  // compact; "" when the file must stay as it was
    int saves;             // "📝 SAVING STATE" lines
    // One line is printed for each level that had to be made: four from an empty document (symbol,
    // right, strike, expiry), two for a new strike under an existing right, none when the expiry
    // is already there.
    int creations;         // "➕ Created" lines
    // The start of the line a removal prints, or null when the operation must not report a removal
    // at all.
    const char* removed_line;
  } cases[] = {
      {"entry into an empty document", "{}",
       [](auto& s) { s.save_entry_order("AAPL", "C", 150, "20240119", 11, {{"a", "1"}}); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}}}}}}})", 1,
       4, nullptr},
      {"exit beside an entry keeps the entry",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}}}}}}})",
       [](auto& s) { s.save_exit_order("AAPL", "C", 150.0, "20240119", 12, {{"b", "2"}}); },
       kBoth, 1, 0, nullptr},
      {"entry again replaces the whole record", kBoth,
       [](auto& s) { s.save_entry_order("AAPL", "C", 150, "20240119", 21, {{"c", "3"}}); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":21,"config":{"c":"3"}},)"
       R"("exit":{"perm_id":12,"config":{"b":"2"}}}}}}})",
       1, 0, nullptr},
      {"a new strike goes after the others and after a sibling expiry", kBoth,
       [](auto& s) { s.save_exit_order("AAPL", "C", 152.5, "20240119", 13, {}); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}},)"
       R"("exit":{"perm_id":12,"config":{"b":"2"}}}},"152.5":{"20240119":{"exit":{"perm_id":13,"config":{}}}}}}})",
       1, 2, nullptr},
      {"removing the entry leaves the exit and every level", kBoth,
       [](auto& s) { s.remove_entry_order("AAPL", "C", 150.0, "20240119"); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"exit":{"perm_id":12,"config":{"b":"2"}}}}}}})", 1, 0,
       "Removed entry order: AAPL C $150.0 20240119"},
      {"removing the last record prunes up to the symbol",
       R"({"X":{},"AAPL":{"C":{"150.0":{"20240119":{"exit":{"perm_id":12}}}}}})",
       [](auto& s) { s.remove_exit_order("AAPL", "C", 150, "20240119"); }, R"({"X":{}})", 1, 0,
       "Removed exit order: AAPL C $150.0 20240119"},
      {"pruning stops at a strike with a second expiry",
       R"({"AAPL":{"C":{"150.0":{"1":{"entry":{"perm_id":1}},"2":{"entry":{"perm_id":2}}}}}})",
       [](auto& s) { s.remove_entry_order("AAPL", "C", 150, "1"); },
       R"({"AAPL":{"C":{"150.0":{"2":{"entry":{"perm_id":2}}}}}})", 1, 0,
       "Removed entry order: AAPL C $150.0 1"},
      {"entry then exit of a strategy with both writes twice", kBoth,
       [](auto& s) {
         // The exit is still there after this call, so the strategy stays and the file is written
         // once; the next call removes the last record, prunes up to the symbol and writes again,
         // which makes two saves.
         s.remove_entry_order("AAPL", "C", 150, "20240119");
         s.remove_exit_order("AAPL", "C", 150, "20240119");
       },
       "{}", 2, 0, "Removed exit order: AAPL C $150.0 20240119"},
      {"entry then exit of a strategy with only an entry writes once",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11}}}}}})",
       [](auto& s) {
         // This removes the only record and prunes the strategy with it, so the exit removal that
         // follows finds nothing and returns without a second write.
         s.remove_entry_order("AAPL", "C", 150, "20240119");
         s.remove_exit_order("AAPL", "C", 150, "20240119");
       },
       "{}", 1, 0, "Removed entry order: AAPL C $150.0 20240119"},
      {"an order id is kept beside the permanent id", "{}",
       [](auto& s) { s.save_entry_order("AAPL", "C", 150, "20240119", 11, {{"a", "1"}}, 501); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"},"order_id":501}}}}}})", 1, 4,
       nullptr},
      {"the same order saved again without its id keeps it",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"},"order_id":501}}}}}})",
       [](auto& s) { s.save_entry_order("AAPL", "C", 150, "20240119", 11, {{"c", "3"}}); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"c":"3"},"order_id":501}}}}}})", 1, 0,
       nullptr},
      {"another order saved without an id keeps none of the old one's",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"},"order_id":501}}}}}})",
       [](auto& s) { s.save_entry_order("AAPL", "C", 150, "20240119", 21, {{"a", "1"}}); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":21,"config":{"a":"1"}}}}}}})", 1, 0, nullptr},
      {"a hold is kept beside the records", kBoth,
       [](auto& s) { s.set_held("AAPL", "C", 150, "20240119", "entry order 7 made inactive"); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}},)"
       R"("exit":{"perm_id":12,"config":{"b":"2"}},"held":"entry order 7 made inactive"}}}}})",
       1, 0, nullptr},
      {"a hold lifted leaves the records as they were",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}},"held":"x"}}}}})",
       [](auto& s) { s.set_held("AAPL", "C", 150, "20240119", std::nullopt); },
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11,"config":{"a":"1"}}}}}}})", 1, 0, nullptr},
      {"the same hold again writes nothing",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11},"held":"x"}}}}})",
       [](auto& s) { s.set_held("AAPL", "C", 150, "20240119", "x"); }, "", 0, 0, nullptr},
      {"no hold without a record", "{}", [](auto& s) { s.set_held("AAPL", "C", 150, "20240119", "x"); }, "", 0, 0,
       nullptr},
      {"the last record removed takes its hold along",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"exit":{"perm_id":12},"held":"x"}}}}})",
       [](auto& s) { s.remove_exit_order("AAPL", "C", 150, "20240119"); }, "{}", 1, 0,
       "Removed exit order: AAPL C $150.0 20240119"},
      {"removal without a saved strategy", kBoth,
       [](auto& s) { s.remove_entry_order("AAPL", "P", 150, "20240119"); }, "", 0, 0, nullptr},
      {"removal of a member the strategy lacks",
       R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":11}}}}}})",
       [](auto& s) { s.remove_exit_order("AAPL", "C", 150, "20240119"); }, "", 0, 0, nullptr},
      {"an empty strategy stays", R"({"AAPL":{"C":{"150.0":{"20240119":{}}}}})",
       [](auto& s) { s.remove_entry_order("AAPL", "C", 150, "20240119"); }, "", 0, 0, nullptr},
      {"a hand-written strike 150 is not the key 150.0",
       R"({"AAPL":{"C":{"150":{"20240119":{"entry":{"perm_id":11}}}}}})",
       [](auto& s) { s.remove_entry_order("AAPL", "C", 150, "20240119"); }, "", 0, 0, nullptr},
      {"keys are taken as given: no trimming, no change of case", kBoth,
       [](auto& s) { s.remove_entry_order("aapl", "C", 150, "20240119 "); }, "", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before the store is opened, so nothing an earlier case left behind
    // reaches this one.
    write_file(c.initial);
    StrategyPersistence& store = open();
    // The lines printed while loading are dropped, so the counts below belong to the operation
    // alone.
    take_console();
    c.op(store);
    const std::string console = take_console();
    // A save writes the indented layout while the starting text is compact, so finding the compact
    // text again proves that no save took place, not even one with the same content.
    EXPECT_EQ(file(), c.expected.empty() ? c.initial : layout(c.expected));
    EXPECT_EQ(count_lines_starting(console, "📝 SAVING STATE: "), c.saves);
    EXPECT_EQ(count_lines_starting(console, "➕ Created new "), c.creations);
    if (c.removed_line) {
      // Counting exactly one also catches a removal that reports itself twice.
      EXPECT_EQ(count_lines_starting(console, c.removed_line), 1) << console;
    } else {
      EXPECT_EQ(console.find("Removed "), std::string::npos) << console;
    }
    // An operation with nothing to do must be silent altogether; the counts above would miss a
    // stray line of another kind.
    if (c.saves == 0) {
      EXPECT_EQ(console, "");
    }
  }
}

// The order ids kept beside the permanent ids: the highest of them keeps a new run's ids above
// every id an earlier run's orders had. A reader that knows nothing of the member reads the
// records as before.
TEST_F(SavedOrders, TheHighestKeptOrderIdIsFoundAndTheRecordsReadAsBefore) {
  const struct {
    const char* name;
    const char* file;
    // The result is 0 when no record has a usable order id, as in the first case.
    std::int64_t highest;
  } cases[] = {
      {"no file member", kBoth, 0},
      {"entries and stop-loss records",
       R"({"AAPL":{"C":{"150.0":{"1":{"entry":{"perm_id":11,"config":{"a":"1"},"order_id":640},)"
       R"("exit":{"perm_id":12,"config":{"b":"2"},"order_id":702}}}}},)"
       R"("MSFT":{"P":{"400.0":{"1":{"entry":{"perm_id":13,"order_id":655}}}}}})",
       702},
      {"an id that is no integer counts for nothing",
       R"({"AAPL":{"C":{"150.0":{"1":{"entry":{"perm_id":11,"order_id":"900"},"exit":{"perm_id":12,"order_id":7}}}}}})",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    StrategyPersistence& store = open();
    // The search covers both legs of every symbol: of 640, 702 and 655 the highest is 702, on an
    // exit in the middle of the document. The text "900" is skipped, not converted, which leaves
    // 7.
    EXPECT_EQ(store.highest_order_id(), c.highest);
    // An order id of the wrong type does not make the document invalid, unlike a permanent id of
    // the wrong type, which makes the whole file unreadable.
    EXPECT_NO_THROW(parse_document(c.file));
  }
  // The second case has order ids on both legs; the records looked up from it compare equal to
  // ones built from a permanent id and a config alone.
  write_file(cases[1].file);
  EXPECT_EQ(open().get_strategy("AAPL", "C", 150, "1"),
            (SavedStrategy{SavedOrder{11, {{"a", "1"}}}, SavedOrder{12, {{"b", "2"}}}}));
}

TEST_F(SavedOrders, LookUpFindsTheRecordsOfAPosition) {
  // The expiry keys here are labels for what each strategy holds, which works because keys are
  // matched as plain text. The strike 150 is asked for under the key 150.0, so the strategy under
  // the hand-written key 150 is out of reach.
  write_file(R"({"AAPL":{"C":{
      "150.0":{"exit only":{"exit":{"perm_id":12,"config":{"sl_exec":"94.50"}}},
               "zero":{"entry":{"perm_id":0}},
               "null":{"entry":{"perm_id":null},"exit":{"perm_id":null}},
               "no id":{"entry":{"config":{"a":"1"}}},
               "empty":{}},
      "150":{"hand":{"entry":{"perm_id":5}}}}}})");
  StrategyPersistence& store = open();
  const struct {
    const char* expiry;
    double strike;
    // Found means that the strategy level exists, even if it is empty. Active needs a permanent id
    // on at least one leg: 0 is enough, null or a missing member is not.
    bool found;
    bool active;
  } cases[] = {
      {"exit only", 150, true, true}, {"zero", 150, true, true},  {"null", 150, true, false},
      {"no id", 150, true, false},    {"empty", 150, true, false}, {"missing", 150, false, false},
      {"hand", 150, false, false},    {"zero", 151, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    EXPECT_EQ(store.get_strategy("AAPL", "C", c.strike, c.expiry).has_value(), c.found);
    EXPECT_EQ(store.has_active_strategy("AAPL", "C", c.strike, c.expiry), c.active);
  }
  // The absent entry comes back as an empty optional, not as a record with default values.
  EXPECT_EQ(store.get_strategy("AAPL", "C", 150, "exit only"),
            (SavedStrategy{std::nullopt, SavedOrder{12, {{"sl_exec", "94.50"}}}}));
  // An empty strategy gives a value with neither leg set, which differs from the empty optional
  // returned for an expiry that is not there.
  EXPECT_EQ(store.get_strategy("AAPL", "C", 150, "empty"), SavedStrategy{});
  EXPECT_FALSE(store.has_active_strategy("MSFT", "C", 150, "zero"));
  // Whether a saved order is a given one, answered as the looked-up record would.
  const struct {
    const char* expiry;
    const char* member;
    std::int64_t perm_id;
    ConfigMap config;
    // The id and the config must both match exactly, in both directions: a config with fewer or
    // with more settings than the saved one is another order. A null or missing id does not match
    // 0.
    bool held;
  } orders[] = {
      {"exit only", "exit", 12, {{"sl_exec", "94.50"}}, true},
      {"exit only", "exit", 13, {{"sl_exec", "94.50"}}, false},   // another order
      {"exit only", "exit", 12, {{"sl_exec", "94.25"}}, false},   // other settings
      {"exit only", "exit", 12, {}, false},                       // fewer settings
      {"exit only", "exit", 12, {{"sl_exec", "94.50"}, {"x", "1"}}, false},
      {"exit only", "entry", 12, {{"sl_exec", "94.50"}}, false},  // the other leg
      {"zero", "entry", 0, {}, true},                             // no settings saved
      {"null", "entry", 0, {}, false},                            // no permanent id
      {"no id", "entry", 0, {{"a", "1"}}, false},
      {"empty", "entry", 0, {}, false},
      {"missing", "entry", 0, {}, false},
  };
  for (const auto& o : orders) {
    // Several rows share an expiry, so the trace adds the leg and the id to tell them apart.
    SCOPED_TRACE(std::string(o.expiry) + " " + o.member + " " + std::to_string(o.perm_id));
    EXPECT_EQ(store.holds_saved_order("AAPL", "C", 150, o.expiry, o.member, o.perm_id, o.config), o.held);
    // The same answer is worked out from the full record and checked against the same expected
    // value, so the direct query and the look-up cannot drift apart unnoticed.
    const auto saved = store.get_strategy("AAPL", "C", 150, o.expiry);
    // A missing strategy becomes an empty leg, so the next line needs no separate case for it.
    // Because one branch is nullopt, the expression yields a temporary copy of the leg, whose life
    // the reference extends.
    const auto& leg = !saved ? std::nullopt : std::string_view(o.member) == "entry" ? saved->entry : saved->exit;
    EXPECT_EQ(leg && leg->perm_id == o.perm_id && leg->config == o.config, o.held);
  }

  // Looking up writes nothing and inserts nothing.
  EXPECT_EQ(take_console().find("SAVING"), std::string::npos);
  // The file was written by hand with its own spacing, so it is brought into the saved layout
  // before the comparison.
  const std::string before = layout(file());
  // Saving puts the document in memory on disk; a level inserted by one of the look-ups, such as
  // MSFT or the missing expiry, would show up in the file.
  store.save_state();
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace tarnwick::store::testing
