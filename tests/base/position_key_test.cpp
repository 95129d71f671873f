/*
 * Pins the exact text of position keys, symbol_right_strike_expiry, built from separate values or
 * from a record's fields. Both routes must give the same form for the same position.
 */
#include "base/position_key.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(PositionKey, StrikeWithTwoDecimalsAndThePartsUnchanged) {
  struct Case {
    const char* symbol;
    const char* right;
    double strike;
    const char* expiry;
    const char* key;
  };
  // Only the strike is formatted; case, spaces and empty parts stay as given. Underscores inside a
  // part are not escaped, so A_B_P_10.00_2024 can't be split back into its parts by counting
  // underscores.
  const Case cases[] = {
      {"AAPL", "C", 150, "20240119", "AAPL_C_150.00_20240119"},
      {"SPY", "P", 7.5, "20250321", "SPY_P_7.50_20250321"},
      {"X", "C", 12.5, "E", "X_C_12.50_E"},
      {"X", "C", 12.504, "E", "X_C_12.50_E"},
      {"X", "C", 2.675, "E", "X_C_2.67_E"},   // the double lies just below the half
      {"X", "C", 0.125, "E", "X_C_0.12_E"},   // an exact tie goes to the even digit
      {"X", "C", 0.375, "E", "X_C_0.38_E"},
      {"X", "C", 1234567.0, "E", "X_C_1234567.00_E"},
      {"BRK B", "c", 300, "20240119", "BRK B_c_300.00_20240119"},
      {"A_B", "P", 10, "2024", "A_B_P_10.00_2024"},
      {"", "", 0, "", "__0.00_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_position_key(c.symbol, c.right, c.strike, c.expiry), c.key) << c.key;
}

// A type known to this test alone: the function reads the fields by these names, strikePrice
// included.
struct Record {
  std::string symbol;
  std::string right;
  double strikePrice;
  std::string expiry;
};

TEST(PositionKey, FromARecordItsFourFields) {
  EXPECT_EQ(generate_position_key_from_dict(Record{"AAPL", "C", 150, "20240119"}),
            "AAPL_C_150.00_20240119");
  EXPECT_EQ(generate_position_key_from_dict(Record{"MSFT", "N/A", 400, "N/A"}), "MSFT_N/A_400.00_N/A");
}

}  // namespace
}  // namespace tarnwick::base
