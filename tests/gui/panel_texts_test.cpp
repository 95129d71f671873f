// The texts of a position panel made from its record: the profit-and-loss colour, the
// percentage of the premium, both header lines, the form's defaults and the order log's
// opening lines. No display needed.
#include <gtest/gtest.h>

#include "gui/panel_texts.h"

namespace tarnwick::gui {
namespace {

// Builds the option record the cases below share. The expiry is fixed, so every expected text that
// shows one ends in 20261218; cost and profit default to 0 for cases that check only names,
// strikes or sizes.
engine::PositionRecord record(const std::string& symbol, const std::string& right, double strike,
                              double position, double avg_cost = 0, double pnl = 0) {
  engine::PositionRecord r;
  r.symbol = symbol;
  r.right = right;
  r.strikePrice = strike;
  r.expiry = "20261218";
  r.position = position;
  r.avgCost = avg_cost;
  r.unrealizedPNL = pnl;
  return r;
}

TEST(PanelTexts, ProfitAndLossTextAndColour) {
  // Sign and colour follow the exact value, not the rounded text: 0.004 prints as +$0.00 in green
  // and -0.004 as -$0.00 in red. Only a true zero is gray and unsigned, and negative zero counts
  // as one.
  const struct {
    double value;
    const char* text;
    const char* color;
  } cases[] = {
      {0, "$0.00", "gray"},     {-5.5, "-$5.50", "red"},      {0.004, "+$0.00", "green"},
      {-0.004, "-$0.00", "red"}, {1234.5, "+$1234.50", "green"}, {-0.0, "$0.00", "gray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_pnl_with_color(c.value), (std::pair<std::string, std::string>{c.text, c.color}));
  }
}

// The broker's average cost of an option is per contract with the multiplier in it (1.25 a
// share is 125): the premium is |position × avgCost|.
TEST(PanelTexts, PercentageOfThePremium) {
  // The premium is |-2 × 125| = 250, so a profit of 50 is 20 percent; a short position's negative
  // size does not flip the sign.
  EXPECT_DOUBLE_EQ(calculate_pnl_percentage(50, -2, 125), 20.0);
  // With no size or no cost the premium is 0, and the result is 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(calculate_pnl_percentage(50, 0, 125), 0.0);
  EXPECT_DOUBLE_EQ(calculate_pnl_percentage(50, 2, 0), 0.0);
  EXPECT_DOUBLE_EQ(option_premium(2, 512.31), 1024.62);
}

TEST(PanelTexts, HeaderLines) {
  engine::StockPositionRecord stock;
  stock.symbol = "XYZ";
  stock.position = 100;
  const struct {
    const char* name;
    engine::PositionRecord record;
    // Without a stock record the line leaves out its Stock P&L part altogether. The colour follows
    // the option's result alone: the stock case stays red beside a stock result of $0.00.
    std::optional<engine::StockPositionRecord> stock;
    const char* line2;
    const char* color;
  } cases[] = {
      {"short, no stock", record("XYZ", "P", 150, -2, 125, -25), std::nullopt,
       "     📊 Qty: -2 | Opt P&L: -$25.00 (-10.0%) | Premium: $250.00", "red"},
      {"with a stock position", record("XYZ", "P", 150, -2, 125, -25), stock,
       "     📊 Qty: -2 | Opt P&L: -$25.00 (-10.0%) | Stock P&L: $0.00 (Qty: +100) | Premium: $250.00", "red"},
      {"premium of thousands, as the broker reports it", record("AAPL", "C", 150, 2, 512.31, 55.38), std::nullopt,
       "     📊 Qty: +2 | Opt P&L: +$55.38 (+5.4%) | Premium: $1,024.62", "green"},
      {"nothing paid", record("XYZ", "C", 150, 0, 0, 0), std::nullopt,
       "     📊 Qty: +0 | Opt P&L: $0.00 (+0.0%) | Premium: $0.00", "gray"},
  };
  // The percentage is the profit over the premium to one decimal: 55.38 / 1024.62 gives +5.4%. The
  // premium groups its thousands with a comma, whereas format_pnl_with_color does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderLine2 line2 = header_line2(c.record, c.stock);
    EXPECT_EQ(line2.text, c.line2);
    EXPECT_EQ(line2.color, c.color);
  }
  EXPECT_EQ(header_line1(kCollapsedArrow, kNoStrategyEmoji, record("XYZ", "C", 150, -2)),
            "▶  ⚪ XYZ C $150.00 | 20261218");
  EXPECT_EQ(header_line1(kExpandedArrow, "🟢", record("XYZ", "P", 7.5, 1)), "▼  🟢 XYZ P $7.50 | 20261218");
}

TEST(PanelTexts, FormDefaultsFollowTheRight) {
  const struct {
    const char* name;
    engine::PositionRecord record;
    // In order: size, entry trigger, entry exec, stop-loss trigger, stop-loss exec. A call enters
    // 1.00 and 1.50 above the strike and stops the same distances below it; a put mirrors this.
    // The size loses its sign and is truncated, not rounded, so -2.7 gives 2.
    std::array<std::string, 5> values;
  } cases[] = {
      {"call", record("XYZ", "C", 100, -3), {"3", "101.00", "101.50", "99.00", "98.50"}},
      {"put", record("XYZ", "P", 100, -3), {"3", "99.00", "98.50", "101.00", "101.50"}},
      {"no right reads as a put", record("XYZ", "N/A", 100, 3), {"3", "99.00", "98.50", "101.00", "101.50"}},
      {"fractional strike", record("XYZ", "C", 7.25, 1), {"1", "8.25", "8.75", "6.25", "5.75"}},
      {"fraction of a contract dropped", record("XYZ", "C", 100, -2.7), {"2", "101.00", "101.50", "99.00", "98.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_form_values(c.record), c.values);
  }
}

TEST(PanelTexts, OrderLogOpeningLines) {
  // Unlike the header line, this one has no bar before the expiry, and the size line below drops
  // the minus of a short position.
  EXPECT_EQ(order_log_position_line(record("XYZ", "P", 7.5, -2)), "Position XYZ P $7.50 20261218");
  EXPECT_EQ(order_log_size_line(record("XYZ", "P", 7.5, -2)), "Size: 2 contracts");
}

}  // namespace
}  // namespace tarnwick::gui
