/*
 * Pins the text forms of numbers and values: floats and containers in Python's style, fixed
 * decimals in printf's, and thousands grouping. The expected strings are exact, so a change in
 * rounding, sign, quoting or the switch to an exponent shows up here. One test sets fixed()
 * against snprintf over a wide sweep instead of a table.
 */
#include "base/text_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <vector>

namespace tarnwick::text {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(TextFormat, FloatTextMatchesThePythonForm) {
  // The cases sit on both sides of the switch to an exponent: 0.0001 and 9999999999999998.0 are
  // written out, 1e-05 and 1e16 are not. Whole numbers keep their .0, exponents have at least two
  // digits, and negative zero keeps its sign.
  const FloatCase cases[] = {
      {150.0, "150.0"},      {152.5, "152.5"},          {-2.0, "-2.0"},
      {1e-05, "1e-05"},      {1e16, "1e+16"},           {0.0001, "0.0001"},
      {0.0, "0.0"},          {-0.0, "-0.0"},            {0.1, "0.1"},
      {100000.0, "100000.0"}, {1234567890123456.0, "1234567890123456.0"},
      {1.5e-7, "1.5e-07"},   {48702.72049499278, "48702.72049499278"},
      {1e23, "1e+23"},       {2.675, "2.675"},          {123.456e20, "1.23456e+22"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {9999999999999998.0, "9999999999999998.0"}, {-1234567890123456.0, "-1234567890123456.0"},
      {1e15, "1000000000000000.0"}, {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(TextFormat, FixedRoundsTheExactBinaryValueAndKeepsTheSignAfterAPrefix) {
  EXPECT_EQ(fixed(2.675), "2.67");   // just below the half
  EXPECT_EQ(fixed(0.125), "0.12");   // exact tie to even
  EXPECT_EQ(fixed(0.375), "0.38");
  EXPECT_EQ(fixed(150), "150.00");
  EXPECT_EQ("$" + fixed(-12.5), "$-12.50");
  EXPECT_EQ(fixed(12.504), "12.50");
  EXPECT_EQ(fixed_grouped(1234567.891), "1,234,567.89");
  EXPECT_EQ(fixed_grouped(-1234.5), "-1,234.50");
  // Rounding comes before grouping: 999.999 has no thousands digit until it rounds to 1000.00.
  EXPECT_EQ(fixed_grouped(999.999), "1,000.00");
  EXPECT_EQ(fixed_grouped(12.0), "12.00");
  EXPECT_EQ(int_grouped(-1234567), "-1,234,567");
  EXPECT_EQ(int_grouped(100), "100");
}

// Every price and amount goes through fixed(): it gives printf's digits for every value,
// ties, tiny and huge ones, negative zero and other widths included.
TEST(TextFormat, FixedGivesPrintfsDigits) {
  std::vector<double> values = {0.0, -0.0, 0.005, 0.015, 0.025, 1.005, 2.675, 150.125, -0.001, -150.5,
                                1e-300, 5e-324, 1e15 + 0.5, 1e22, 1.7976931348623157e308, 149.99999999999997};
  // Runs from -1250 to about 1270. The eighths bring exact ties, such as .125 at two decimals, and
  // the added thousandths and multiples of 0.005 bring values just beside a half. For i = 1 the
  // sum is -1249.875 + 0.001 + 0.005 = -1249.869.
  for (int i = 0; i < 20000; ++i) values.push_back((i - 10000) / 8.0 + i / 1000.0 + 0.005 * (i % 7));
  for (const double v : values)
    for (const int decimals : {0, 1, 2, 4, 10}) {
      // Large enough for the largest double, 309 digits before the point, with ten decimals after
      // it.
      char want[512];
      std::snprintf(want, sizeof want, "%.*f", decimals, v);
      ASSERT_EQ(fixed(v, decimals), want) << v << " with " << decimals << " decimals";
    }
}

// A string is bare by itself but quoted inside a list or map, and one holding an apostrophe takes
// double quotes. Booleans must stay True and False rather than become 1 and 0, and a string
// literal must not turn into a boolean.
TEST(TextFormat, ValuesInsideAndOutsideContainers) {
  EXPECT_EQ(Value().str(), "None");
  EXPECT_EQ(Value(true).str(), "True");
  EXPECT_EQ(Value(false).str(), "False");
  EXPECT_EQ(Value(42).str(), "42");
  EXPECT_EQ(Value(150.0).str(), "150.0");
  EXPECT_EQ(Value("AAPL").str(), "AAPL");
  EXPECT_EQ(Value(std::vector<std::string>{}).str(), "[]");
  EXPECT_EQ(Value(std::vector<std::string>{"AAPL_C_150.00_20240119", ""}).str(),
            "['AAPL_C_150.00_20240119', '']");
  EXPECT_EQ(Value(Value::List{1, 2.5, Value(), true, "x"}).str(), "[1, 2.5, None, True, 'x']");
  EXPECT_EQ(Value(Value::Map{}).str(), "{}");
  // The map keeps the order of insertion; sorted keys would put n first.
  EXPECT_EQ(Value(Value::Map{{"sl_trigger", "1.5"}, {"n", 3}}).str(),
            "{'sl_trigger': '1.5', 'n': 3}");
  EXPECT_EQ(Value(std::vector<std::string>{"it's"}).str(), "[\"it's\"]");
  EXPECT_EQ(Value(std::optional<int>{}).str(), "None");
  EXPECT_EQ(Value(std::optional<int>{7}).str(), "7");
}

}  // namespace
}  // namespace tarnwick::text
