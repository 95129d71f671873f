/*
 * Checks that a strike written as a key reads back to the same number, that looser hand-written
 * spellings are accepted, and that other text throws std::invalid_argument.
 */
#include "store/strike_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace tarnwick::store {
namespace {

TEST(StrikeKey, WrittenFormReadsBackToTheSameNumberAndKey) {
  for (double strike : {150.0, 152.5, 7.25, 12.504, 0.1, 1e-05, 1e16, 0.0, 48702.72049499278}) {
    // The doubles are compared exactly, so a key that dropped digits of 48702.72049499278 fails
    // here.
    const std::string key = strike_key(strike);
    EXPECT_EQ(read_strike_key(key), strike) << key;
    EXPECT_EQ(strike_key(read_strike_key(key)), key);
  }
  EXPECT_EQ(strike_key(150), "150.0");
  EXPECT_EQ(strike_key(152.5), "152.5");
}

TEST(StrikeKey, HandWrittenFormsReadAsNumbers) {
  const struct {
    const char* key;
    double value;
  } cases[] = {{"150", 150.0},   {"150.00", 150.0}, {"1.5e2", 150.0}, {" 150 ", 150.0},
               {"+150", 150.0},  {"-2", -2.0},      {"150.", 150.0},  {".5", 0.5},
               {"1E+02", 100.0}, {"\t7.25\n", 7.25}};
  for (const auto& c : cases) EXPECT_EQ(read_strike_key(c.key), c.value) << c.key;
  EXPECT_TRUE(std::isinf(read_strike_key("inf")));
  // NaN is unequal even to itself, so the table's EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(read_strike_key("nan")));
}

TEST(StrikeKey, TextThatIsNoNumberFails) {
  for (const char* key : {"abc", "", "   ", "150abc", "1 50", "+-1", "++1", "+", "0x10", "1e999"})
    EXPECT_THROW(read_strike_key(key), std::invalid_argument) << "'" << key << "'";
  // The loop above already requires "abc" to throw; this block checks the message.
  try {
    read_strike_key("abc");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

}  // namespace
}  // namespace tarnwick::store
