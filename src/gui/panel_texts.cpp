/*
 * Builds a panel's texts from its position record, without any state. The second header line draws
 * on most of the helpers: the premium is the base of the percentage and is shown itself, and the
 * option's profit or loss gives both a text and the line's colour.
 */
#include "gui/panel_texts.h"

#include <cmath>
#include <string>

#include "base/text_format.h"

namespace tarnwick::gui {
namespace {

// An integer with its sign always written: "+3", "-2", "+0".
std::string signed_int(double value) {
  // The fraction is dropped before the sign is chosen, so -0.5 gives "+0" and -2.7 gives "-2".
  const long long whole = static_cast<long long>(std::trunc(value));
  return (whole < 0 ? "" : "+") + std::to_string(whole);
}

std::string signed_fixed(double value, int decimals) {
  // The sign is read from the formatted digits, so a minus already there is not doubled.
  const std::string digits = text::fixed(value, decimals);
  return digits.starts_with('-') ? digits : "+" + digits;
}

}  // namespace

std::pair<std::string, std::string> format_pnl_with_color(double pnl_value) {
  if (pnl_value > 0) return {"+$" + text::fixed(pnl_value), "green"};
  // The absolute value lets the minus stand before the dollar sign.
  if (pnl_value < 0) return {"-$" + text::fixed(std::fabs(pnl_value)), "red"};
  return {"$0.00", "gray"};
}

double option_premium(double position, double avg_cost) { return std::fabs(position * avg_cost); }

double calculate_pnl_percentage(double unrealized_pnl, double position, double avg_cost) {
  const double premium = option_premium(position, avg_cost);
  // Guards the division for a zero position or cost. Otherwise a gain of 50 on -2 contracts at 125
  // is 50 / 250, or 20%.
  if (premium == 0) return 0.0;
  return unrealized_pnl / premium * 100;
}

std::string header_line1(const std::string& arrow, const std::string& status_emoji,
                         const engine::PositionRecord& record) {
  return arrow + "  " + status_emoji + " " + record.symbol + " " + record.right + " $" +
         text::fixed(record.strikePrice) + " | " + record.expiry;
}

HeaderLine2 header_line2(const engine::PositionRecord& record,
                         const std::optional<engine::StockPositionRecord>& stock) {
  const auto [pnl_text, pnl_color] = format_pnl_with_color(record.unrealizedPNL);
  const double pct = calculate_pnl_percentage(record.unrealizedPNL, record.position, record.avgCost);
  std::string line = "     📊 Qty: " + signed_int(record.position) + " | Opt P&L: " + pnl_text + " (" +
                     signed_fixed(pct, 1) + "%)";
  // Only the text of the stock's result is used; its colour is dropped, so the line keeps the
  // option's.
  if (stock) {
    line += " | Stock P&L: " + format_pnl_with_color(stock->unrealizedPNL).first +
            " (Qty: " + signed_int(stock->position) + ")";
  }
  line += " | Premium: $" + text::fixed_grouped(option_premium(record.position, record.avgCost));
  return {line, pnl_color};
}

std::string contract_count_text(double position) {
  return std::to_string(static_cast<long long>(std::trunc(std::fabs(position))));
}

std::array<std::string, 5> default_form_values(const engine::PositionRecord& record) {
  const double strike = record.strikePrice;
  // The sign mirrors the offsets: at strike 100 a call gives 101.00, 101.50, 99.00 and 98.50, and
  // any other right gives 99.00, 98.50, 101.00 and 101.50.
  const double sign = record.right == "C" ? 1.0 : -1.0;
  return {contract_count_text(record.position), text::fixed(strike + sign * 1.0),
          text::fixed(strike + sign * 1.5), text::fixed(strike - sign * 1.0),
          text::fixed(strike - sign * 1.5)};
}

std::string order_log_position_line(const engine::PositionRecord& record) {
  return "Position " + record.symbol + " " + record.right + " $" + text::fixed(record.strikePrice) + " " +
         record.expiry;
}

std::string order_log_size_line(const engine::PositionRecord& record) {
  return "Size: " + text::fixed(std::fabs(record.position), 0) + " contracts";
}

}  // namespace tarnwick::gui
