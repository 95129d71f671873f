// Reading a hedge's settings and the orders built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/hedge_orders.h"
#include "engine/strategy_config.h"

namespace tarnwick::engine {
namespace {

TEST(PositionSizeTest, SharesAreTheExactDecimalTimesOneHundredWithTheFractionDropped) {
  const struct {
    const char* text;
    long long shares;
  } cases[] = {
      {"2", 200},     {"2.5", 250},   {"0.015", 1},    {"1.13", 113},  {"1.5", 150},
      {"0.29", 29},   {"4.35", 435},  {" 3 ", 300},    {"\t1\n", 100}, {"+1", 100},
      {".5", 50},     {"1.", 100},    {"1e1", 1000},   {"15E-1", 150}, {"0.009", 0},
      {"-2", -200},   {"0", 0},       {"007", 700},    {"1.005", 100}, {"1.009", 100},
      {"2.500", 250}, {"100", 10000}, {"1.50e1", 1500}, {"0.000", 0},  {"-0.019", -1},
      {"1234567890123456", 123456789012345600},
  };
  for (const auto& c : cases) EXPECT_EQ(shares_from_position_size(c.text), c.shares) << c.text;
}

// Refusal covers size as well as syntax. The 16-digit value in the test above is accepted but 17
// digits throw, though that value times 100 would still fit a long long.
TEST(PositionSizeTest, TextThatIsNoDecimalNumberIsRefused) {
  for (const char* text : {"", " ", "abc", "1,5", "1..2", "e5", "1e", "0x10", "1_", "_1", "1__0", "1_000",
                           "inf", "nan", "1 2", "1e400", "99999999999999999999", "12345678901234567"})
    EXPECT_THROW(shares_from_position_size(text), ConfigError) << text;
}

TEST(PriceTextTest, ReadsAsFloatingPointLikeTheFormDoes) {
  const struct {
    const char* text;
    double value;
  } cases[] = {{"150", 150.0}, {"145.25", 145.25}, {" 2.5 ", 2.5}, {"-1.5", -1.5},
               {"1e2", 100.0}, {".5", 0.5},        {"1.", 1.0}};
  // Exact comparison is fair here because each value in the table has an exact binary form.
  for (const auto& c : cases) EXPECT_EQ(price_from_text(c.text), c.value) << c.text;
  // Negative zero compares equal to zero, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(price_from_text("-0")));
  // What no order may carry is no number: the form refuses the same texts.
  for (const char* text : {"1_0.5", "1e400", "-1e400", "Infinity", "inf", "nan", "0x10", "1,5"})
    EXPECT_THROW(price_from_text(text), ConfigError) << text;
}

TEST(PriceTextTest, PlainDecimalsReadAsTheNearestDouble) {
  // Up to 15 digits and beyond, the point anywhere: the value is the correctly rounded one.
  std::mt19937_64 random(7);
  // The fixed seed gives the same 20000 texts on each run, so a failure can be reproduced.
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    std::string text = random() % 4 == 0 ? "-" : "";
    // The point may fall before any digit, as in ".52", or equal the digit count; the loop then
    // never reaches it and the text is a whole number.
    const int point = static_cast<int>(random() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    EXPECT_EQ(price_from_text(text), std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST(PriceTextTest, RefusalNamesTheText) {
  try {
    price_from_text("abc");
    // Reached only when nothing was thrown; without it a parser that accepted "abc" would pass
    // this block unnoticed.
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
  EXPECT_THROW(price_from_text(""), ConfigError);
  EXPECT_THROW(price_from_text("1.2.3"), ConfigError);
}

TEST(StrategyConfigTest, StopLossRecordKeepsThreeSettingsInItsOrder) {
  const StrategyConfig config = make_strategy_config("2", "150", "150.5", "145.5", "145.25");
  const StrategyConfig exit = exit_config_of(config);
  // An assertion that stops the test, since the indexing below would run past the end of a shorter
  // record.
  ASSERT_EQ(exit.size(), 3u);
  EXPECT_EQ(exit[0], (std::pair<std::string, std::string>{"sl_trigger", "145.5"}));
  EXPECT_EQ(exit[1], (std::pair<std::string, std::string>{"sl_exec", "145.25"}));
  // The size comes first in the full config but last in the stop-loss record.
  EXPECT_EQ(exit[2], (std::pair<std::string, std::string>{"position_size", "2"}));
  EXPECT_EQ(config_value(config).str(),
            "{'position_size': '2', 'entry_trigger': '150', 'entry_exec': '150.5', "
            "'sl_trigger': '145.5', 'sl_exec': '145.25'}");
  // Laying the stop-loss settings over the entry's replaces in place and appends the rest.
  const StrategyConfig merged =
      merge_configs({{"position_size", "1"}, {"entry_trigger", "9"}}, exit);
  // The size changes from 1 to 2 in its first slot, and the entry trigger stays 9 because the
  // stop-loss record has no such key.
  EXPECT_EQ(config_value(merged).str(),
            "{'position_size': '2', 'entry_trigger': '9', 'sl_trigger': '145.5', 'sl_exec': '145.25'}");
  // A config without stop-loss settings throws instead of yielding a shorter record.
  EXPECT_THROW(exit_config_of({{"position_size", "1"}}), ConfigError);
}

TEST(HedgeOrdersTest, EntryAndStopLossAreStopLimitOrdersOnTheStockThatFaceEachOther) {
  const StrategyConfig config = make_strategy_config("1.13", "150", "150.5", "145.5", "145.25");
  const struct {
    HedgeSide side;
    const char* entry_action;
    const char* exit_action;
  } sides[] = {{HedgeSide::kCall, "BUY", "SELL"}, {HedgeSide::kPut, "SELL", "BUY"}};
  // Both sides use the same config, so the side alone decides the actions; the prices are passed
  // through without being swapped or mirrored.
  for (const auto& s : sides) {
    const broker::Order entry = build_entry_order(config, s.side);
    const broker::Order exit = build_exit_order(config, s.side);
    EXPECT_EQ(entry.action, s.entry_action);
    EXPECT_EQ(exit.action, s.exit_action);
    // The trigger setting travels as the stop price in auxPrice, the exec setting as the limit.
    EXPECT_EQ(entry.auxPrice, 150.0);
    EXPECT_EQ(entry.lmtPrice, 150.5);
    EXPECT_EQ(exit.auxPrice, 145.5);
    EXPECT_EQ(exit.lmtPrice, 145.25);
    for (const broker::Order* o : {&entry, &exit}) {
      // 1.13 contracts become 113 shares, the same for entry and exit, so a filled exit closes
      // exactly what the entry opened.
      EXPECT_EQ(o->totalQuantity, 113.0);
      EXPECT_EQ(o->orderType, "STP LMT");
      EXPECT_EQ(o->triggerMethod, 4);
      EXPECT_EQ(o->tif, "GTC");
      EXPECT_TRUE(o->outsideRth);
      EXPECT_FALSE(o->eTradeOnly);
      EXPECT_FALSE(o->firmQuoteOnly);
      // No parent and no group: the broker sees two unrelated orders, and neither waits for or
      // cancels the other.
      EXPECT_EQ(o->parentId, 0);
      EXPECT_TRUE(o->ocaGroup.empty());
      EXPECT_TRUE(o->account.empty());
    }
  }
  // A restored stop-loss record has no entry settings: the entry cannot be built.
  EXPECT_THROW(build_entry_order(exit_config_of(config), HedgeSide::kCall), ConfigError);
  EXPECT_EQ(hedge_side_of_right("C"), HedgeSide::kCall);
  EXPECT_EQ(hedge_side_of_right("P"), HedgeSide::kPut);
  // A right that is neither letter is not refused here; it is taken as a put, so its entry would
  // be a sale.
  EXPECT_EQ(hedge_side_of_right("N/A"), HedgeSide::kPut);
  const broker::Contract stock = create_stock_contract("brk b");
  // The symbol is passed on as given, with its lower case and inner space kept.
  EXPECT_EQ(stock.symbol, "brk b");
  EXPECT_EQ(stock.secType, "STK");
  EXPECT_EQ(stock.exchange, "SMART");
  EXPECT_EQ(stock.currency, "USD");
  EXPECT_EQ(stock.right, "");
}

}  // namespace
}  // namespace tarnwick::engine
