#include "sim/model.h"

#include <charconv>
#include <cmath>

namespace tarnwick::sim {

namespace {

// The nearest double to `units` / `scale`: an exact integer divided by an exact power of ten
// rounds once, to the double whose shortest text is that decimal.
double decimal(double units, double scale) { return units / scale; }

}  // namespace

double on_tick(double price) {
  constexpr double kScale = 100.0;  // kMinTick's decimals
  const double ticks = std::round(price / kMinTick);
  return decimal(ticks * std::round(kMinTick * kScale), kScale);
}

double without_noise(double amount) {
  constexpr double kScale = 1e8;
  if (!std::isfinite(amount) || std::fabs(amount) >= 1e7) return amount;
  return decimal(std::round(amount * kScale), kScale);
}

double Contract::unit_multiplier() const {
  double m = 0;
  auto [ptr, ec] = std::from_chars(multiplier.data(), multiplier.data() + multiplier.size(), m);
  (void)ptr;
  return ec == std::errc() && m > 0 ? m : 1.0;
}

bool Contract::same_instrument(const Contract& other) const {
  if (con_id != 0 && other.con_id != 0) return con_id == other.con_id;
  if (symbol != other.symbol || sec_type != other.sec_type) return false;
  if (!is_option()) return true;
  return right == other.right && last_trade_date == other.last_trade_date &&
         std::fabs(strike - other.strike) < 1e-9;
}

Contract stock(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  return c;
}

Contract option(std::string symbol, std::string right, double strike, std::string last_trade_date) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "OPT";
  c.right = std::move(right);
  c.strike = strike;
  c.last_trade_date = std::move(last_trade_date);
  c.multiplier = "100";
  return c;
}

}  // namespace tarnwick::sim
