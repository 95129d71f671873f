// The texts a position panel shows, made from its record alone: the two header lines with
// their profit-and-loss colour, the form's default values and the order log's opening lines.
// Pure functions, so that every text can be checked without a display.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "engine/records.h"

namespace tarnwick::gui {

inline constexpr const char* kExpandedArrow = "▼";
inline constexpr const char* kCollapsedArrow = "▶";
inline constexpr const char* kNoStrategyEmoji = "⚪";

// ("+$12.50", "green"), ("-$5.50", "red") or ("$0.00", "gray"); the sign and colour follow the
// exact value, so 0.004 gives "+$0.00" in green. No thousands separator.
std::pair<std::string, std::string> format_pnl_with_color(double pnl_value);

// The premium paid or received for an option position: |position × avgCost|. The broker
// reports an option's average cost per contract with the multiplier already in it (1.25 a
// share is 125), so nothing more is multiplied in.
double option_premium(double position, double avg_cost);

// unrealized_pnl as a percentage of the premium; 0.0 when the premium is 0.
double calculate_pnl_percentage(double unrealized_pnl, double position, double avg_cost);

// "{arrow}  {emoji} {symbol} {right} ${strike:.2f} | {expiry}".
std::string header_line1(const std::string& arrow, const std::string& status_emoji,
                         const engine::PositionRecord& record);

struct HeaderLine2 {
  std::string text;
  std::string color;  // the option's P&L colour
};
// "     📊 Qty: {qty:+d} | Opt P&L: {pnl} ({pct:+.1f}%)", then " | Stock P&L: {pnl} (Qty:
// {qty:+d})" when the account holds the stock, then " | Premium: ${premium:,.2f}".
HeaderLine2 header_line2(const engine::PositionRecord& record,
                         const std::optional<engine::StockPositionRecord>& stock);

// The contract count: |position| with any fraction dropped, in decimal ("2" for -2.0).
std::string contract_count_text(double position);

// The form's values for a position without a saved broker order, in row order: the contract
// count, then the entry trigger and execution and the stop-loss trigger and execution, each
// strike ± 1 or 1.5 with two decimals (a CALL when right is exactly "C", else the other way).
std::array<std::string, 5> default_form_values(const engine::PositionRecord& record);

// "Position {symbol} {right} ${strike:.2f} {expiry}".
std::string order_log_position_line(const engine::PositionRecord& record);
// "Size: {contracts:.0f} contracts".
std::string order_log_size_line(const engine::PositionRecord& record);

}  // namespace tarnwick::gui
