// A fill read ahead of the reports before it: the next order of the cycle sent at once, from an
// order encoded when the filled one was placed where the strategy's settings still give it.
#include "engine/hedge_cycle.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

bool HedgeCycle::send_ahead_of_fill(const PositionKey& position_key, const PositionState& state,
                                    OrderId order_id) {
  if (sent_ahead_.held) return false;
  // The fill's handling asks the same decision; only an answer that sends an order is carried
  // out here, and an order that cannot go out now is left to the handling to report.
  const bool entry = state.entry_order_id() == order_id;
  if (!entry && state.exit_order_id() != order_id) return false;
  // (A position whose panel is not built yet: the handling, which finds it, decides.)
  const PositionRecord* shown = book_.owner_record(position_key);
  if (!shown) return false;
  const HedgeSide side = hedge_side_of_right(shown->right);
  // The order encoded when the filled one was placed, if made from what the strategy has now
  // for this connection's server version.
  const auto next = next_orders_.find(order_id);
  const bool prepared = next != next_orders_.end() && next->second.position_key == position_key &&
                        next->second.leg == (entry ? OrderLeg::kExit : OrderLeg::kEntry) &&
                        next->second.side == side && next->second.symbol == shown->symbol &&
                        next->second.config == state.config &&
                        next->second.request.server_version() == session_.server_version();
  const FillDecision decision =
      decide_fill(fill_evidence(state, entry, shown, prepared ? &next->second : nullptr));
  if (!decision.sends || session_.send_block_reason()) return false;
  const OrderLeg leg = *decision.sends;
  // A stop-loss that would sell shares the account does not hold: the handling holds it.
  if (leg == OrderLeg::kExit) {
    const LedgerOrder* filled = state.ledger.order(order_id);
    const double ahead = filled ? (filled->action == "BUY" ? 1.0 : -1.0) *
                                      std::max(0.0, static_cast<double>(filled->shares) - state.ledger.filled_shares(order_id))
                                : 0.0;
    const long long shares = decision.shares > 0 ? decision.shares
                             : prepared          ? next->second.ledger_order.shares
                                                 : order_shares(build_exit_order(state.config, side));
    if (stop_loss_refusal_for(position_key, state, shown->symbol, side, shares, ahead)) return false;
  }
  // The order the decision calls for, encoded ahead, goes out as it is.
  if (prepared && decision.shares == 0 && next->second.leg == leg) {
    const OrderId sent_id = session_.next_id();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, sent_id).ptr;
    ref_scratch_.assign(next->second.ref_before_id).append(digits, end);
    // The record before the send: a send that fails may call back into the engine.
    sent_ahead_.position_key.assign(position_key);
    LedgerOrder entered = std::move(next->second.ledger_order);
    entered.id = sent_id;
    entered.order_ref = ref_scratch_;
    entered.connection = session_.connection_serial();
    if (StrategyLedger* ledger = ledger_of(position_key)) ledger->order_sending(std::move(entered));
    auto outcome = session_.send_prepared_order(sent_id, ref_scratch_, next->second.request);
    if (outcome.stale || outcome.not_sent)
      if (StrategyLedger* ledger = ledger_of(position_key)) ledger->order_not_sent(sent_id);
    next_orders_.erase(order_id);  // taken, whatever became of it
    if (!outcome.stale) {
      hold_sent_ahead(leg, order_id, std::nullopt, sent_id, std::move(outcome.not_sent));
      return true;
    }
    // The connection changed meanwhile: the id goes unused, and the order is encoded now.
  }
  // (The decision found that the settings give the order.)
  broker::Order order =
      leg == OrderLeg::kExit ? build_exit_order(state.config, side) : build_entry_order(state.config, side);
  if (decision.shares > 0) order.totalQuantity = static_cast<double>(decision.shares);
  const std::string symbol = shown->symbol;
  sent_ahead_.position_key.assign(position_key);
  OrderId sent_id = 0;
  auto not_sent = send_stock_order(symbol, order, sent_ahead_.position_key, leg, sent_id);
  hold_sent_ahead(leg, order_id, std::move(order), sent_id, std::move(not_sent));
  return true;
}

void HedgeCycle::hold_sent_ahead(OrderLeg leg, OrderId filled_order_id, std::optional<broker::Order> order,
                                 OrderId order_id, std::optional<std::string> not_sent) {
  sent_ahead_.held = true;
  sent_ahead_.leg = leg;
  sent_ahead_.filled_order_id = filled_order_id;
  sent_ahead_.order = std::move(order);
  sent_ahead_.order_id = order_id;
  sent_ahead_.not_sent = std::move(not_sent);
}

void HedgeCycle::prepare_next_order(const PositionKey& position_key, OrderId placed, const std::string& symbol,
                                    HedgeSide side, const StrategySettings& config, OrderLeg leg) {
  std::erase_if(next_orders_, [&](const auto& entry) { return entry.second.position_key == position_key; });
  const int version = session_.server_version();
  if (version == 0) return;
  try {
    const broker::Order order = leg == OrderLeg::kExit ? build_exit_order(config, side) : build_entry_order(config, side);
    next_orders_.emplace(placed, NextOrder{position_key, leg, symbol, side, config, order_ref_before_id(position_key, leg),
                                           broker::PreparedOrderRequest(version, create_stock_contract(symbol), order),
                                           ledger_order_of(order, leg, 0)});
  } catch (const ConfigError&) {
    // Its fill's handling tells why no order follows.
  }
}

void HedgeCycle::drop_order_sent_ahead() {
  if (!sent_ahead_.held) return;
  sent_ahead_.held = false;
  sent_ahead_.order.reset();
  if (std::exchange(sent_ahead_.not_sent, std::nullopt)) return;  // it never went out
  const std::string what = std::string(sent_ahead_.leg == OrderLeg::kEntry ? "entry" : "stop-loss") + " order " +
                           std::to_string(sent_ahead_.order_id) + " sent on order " +
                           std::to_string(sent_ahead_.filled_order_id) + "'s fill";
  window_.say("⚠️  " + sent_ahead_.position_key + ": " + what + " was not taken up by the strategy - check it in TWS");
  window_.log_line(sent_ahead_.position_key, "Warning: " + what + " was not taken up - check it in TWS");
}

}  // namespace tarnwick::engine
