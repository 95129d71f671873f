// The form rules as one table over both rights: blanks, texts that are no number (the
// non-finite ones included), the range rules and their bounds; and the one reader the form
// and the engine's orders share.
#include "gui/strategy_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <locale>
#include <optional>

#include "base/number_text.h"
#include "engine/hedge_orders.h"

namespace tarnwick::gui {
namespace {

// One row holds the typed texts as they stand, so blanks and unreadable numbers fit in the same
// table as plain values. The expected messages are compared for equality, so a surplus message
// fails a row just as a missing one does.
struct RuleCase {
  const char* name;
  // For "C" the entry trigger lies at or above the strike, the entry limit above that trigger, the
  // stop-loss trigger below it and the stop-loss limit lower still. "P" turns each of these
  // comparisons round: with strike 150, a trigger of 149.99 fails a call and 150.01 fails a put.
  const char* right;
  // Signed, but the size is held against its magnitude: a holding of -5 refuses a size of 6 with
  // "Must be ≤ 5.0", while -2 accepts a size of 2.
  double position;
  // position_size, entry_trigger, entry_exec, sl_trigger, sl_exec
  std::array<const char*, 5> texts;
  // Empty when the form accepts the row. The rules apply in stages: a blank field holds back the
  // messages for unreadable numbers, and an unreadable number holds back the range rules. Range
  // faults are then reported together, up to one for each of the five fields.
  FieldMessages expected;
};

// Strike 150 throughout.
const RuleCase kCases[] = {
    {"call defaults", "C", -2, {"2", "151.00", "151.50", "149.00", "148.50"}, {}},
    {"put defaults", "P", -2, {"2", "149.00", "148.50", "151.00", "151.50"}, {}},
    {"no right takes the put rules", "N/A", 2, {"2", "149.00", "148.50", "151.00", "151.50"}, {}},
    {"blanks around numbers", "C", 2, {" 2 ", "\t151", "151.5 ", " 149", "148.5\n"}, {}},
    {"size blank", "C", 2, {"   ", "151", "151.5", "149", "148.5"}, {{"position_size", "Required field"}}},
    {"required hides invalid", "C", 2, {"", "abc", "151.5", "149", "148.5"},
     {{"position_size", "Required field"}}},
    {"all blank", "P", 2, {"", "", "", "", ""},
     {{"position_size", "Required field"}, {"entry_trigger", "Required field"},
      {"entry_exec", "Required field"}, {"sl_trigger", "Required field"}, {"sl_exec", "Required field"}}},
    {"invalid hides ranges", "C", 2, {"abc", "1.2.3", "100", "149", "148.5"},
     {{"position_size", "Invalid number"}, {"entry_trigger", "Invalid number"}}},
    {"malformed numbers", "C", 2, {"--5", "1,5", "1e", "0x10", "1_000"},
     {{"position_size", "Invalid number"}, {"entry_trigger", "Invalid number"},
      {"entry_exec", "Invalid number"}, {"sl_trigger", "Invalid number"}, {"sl_exec", "Invalid number"}}},
    {"non-finite numbers", "C", 2, {"nan", "inf", "-inf", "1e400", "Infinity"},
     {{"position_size", "Invalid number"}, {"entry_trigger", "Invalid number"},
      {"entry_exec", "Invalid number"}, {"sl_trigger", "Invalid number"}, {"sl_exec", "Invalid number"}}},
    {"nan entry limit", "P", 2, {"1", "149", "NaN", "151", "151.5"}, {{"entry_exec", "Invalid number"}}},
    {"exponent and signs read", "C", 2, {"+1.5", "1.51e2", "151.5", ".149e3", "148.5"}, {}},
    {"fractional size", "C", 2, {"1.5", "151", "151.5", "149", "148.5"}, {}},
    {"size below one", "C", 2, {"0.5", "151", "151.5", "149", "148.5"}, {{"position_size", "Must be ≥ 1"}}},
    {"size above held", "C", -5, {"6", "151", "151.5", "149", "148.5"}, {{"position_size", "Must be ≤ 5.0"}}},
    {"size equal to held", "P", 5, {"5", "149", "148.5", "151", "151.5"}, {}},
    {"size negative", "P", 5, {"-1", "149", "148.5", "151", "151.5"}, {{"position_size", "Must be ≥ 1"}}},
    {"call trigger at strike", "C", 2, {"1", "150", "150.5", "149", "148.5"}, {}},
    {"call trigger below strike", "C", 2, {"1", "149.99", "150.5", "149", "148.5"},
     {{"entry_trigger", "Must be ≥ strike (150.0)"}}},
    {"call limits equal to triggers", "C", 2, {"1", "151", "151", "149", "149"},
     {{"entry_exec", "Must be > trigger price"}, {"sl_exec", "Must be < trigger price"}}},
    {"call stop-loss trigger at entry", "C", 2, {"1", "151", "151.5", "151", "150"},
     {{"sl_trigger", "Must be < entry trigger (151.0)"}}},
    {"call entry trigger shown as read", "C", 2, {"1", "151.50", "152", "152", "151"},
     {{"sl_trigger", "Must be < entry trigger (151.5)"}}},
    {"call two faults", "C", 2, {"1", "149", "149.5", "150", "149.5"},
     {{"entry_trigger", "Must be ≥ strike (150.0)"}, {"sl_trigger", "Must be < entry trigger (149.0)"}}},
    {"call five faults", "C", 2, {"3", "149", "148", "150", "151"},
     {{"position_size", "Must be ≤ 2.0"}, {"entry_trigger", "Must be ≥ strike (150.0)"},
      {"entry_exec", "Must be > trigger price"}, {"sl_trigger", "Must be < entry trigger (149.0)"},
      {"sl_exec", "Must be < trigger price"}}},
    {"put trigger at strike", "P", 2, {"1", "150", "149.5", "151", "151.5"}, {}},
    {"put trigger above strike", "P", 2, {"1", "150.01", "149.5", "151", "151.5"},
     {{"entry_trigger", "Must be ≤ strike (150.0)"}}},
    {"put limits equal to triggers", "P", 2, {"1", "149", "149", "151", "151"},
     {{"entry_exec", "Must be < trigger price"}, {"sl_exec", "Must be > trigger price"}}},
    {"put stop-loss trigger at entry", "P", 2, {"1", "149", "148.5", "149", "150"},
     {{"sl_trigger", "Must be > entry trigger (149.0)"}}},
    {"put five faults", "P", 1, {"0", "151", "152", "150", "149"},
     {{"position_size", "Must be ≥ 1"}, {"entry_trigger", "Must be ≤ strike (150.0)"},
      {"entry_exec", "Must be < trigger price"}, {"sl_trigger", "Must be > entry trigger (151.0)"},
      {"sl_exec", "Must be > trigger price"}}},
};

TEST(StrategyValidationTest, RuleTable) {
  for (const RuleCase& c : kCases) {
    // The arguments are positional and all of them are texts, so a swapped pair would compile; the
    // order must stay the one noted at the texts field.
    const engine::StrategyConfig config =
        engine::make_strategy_config(c.texts[0], c.texts[1], c.texts[2], c.texts[3], c.texts[4]);
    // An EXPECT rather than an ASSERT, so one failing row does not hide the rows after it; the
    // streamed name tells which row it was.
    EXPECT_EQ(validate_strategy_texts({c.right, 150.0, c.position}, config), c.expected) << c.name;
  }
}

TEST(StrategyValidationTest, MissingSettingReadsAsBlank) {
  // Built from bare keys so that the two entry settings are absent altogether, not present with an
  // empty text. The three settings that are there would pass on their own.
  const engine::StrategyConfig stop_loss_only = {{"sl_trigger", "149"}, {"sl_exec", "148.5"}, {"position_size", "1"}};
  EXPECT_EQ(validate_strategy_texts({"C", 150.0, 2}, stop_loss_only),
            (FieldMessages{{"entry_trigger", "Required field"}, {"entry_exec", "Required field"}}));
}

// One reader for the form and the engine: a text is a number to both or to neither, and the
// orders carry the very numbers the form checked (the size as its exact decimal in shares).
TEST(StrategyValidationTest, FormAndOrdersReadEveryTextAlike) {
  // Each text is put into all five settings at once, so a single expected value covers the size,
  // the triggers and the limits.
  const struct {
    const char* text;
    std::optional<double> value;  // none: no number
    // The size times 100 with any fraction of a share dropped: 0.015 gives 1.5 and so 1 share,
    // 1.005 gives 100.5 and so 100. The row 1.13 guards the decimal arithmetic, because
    // multiplying the doubles gives slightly less than 113 and truncating that would lose a share.
    long long shares = 0;
  } cases[] = {
      {"2", 2.0, 200},          {" 5", 5.0, 500},        {" 151.50 ", 151.5, 15150},
      {"5.", 5.0, 500},         {"-.5", -0.5, -50},      {"+1.5", 1.5, 150},
      {"1.5E2", 150.0, 15000},  {"1e3", 1000.0, 100000}, {"15e-1", 1.5, 150},
      {"1.005", 1.005, 100},    {"1.13", 1.13, 113},     {"0.015", 0.015, 1},
      {"1_000", std::nullopt},  {"0x10", std::nullopt},  {"nan", std::nullopt},
      {"NaN", std::nullopt},    {"inf", std::nullopt},   {"-inf", std::nullopt},
      {"Infinity", std::nullopt}, {"1e400", std::nullopt}, {"-1e400", std::nullopt},
      {"1,5", std::nullopt},    {"1.2.3", std::nullopt}, {"--5", std::nullopt},
      {".", std::nullopt},      {"+", std::nullopt},     {"e5", std::nullopt},
      {"1e+", std::nullopt},    {"1 5", std::nullopt},   {"١٥٠", std::nullopt},
  };
  // The same bad text stands in all five fields and none of them is blank, so each field reports
  // it.
  const FieldMessages all_invalid = {{"position_size", "Invalid number"}, {"entry_trigger", "Invalid number"},
                                     {"entry_exec", "Invalid number"},    {"sl_trigger", "Invalid number"},
                                     {"sl_exec", "Invalid number"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const engine::StrategySettings settings = engine::make_strategy_config(c.text, c.text, c.text, c.text, c.text);
    const FieldMessages form = validate_strategy_texts({"C", 150.0, 2}, settings);
    // A text that is no number has to be turned away on each route: the form, the bare reader,
    // both order builders and the settings check. A builder that let one through would put a
    // meaningless price or quantity into an order.
    if (!c.value) {
      EXPECT_EQ(form, all_invalid);
      EXPECT_FALSE(text::read_typed_number(c.text));
      EXPECT_THROW(engine::build_entry_order(settings, engine::HedgeSide::kCall), engine::ConfigError);
      EXPECT_THROW(engine::build_exit_order(settings, engine::HedgeSide::kPut), engine::ConfigError);
      EXPECT_TRUE(engine::hedge_settings_problem(settings));
      continue;
    }
    // The form is not expected to be empty here: with all five texts equal, a limit can't lie
    // beyond its trigger, so range messages appear. What counts is that the text was not called
    // unreadable.
    EXPECT_EQ(std::count(form.begin(), form.end(), FieldMessages::value_type{"position_size", "Invalid number"}), 0);
    EXPECT_EQ(settings.contracts(), *c.value);
    const broker::Order entry = engine::build_entry_order(settings, engine::HedgeSide::kCall);
    const broker::Order exit = engine::build_exit_order(settings, engine::HedgeSide::kPut);
    // Compared exactly, not within a tolerance, since a second parse or a rounding step on the way
    // to the order would show up as a difference in the last bits.
    EXPECT_EQ(entry.auxPrice, *c.value);
    EXPECT_EQ(entry.lmtPrice, *c.value);
    EXPECT_EQ(exit.auxPrice, *c.value);
    EXPECT_EQ(entry.totalQuantity, static_cast<double>(c.shares));
    EXPECT_EQ(exit.totalQuantity, static_cast<double>(c.shares));
  }
}

// A program whose locale writes a decimal comma reads the settings alike.
TEST(StrategyValidationTest, TheReaderIgnoresTheLocale) {
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale takes ownership of the facet made with new, so nothing deletes it here. The call
  // returns the former global locale, which is kept to be put back.
  const std::locale before = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  const auto point = text::read_typed_number("151.5");
  const auto comma = text::read_typed_number("151,5");
  // Restored before the first assertion: ASSERT_TRUE leaves the function when it fails, and the
  // comma locale would then stay in force for the tests that follow.
  std::locale::global(before);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->value, 151.5);
  // The comma must not become a decimal point merely because the global locale says so; otherwise
  // the same text would mean different things on different machines.
  EXPECT_FALSE(comma);
}

}  // namespace
}  // namespace tarnwick::gui
