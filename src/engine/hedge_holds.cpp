// A strategy held with its shares named: a stop-loss cancelled in the platform leaves shares bare,
// a stop-loss resized there sold shares beyond the strategy's, or a stop-loss would sell shares
// the account does not hold.
#include "engine/hedge_cycle.h"

#include <cmath>
#include <string>

#include "base/position_key.h"
#include "engine/away_report.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"
#include "engine/sell_check.h"

namespace tarnwick::engine {

// Only the hold itself and its lines are made here; orders, owed or prepared, are left as they
// are, and no window controls are told. The strategy must exist, since the state found is used at
// once.
void HedgeCycle::hold_bare_shares(const PositionKey& position_key, OrderId order_id, long long shares) {
  PositionState* state = position_states_.find(position_key);
  const std::string symbol = base::symbol_of_key(position_key);
  const std::string why = "stop-loss order " + std::to_string(order_id) + " cancelled in TWS - " +
                          std::to_string(shares) + " " + symbol + " shares without a stop-loss; use Resume to protect them";
  state->held(why);
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, "Held: " + std::to_string(shares) + " " + symbol +
                                     " shares without a stop-loss - use Resume to protect them");
}

// Closes the cycle of a stop-loss that filled for more than the strategy held, then holds it
// instead of placing the next entry. `beyond` is part of the filled size: 300 filled with 100
// beyond reads as 200 of the strategy's own. The strategy must still have its exit order id, which
// is read first because the ledger lookups and the erase below depend on it.
void HedgeCycle::hold_after_fill_beyond(const PositionKey& position_key, double fill_price, long long beyond) {
  PositionState* state = position_states_.find(position_key);
  const OrderId order_id = *state->exit_order_id();
  const long long sold = state->ledger.order(order_id) ? state->ledger.order(order_id)->shares : 0;
  const std::string symbol = base::symbol_of_key(position_key);
  const std::string own = std::to_string(sold - beyond), over = std::to_string(beyond);
  const std::string why = "stop-loss order " + std::to_string(order_id) + " (its size changed in TWS) filled " +
                          std::to_string(sold) + " " + symbol + " shares, " + over + " beyond the strategy's " +
                          own + " - the " + over + " are the account's; nothing placed, check the account, then Resume";
  // The shares beyond came from the account's side: the strategy is flat, the account's own
  // shares moved by them.
  const double moved = (state->entry_action == "SELL" ? 1.0 : -1.0) * static_cast<double>(state->ledger.let_go_shares_beyond(order_id));
  // `moved` is signed as the account's stock sees it: a call's stop-loss sells, so 100 shares
  // beyond give -100; a put's buys, so they give +100.
  state->cycle_closed_beyond(moved);
  // Both the owed order and the one prepared to follow this stop-loss go, so that neither is left
  // to be sent while the strategy is held.
  owed_orders_.erase(position_key);
  next_orders_.erase(order_id);
  state->held(why);
  window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - " + std::to_string(sold) +
                                     " shares, " + over + " beyond the strategy's " + own + "; nothing placed");
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, "Held: " + over + " " + symbol +
                                     " shares sold beyond the strategy's - check the account, then Resume");
  // The flag tells whether the order was cancelled in TWS; this one filled.
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

// Gathers what is known of the stock into a StopLossSale and lets the shared check judge it; none
// means the order may go. `ahead` is a signed share count added to both the strategy's and the
// account's figures, so the two stay comparable. A figure that is not known is left unset rather
// than taken as zero.
std::optional<std::string> HedgeCycle::stop_loss_refusal_for(const PositionKey& position_key, const PositionState& state,
                                                             const std::string& symbol, HedgeSide side, long long shares,
                                                             double ahead) const {
  StopLossSale sale;
  sale.symbol = symbol;
  sale.sells = side == HedgeSide::kCall;
  sale.order_shares = shares;
  // (An earlier run's entry that the ledger never held brought shares it did not count.)
  if (state.ledger.knows_shares() && (!state.entry_order_id() || state.ledger.order(*state.entry_order_id())))
    sale.strategy_shares = state.ledger.shares() + ahead;
  if (const auto stock = account_.stock_now(symbol)) sale.account_stock = *stock + ahead;
  sale.account_own = state.shares_before_entry;
  // The other strategies' stop-losses on the stock that may still fill, for what they have left.
  for (const auto& [key, other] : position_states_) {
    // This strategy's own stop-loss is skipped, as the sale being judged is already counted in
    // order_shares.
    if (key == position_key || !other.exit_order_id() || base::symbol_of_key(key) != symbol) continue;
    const LedgerOrder* exit = other.ledger.order(*other.exit_order_id());
    if (!exit || !may_be_working(exit->state)) continue;
    double filled = other.ledger.filled_shares(exit->id);
    // While settling from an away report, the ledger may lag behind it. A filled order counts as
    // filled whole; otherwise the larger figure wins, capped at the order's size: of 300 shares,
    // 100 in the ledger and 200 in the report leave 100.
    if (settling_from_)
      if (const AwayOrder* listed = settling_from_->by_order_id(exit->id)) {
        if (listed->fate() == OrderFate::kFilled) filled = static_cast<double>(exit->shares);
        else filled = std::max(filled, std::min(static_cast<double>(exit->shares), listed->executed_shares));
      }
    const double left = std::max(0.0, static_cast<double>(exit->shares) - filled);
    // Buys add and sells subtract, so a SELL with 200 left and a BUY with 100 left come to -100.
    sale.others_working += (exit->action == "BUY" ? 1.0 : -1.0) * left;
  }
  return stop_loss_refusal(sale);
}

// The path of a refused stop-loss: place_exit_order calls this before any send and returns kHeld.
// Dropping the owed leg matters, because only kNotSent makes protect_held_shares note one.
void HedgeCycle::hold_stop_loss_unsent(const PositionKey& position_key, const std::string& why) {
  PositionState* state = position_states_.find(position_key);
  state->held(why);
  owed_orders_.erase(position_key);
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, "Held: " + why);
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

}  // namespace tarnwick::engine
