// The last look before a stop-loss goes out: it never sells shares the account does not hold
// (for a put's hedge: never buys back more than the account is short). Two figures are
// compared with the order: the strategy's own shares, as its ledger counts them, and the
// account's stock as the broker reported it, with the fills heard since (StockCatchUp), against
// what this and the other strategies' working stop-losses on the stock would sell. A pure rule:
// the cycle asks it at the one place every stop-loss send passes.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::engine {

struct StopLossSale {
  std::string symbol;
  bool sells = true;             // a call's hedge sells its stop-loss; a put's buys it back
  long long order_shares = 0;    // the stop-loss's size
  // The strategy's own shares (signed: a put's hedge holds them short); none where its ledger
  // cannot tell (restored from a file that does not carry them).
  std::optional<double> strategy_shares;
  // The account's stock (signed), caught up with the fills heard since the broker last
  // reported it; none while no figure is known.
  std::optional<double> account_stock;
  // The account's own shares (signed), where recorded: a short of the user's own is no
  // strategy's sale.
  std::optional<double> account_own;
  // How the other strategies' working stop-losses on the stock would move it if they filled
  // (signed: a SELL takes away).
  double others_working = 0.0;
};

// Why the stop-loss must not go out, naming the figures that disagree; none when it may.
std::optional<std::string> stop_loss_refusal(const StopLossSale& sale);

}  // namespace tarnwick::engine
