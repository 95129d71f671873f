// The last look before a stop-loss goes out.
#include "engine/sell_check.h"

#include <algorithm>
#include <cmath>


namespace tarnwick::engine {

namespace {
// Shares as whole numbers: "200", "-100".
std::string shares_text(double shares) { return std::to_string(std::llround(shares)); }
}  // namespace

std::optional<std::string> stop_loss_refusal(const StopLossSale& sale) {
  // Shares counted in the holding's direction: long for a call's hedge, short for a put's.
  const double direction = sale.sells ? 1.0 : -1.0;
  const double shares = static_cast<double>(sale.order_shares);
  const std::string order = std::string("stop-loss ") + (sale.sells ? "SELL " : "BUY ") +
                            std::to_string(sale.order_shares) + " " + sale.symbol + " not sent: ";
  const std::string tail = " - check the account, then Resume";
  if (sale.strategy_shares) {
    const double own = direction * *sale.strategy_shares;
    if (shares > own + 0.5)
      return order + "the strategy's own fills " + (sale.sells ? "hold " : "are short ") +
             shares_text(std::max(0.0, own)) + " shares" + tail;
  }
  if (sale.account_stock) {
    // What this stop-loss and the others on the stock would take from the account together.
    const double taken = shares - direction * sale.others_working;
    const double floor = std::min(0.0, direction * sale.account_own.value_or(0.0));
    if (direction * *sale.account_stock - taken < floor - 0.5)
      return order + "the account holds " + shares_text(*sale.account_stock) + " " + sale.symbol +
             " shares and the stop-losses on it would " + (sale.sells ? "sell " : "buy back ") +
             shares_text(std::max(0.0, taken)) + tail;
  }
  return std::nullopt;
}

}  // namespace tarnwick::engine
