// The hedge cycle: a position's entry and stop-loss orders, fills that move the cycle on,
// cancellations made in the broker's platform, and the pause.
#include "engine/hedge_cycle.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
// "trigger $150.00, limit $150.50": a stop-limit order's prices as the logs show them.
std::string prices_text(const broker::Order& order) {
  return "trigger " + dollars(order.auxPrice) + ", limit " + dollars(order.lmtPrice);
}
}  // namespace

LedgerOrder ledger_order_of(const broker::Order& order, OrderLeg leg, OrderId order_id) {
  LedgerOrder entered;
  entered.id = order_id;
  entered.order_ref = order.orderRef;
  entered.leg = leg;
  entered.action = order.action;
  entered.shares = order_shares(order);
  entered.trigger = order.auxPrice;
  entered.limit = order.lmtPrice;
  return entered;
}

HedgeCycle::HedgeCycle(IBApp& engine, BrokerSession& session, WindowDispatch& window,
                       const PositionBook& book, const AccountPositions& account, Records records)
    : engine_(engine),
      session_(session),
      window_(window),
      book_(book),
      account_(account),
      position_states_(records.position_states),
      active_orders_(records.active_orders),
      owed_orders_(records.owed_orders),
      persistence_(records.persistence) {}

std::optional<std::string> HedgeCycle::send_stock_order(const std::string& symbol, broker::Order& order,
                                                   const PositionKey& position_key, OrderLeg leg,
                                                   OrderId& order_id) {
  if (sent_ahead_.held && sent_ahead_.position_key == position_key && sent_ahead_.leg == leg) {
    // Sent already, ahead of the reports before the fill: what went out is the order.
    sent_ahead_.held = false;
    if (sent_ahead_.order) order = std::move(*std::exchange(sent_ahead_.order, std::nullopt));
    else order.orderRef = make_order_ref(position_key, leg, sent_ahead_.order_id);
    order_id = sent_ahead_.order_id;
    return std::exchange(sent_ahead_.not_sent, std::nullopt);
  }
  if (auto reason = session_.send_block_reason()) return reason;
  order_id = session_.next_id();
  order.orderRef = make_order_ref(position_key, leg, order_id);
  // In the ledger before it goes out: a Pause or a cancel-all from now on finds it.
  StrategyLedger* ledger = ledger_of(position_key);
  if (ledger) ledger->order_sending(ledger_order_of(order, leg, order_id));
  auto not_sent = session_.send_order(order_id, create_stock_contract(symbol), order);
  if (!not_sent) session_.note_sent_on_connection(order_id);
  else if ((ledger = ledger_of(position_key))) ledger->order_not_sent(order_id);
  return not_sent;
}

StrategyLedger* HedgeCycle::ledger_of(const PositionKey& position_key) {
  PositionState* state = position_states_.find(position_key);
  return state ? &state->ledger : nullptr;
}

std::vector<OrderId> HedgeCycle::orders_to_cancel(const PositionKey& position_key) const {
  const PositionState* state = position_states_.find(position_key);
  if (!state) return {};
  // Every order of the ledger that may still fill, reported yet or not...
  std::vector<OrderId> ids = state->ledger.may_be_working_ids();
  // ...and a held order the broker reported that the ledger does not know (one of an earlier
  // run's), unless the ledger knows it is done.
  for (const auto& id : {state->entry_order_id, state->exit_order_id}) {
    if (!id || *id == 0 || !active_orders_.contains(*id)) continue;
    if (std::find(ids.begin(), ids.end(), *id) != ids.end() || state->ledger.order(*id)) continue;
    ids.push_back(*id);
  }
  return ids;
}

bool HedgeCycle::order_is_working(std::optional<OrderId> order_id) const {
  if (!order_id || *order_id == 0) return false;
  const OrderInfo* info = active_orders_.find(*order_id);
  return info && info->status != "Filled";
}

std::optional<double> HedgeCycle::other_strategies_fills(const PositionKey& position_key,
                                                         const std::string& symbol) const {
  double shares = 0.0;
  for (const auto& [key, state] : position_states_) {
    if (key == position_key || base::symbol_of_key(key) != symbol) continue;
    if (!state.ledger.knows_shares()) return std::nullopt;
    shares += state.ledger.shares();
  }
  return shares;
}

std::optional<double> HedgeCycle::account_own_shares_for(const PositionKey& position_key,
                                                         const std::string& symbol) const {
  bool others = false;
  for (const auto& [key, state] : position_states_) {
    if (key == position_key || base::symbol_of_key(key) != symbol) continue;
    if (state.shares_before_entry) return state.shares_before_entry;
    others = true;
  }
  // The stock may be behind a fill of the strategies' (its update comes after the fill's
  // report): only a stock no strategy has traded in is the account's own as it stands.
  const PositionState* state = position_states_.find(position_key);
  if (others || (state && (!state->ledger.orders().empty() || std::fabs(state->ledger.shares()) >= 0.5)))
    return std::nullopt;
  return account_.account_shares(symbol, false);
}

PlacementOutcome HedgeCycle::place_entry_order(int pos_index, const StrategySettings& config,
                                               const PositionKey& position_key, HedgeSide side,
                                               LinesBefore* lines_before) {
  auto lock = engine_.lock_state();
  // Only the record's texts are needed; the whole record is not copied on the way to a send.
  const struct { std::string symbol; } record{book_.record_at(pos_index)->symbol};
  broker::Order order = build_entry_order(config, side);
  const char* name = side_name(side);
  OrderId entry_order_id = 0;
  // Before the entry enters the ledger: a strategy that has placed nothing yet may take the stock.
  const std::optional<double> account_own = account_own_shares_for(position_key, record.symbol);
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kEntry, entry_order_id);
  if (lines_before) lines_before->write();
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " entry order for " + record.symbol,
                    std::string(name) + " ENTRY ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  window_.say(std::string("Placing ") + name + " entry STP LMT order: " + std::to_string(entry_order_id) +
      " for " + record.symbol + " @ " + prices);
  PositionState& state = *position_states_.find(position_key);
  state.entry_placed(entry_order_id, entry_action_of(side));
  // The account's own shares do not change through the cycle: recorded when first armed.
  if (!state.shares_before_entry && account_own) state.shares_before_entry_recorded(*account_own);
  owed_orders_.erase(position_key);
  window_.log_line(position_key, std::string(name) + " ENTRY ORDER PLACED: " + entry_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  window_.log_line(position_key, "State: entry_action=" + text_or_none(state.entry_action) +
                                    ", entry_order_id=" + std::to_string(entry_order_id));
  window_.say(std::string("📝 ") + name + " ENTRY: Set entry_action='" + entry_action_of(side) +
      "' for position " + position_key);
  prepare_next_order(position_key, entry_order_id, record.symbol, side, config, OrderLeg::kExit);
  return PlacementOutcome::kPlaced;
}

PlacementOutcome HedgeCycle::place_exit_order(const PositionKey& position_key, double entry_price,
                                              HedgeSide side, std::optional<long long> shares,
                                              LinesBefore* lines_before) {
  auto lock = engine_.lock_state();
  const char* name = side_name(side);
  const char* lower = side == HedgeSide::kCall ? "call" : "put";
  const auto pos_index = book_.owner_of(position_key);
  const PositionRecord* shown = pos_index ? book_.record_at(*pos_index) : nullptr;
  if (!shown) {
    if (lines_before) lines_before->write();
    window_.say("⚠️  Position " + position_key + " not found in GUI when placing " + lower +
        " exit - cleaning up");
    engine_.cleanup_orphaned_position_state(position_key, "Position removed before exit order");
    return PlacementOutcome::kInvalidIndex;
  }
  const struct { std::string symbol; } record{shown->symbol};
  PositionState* state = position_states_.find(position_key);
  const std::string expected = entry_action_of(side);
  if (state->entry_action != expected) {
    if (lines_before) lines_before->write();
    const std::string critical = std::string("❌ CRITICAL: ") + name + " exit but entry_action=" +
                                 text_or_none(state->entry_action) + " (expected " + expected + ")";
    window_.say(critical);
    window_.log_line(position_key, critical);
  }
  broker::Order order = build_exit_order(state->config, side);
  const long long settings_size = order_shares(order);
  // Exactly the strategy's shares where they are not the settings' size.
  if (shares && *shares > 0) order.totalQuantity = static_cast<double>(*shares);
  OrderId exit_order_id = 0;
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kExit, exit_order_id);
  if (lines_before) lines_before->write();
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " exit order for " + record.symbol,
                    std::string(name) + " EXIT ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  state = position_states_.find(position_key);
  window_.say(std::string("Placing ") + name + " EXIT order: " + std::to_string(exit_order_id) + " for " +
      record.symbol + " - " + exit_action_of(side) + " @ " + prices);
  window_.say(std::string("📝 ") + name + " EXIT: entry_action=" + text_or_none(state->entry_action) +
      ", exit_action=" + exit_action_of(side) + ", position_key=" + position_key);
  state->exit_placed(exit_order_id, entry_price,
                     order_shares(order) != settings_size ? std::optional<long long>(order_shares(order))
                                                          : std::nullopt);
  owed_orders_.erase(position_key);
  window_.log_line(position_key, std::string(name) + " EXIT ORDER PLACED: " + exit_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  window_.log_line(position_key, "State: entry_action=" + text_or_none(state->entry_action) +
                                    ", exit_order_id=" + std::to_string(exit_order_id) +
                                    ", entry_price=" + dollars(entry_price));
  prepare_next_order(position_key, exit_order_id, record.symbol, side, state->config, OrderLeg::kEntry);
  return PlacementOutcome::kPlaced;
}

void HedgeCycle::report_not_sent(const PositionKey& position_key, std::optional<int> pos_index,
                            const std::string& order_text, const std::string& log_prefix,
                            const std::string& reason) {
  window_.say("⛔ " + order_text + " NOT SENT: " + reason);
  window_.log_line(position_key, log_prefix + ": " + reason + " - use Resume to place it again");
  if (pos_index) {
    window_.tell(window_event::ControlsAfterCancellation{position_key, false});
  }
}

void HedgeCycle::protect_held_shares(const PositionKey& position_key, long long shares,
                                std::optional<double> fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  const auto pos_index = book_.owner_of(position_key);
  if (!pos_index || !book_.record_at(*pos_index)) return;
  const HedgeSide side = hedge_side_of_right(book_.record_at(*pos_index)->right);
  state->protecting_shares(entry_action_of(side), fill_price);
  state->hold_lifted();
  try {
    if (place_exit_order(position_key, state->entry_price.value_or(0.0), side, shares) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kExit;
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, *pos_index, "Stop-loss order", e);
  }
}

void HedgeCycle::report_unplaceable(const PositionKey& position_key, int pos_index, const char* what,
                               const std::exception& e) {
  window_.say("❌ " + position_key + ": " + what + " not placed - " + e.what());
  window_.log_line(position_key, std::string(what) + " not placed - " + e.what() +
                                    "; check the settings, then Resume");
  (void)pos_index;
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
}

void HedgeCycle::handle_order_fill(const PositionKey& position_key, OrderId order_id, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (!state) return;
  if (state->entry_order_id == order_id) on_entry_filled(position_key, fill_price);
  else if (state->exit_order_id == order_id) on_exit_filled(position_key, fill_price);
}

std::optional<HedgeCycle::ListedForFill> HedgeCycle::listed_for_fill(const PositionKey& position_key) {
  const auto pos_index = book_.owner_of(position_key);
  const PositionRecord* shown = pos_index ? book_.record_at(*pos_index) : nullptr;
  if (!shown) {
    window_.say("⚠️  Position " + position_key + " not found in GUI during order fill - cleaning up");
    engine_.cleanup_orphaned_position_state(position_key, "Position removed during order processing");
    return std::nullopt;
  }
  return ListedForFill{*pos_index, shown->right};
}

FillEvidence HedgeCycle::fill_evidence(const PositionKey& position_key, const PositionState& state,
                                       bool entry) const {
  return fill_evidence(state, entry, book_.owner_record(position_key), nullptr);
}

FillEvidence HedgeCycle::fill_evidence(const PositionState& state, bool entry, const PositionRecord* shown,
                                       const NextOrder* prepared) const {
  FillEvidence e;
  e.entry = entry;
  e.paused = state.paused;
  e.listed = shown != nullptr;
  if (!shown) return e;
  const HedgeSide side = hedge_side_of_right(shown->right);
  e.stop_loss_held = state.exit_order_id.has_value();
  e.entry_action_fits = state.entry_action == entry_action_of(side);
  if (!entry) {
    // (Settings that gave both orders of the cycle have no problem.)
    if (!prepared) e.settings_problem = hedge_settings_problem(state.config);
    if (state.exit_order_id) {
      e.shares_left = state.ledger.shares_left_after(*state.exit_order_id);
      e.shares_beyond = state.ledger.shares_beyond(*state.exit_order_id);
    }
  }
  try {
    if (entry) {
      const long long size =
          prepared ? prepared->ledger_order.shares : order_shares(build_exit_order(state.config, side));
      // The entry's size changed in TWS: its fills are the strategy's shares.
      std::optional<long long> held =
          state.entry_order_id ? state.ledger.shares_after_entry_fill(*state.entry_order_id) : std::nullopt;
      // An earlier run's entry, which the ledger never sent: filled whole, at the size the
      // broker reports for it.
      if (state.entry_order_id && !state.ledger.order(*state.entry_order_id))
        if (const OrderInfo* info = active_orders_.find(*state.entry_order_id); info && info->totalQuantity > 0.5)
          held = std::llround(info->totalQuantity);
      if (held && *held > 0 && *held != size) e.shares_filled = *held;
    } else if (!prepared) {
      build_entry_order(state.config, side);
    }
  } catch (const ConfigError& error) {
    e.order_problem = error.what();
  }
  return e;
}

void HedgeCycle::on_entry_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  const FillEvidence evidence = fill_evidence(position_key, *state, true);
  const FillDecision decision = decide_fill(evidence);
  if (decision.action == FillAction::kRecordPaused) {
    window_.log_line(position_key, "Order fill ignored - position is paused");
    // The stock is held whatever the pause: a resume must protect it with a stop-loss.
    if (!state->exit_order_id) state->entry_filled(fill_price);
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  if (decision.action == FillAction::kRepeated) {
    window_.log_line(position_key, "Entry fill processed multiple times - exit order " +
                                      std::to_string(*state->exit_order_id) + " already exists");
    return;
  }
  LinesBefore fill_lines([this, &position_key, fill_price, right = right, action = state->entry_action] {
    window_.log_line(position_key, "Entry filled @ " + dollars(fill_price) + " - placing stop-loss order");
    window_.log_line(position_key, "Current state: entry_action=" + text_or_none(action) + ", option_type=" + right);
    window_.say("📊 ENTRY FILLED for " + position_key + ": entry_action=" + text_or_none(action) +
                ", option_type=" + right + ", fill_price=" + dollars(fill_price));
  });
  state->entry_filled(fill_price);
  if (decision.action == FillAction::kUnplaceable) {
    fill_lines.write();
    report_unplaceable(position_key, index, "Stop-loss order", ConfigError(evidence.order_problem.value_or("")));
    return;
  }
  // The entry's size changed in TWS: said with the fill's lines.
  LinesBefore lines([&] {
    fill_lines.write();
    if (decision.shares > 0)
      window_.log_line(position_key, "Entry filled " + std::to_string(decision.shares) +
                                         " shares (its size was changed in TWS) - the stop-loss covers all " +
                                         std::to_string(decision.shares));
  });
  try {
    if (place_exit_order(position_key, fill_price, hedge_side_of_right(right),
                         decision.shares > 0 ? std::optional(decision.shares) : std::nullopt, &lines) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kExit;
  } catch (const ConfigError& e) {
    lines.write();
    report_unplaceable(position_key, index, "Stop-loss order", e);
  }
  lines.write();
}

void HedgeCycle::on_entry_part_filled(const PositionKey& position_key, long long shares, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  state->entry_part_filled(shares, fill_price);
  window_.say("🧩 ENTRY PART FILLED for " + position_key + ": " + std::to_string(shares) + " shares @ " +
      dollars(fill_price) + ", the rest cancelled" +
      (state->paused ? " - paused: Resume places their stop-loss" : " - placing a stop-loss for them"));
  window_.log_line(position_key, "Entry part filled: " + std::to_string(shares) + " shares @ " + dollars(fill_price) +
                                    (state->paused ? " - Resume places their stop-loss" : " - placing their stop-loss"));
  if (state->paused) return;
  protect_held_shares(position_key, shares, fill_price);
}

void HedgeCycle::on_exit_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  const FillEvidence evidence = fill_evidence(position_key, *state, false);
  const FillDecision decision = decide_fill(evidence);
  if (decision.action == FillAction::kRecordPaused) {
    window_.log_line(position_key, "Order fill ignored - position is paused");
    // The stock is no longer held: a resume opens a new entry.
    state->exit_filled_while_paused();
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  if (decision.action == FillAction::kProtectRest) {
    const std::string rest = std::to_string(evidence.shares_left);
    window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - " + rest +
                                       " shares still held (its size was changed in TWS), placing their stop-loss");
    window_.say("🛡️ STOP-LOSS FILLED, SHARES LEFT: " + position_key + " - " + rest +
                " shares still held - placing their stop-loss, no new entry");
    state->order_ended(OrderLeg::kExit);
    protect_held_shares(position_key, evidence.shares_left, std::nullopt);
    return;
  }
  if (decision.action == FillAction::kHoldBeyond) {
    hold_after_fill_beyond(position_key, fill_price, evidence.shares_beyond);
    return;
  }
  LinesBefore fill_lines([this, &position_key, fill_price, right = right, action = state->entry_action] {
    window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - placing new entry order");
    window_.log_line(position_key, "Cycle complete: option_type=" + right +
                                       ", previous entry_action=" + text_or_none(action));
    window_.say("🔄 EXIT FILLED for " + position_key + ": Restarting cycle for " + right + " option");
    window_.tell(window_event::NewCycle{position_key});
  });
  state->cycle_closed();
  const StrategySettings& config = state->config;
  if (decision.action == FillAction::kHoldForSettings) {
    const auto problem = hedge_settings_problem(config);
    fill_lines.write();
    // Settings that cannot give the next entry (a file of an earlier version kept only the
    // stop-loss's): the strategy is held paused, its form open, until they are fixed.
    state->paused_by_user();
    owed_orders_.erase(position_key);
    window_.say("⚠️  " + position_key + ": the next entry cannot be placed: " + *problem +
        " - held until its settings are fixed");
    window_.log_line(position_key, "New entry order not placed - " + *problem + "; check the settings, then Resume");
    window_.tell(window_event::Controls{position_key, true});
    window_.tell(window_event::StatusIndicator{position_key});
    window_.tell(window_event::BulkButtons{});
    return;
  }
  if (decision.action == FillAction::kUnplaceable) {
    fill_lines.write();
    report_unplaceable(position_key, index, "New entry order", ConfigError(evidence.order_problem.value_or("")));
    return;
  }
  try {
    if (place_entry_order(index, config, position_key, hedge_side_of_right(right), &fill_lines) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kEntry;
  } catch (const ConfigError& e) {
    fill_lines.write();
    report_unplaceable(position_key, index, "New entry order", e);
  }
  fill_lines.write();
}

bool HedgeCycle::send_ahead_of_fill(const PositionKey& position_key, const PositionState& state,
                                    OrderId order_id) {
  if (sent_ahead_.held) return false;
  // The fill's handling asks the same decision; only an answer that sends an order is carried
  // out here, and an order that cannot go out now is left to the handling to report.
  const bool entry = state.entry_order_id == order_id;
  if (!entry && state.exit_order_id != order_id) return false;
  // (A strategy whose position is not listed is the handling's to report.)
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
    if (StrategyLedger* ledger = ledger_of(position_key)) ledger->order_sending(std::move(entered));
    auto outcome = session_.send_prepared_order(sent_id, ref_scratch_, next->second.request);
    if (outcome.stale || outcome.not_sent)
      if (StrategyLedger* ledger = ledger_of(position_key)) ledger->order_not_sent(sent_id);
    next_orders_.erase(order_id);  // taken, whatever became of it
    if (!outcome.stale) {
      if (!outcome.not_sent) session_.note_sent_on_connection(sent_id);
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

void HedgeCycle::handle_order_cancellation(std::optional<int> pos_index, OrderId order_id) {
  if (!pos_index) return;
  const auto position_key = book_.key_at(*pos_index);
  if (!position_key) return;
  PositionState* state = position_states_.find(*position_key);
  if (!state) return;
  const PositionRecord record = *book_.record_at(*pos_index);
  const bool was_entry_order = state->entry_order_id == order_id;
  const bool was_exit_order = state->exit_order_id == order_id;
  // A strategy held for settings that cannot give its orders keeps its records: they are what
  // the user fixes and resumes.
  const bool held_for_settings =
      state->paused && (hedge_settings_problem(state->config) ||
                        stop_loss_problem(state->config, record.position));
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kCancelled;
  if (was_entry_order) evidence.leg = OrderLeg::kEntry;
  else if (was_exit_order) evidence.leg = OrderLeg::kExit;
  evidence.paused = state->paused;
  // The program's own cancellations (a pause, a cancellation sent again) are not the user's.
  evidence.by_us = state->paused || session_.cancels_sent_on_connection().contains(order_id);
  evidence.other_order_working = (!was_entry_order && order_is_working(state->entry_order_id)) ||
                                 (!was_exit_order && order_is_working(state->exit_order_id));
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  const char* by = evidence.by_us ? " by Tarnwick" : " in TWS";
  if (decision.ends_leg && was_entry_order) {
    state->order_ended(OrderLeg::kEntry);
    if (!held_for_settings)
      remove_entry_record_keeping_settings(persistence_, record.symbol, record.right, record.strikePrice, record.expiry);
    window_.log_line(*position_key, std::string("Entry order cancelled") + by);
  } else if (decision.ends_leg) {
    state->order_ended(OrderLeg::kExit);
    if (!held_for_settings)
      persistence_.remove_exit_order(record.symbol, record.right, record.strikePrice, record.expiry);
    window_.log_line(*position_key, std::string("Exit order cancelled") + by);
  }
  if (decision.holds) hold_bare_shares(*position_key, order_id, decision.bare_shares);
  if (!state->paused) {
    if (decision.offers_resume) {
      window_.log_line(*position_key, "No active orders - Strategy will be cleaned up automatically");
      window_.tell(window_event::ControlsAfterCancellation{*position_key, decision.cancelled_in_tws});
    } else {
      window_.log_line(*position_key, "Some orders still active");
    }
  } else {
    window_.log_line(*position_key, "Position is paused - button states unchanged");
  }
}

void HedgeCycle::pause_strategy(const PositionKey& position_key) {
  PositionState* state = position_states_.find(position_key);
  window_.log_line(position_key, "PAUSE requested - cancelling orders");
  state->paused_by_user();
  owed_orders_.erase(position_key);
  const std::vector<OrderId> to_cancel = orders_to_cancel(position_key);
  if (to_cancel.empty()) window_.log_line(position_key, "No active orders to cancel");
  for (OrderId id : to_cancel) {
    if (const auto reason = session_.send_cancel(id)) {
      window_.log_line(position_key, "Cancellation of order " + std::to_string(id) +
                                        " NOT SENT - " + *reason);
    } else {
      position_states_.find(position_key)->ledger.cancel_requested(id);
      window_.log_line(position_key, "Cancelled order " + std::to_string(id));
    }
  }
  window_.log_line(position_key, "Position PAUSED - trading suspended");
  window_.tell(window_event::Controls{position_key, true});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

}  // namespace tarnwick::engine

namespace tarnwick::engine {

namespace {
// What the broker did to an order, as the lines say it.
const char* ending_text(LedgerOrderState how) {
  switch (how) {
    case LedgerOrderState::kRejected: return "rejected by IB";
    case LedgerOrderState::kInactive: return "made inactive by IB";
    default: return "cancelled by IB";
  }
}
// "Order rejected - reason:no margin" -> "no margin"; a text without a reason stays whole.
std::string reason_of(const std::string& text) {
  const auto at = text.find("reason:");
  if (at == std::string::npos) return text;
  std::string reason = text.substr(at + 7);
  return reason.empty() ? text : reason;
}
bool is_order_rejection(int code) { return code == 201 || code == 10268; }
}  // namespace

std::optional<PositionKey> HedgeCycle::strategy_of_order(OrderId order_id) const {
  for (const auto& [key, state] : position_states_)
    if (state.ledger.order(order_id) || state.entry_order_id == order_id || state.exit_order_id == order_id)
      return key;
  return std::nullopt;
}

bool HedgeCycle::order_error(OrderId order_id, int code, const std::string& text) {
  const auto position_key = strategy_of_order(order_id);
  if (!position_key) return false;
  if (is_order_rejection(code)) {
    end_order(*position_key, order_id, LedgerOrderState::kRejected, text);
  } else if (code == 202) {
    // A cancellation of ours, or the user's in TWS, is handled when its status comes; one the
    // system made says why.
    const LedgerOrder* order = position_states_.find(*position_key)->ledger.order(order_id);
    const auto at = text.find("reason:");
    const bool with_reason = at != std::string::npos && at + 7 < text.size();
    if (order && !order->cancel_requested && with_reason)
      end_order(*position_key, order_id, LedgerOrderState::kCancelled, text);
  } else if (code == 10147 || code == 10148) {
    cancel_answered(*position_key, order_id, code, text);
  } else {
    return false;
  }
  return true;
}

void HedgeCycle::order_made_inactive(OrderId order_id) {
  if (const auto position_key = strategy_of_order(order_id))
    end_order(*position_key, order_id, LedgerOrderState::kInactive, "Inactive");
}

void HedgeCycle::end_order(const PositionKey& position_key, OrderId order_id, LedgerOrderState how,
                           const std::string& reason) {
  PositionState* state = position_states_.find(position_key);
  state->ledger.order_ended_by_broker(order_id, how, reason);
  const bool entry = state->entry_order_id == order_id;
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kEndedByBroker;
  if (entry) evidence.leg = OrderLeg::kEntry;
  else if (state->exit_order_id == order_id) evidence.leg = OrderLeg::kExit;
  evidence.paused = state->paused;
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  if (!decision.ends_leg) return;  // not its current order (or ended already)
  state->order_ended(*evidence.leg);
  next_orders_.erase(order_id);
  owed_orders_.erase(position_key);
  const std::string symbol = base::symbol_of_key(position_key);
  const long long shares = decision.bare_shares;
  const std::string bare = shares > 0 ? std::to_string(shares) + " " + symbol + " shares without a stop-loss"
                                      : "no shares held";
  const std::string what = std::string(entry ? "entry" : "stop-loss") + " order " + std::to_string(order_id);
  const std::string why = what + " for " + symbol + " " + ending_text(how) + " (" + reason_of(reason) + ") - " +
                          bare + "; nothing placed - use Resume to place it again";
  state->held(why);
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, std::string(entry ? "Entry" : "Stop-loss") + " order " + std::to_string(order_id) + " " +
                                     ending_text(how) + ": " + reason_of(reason) + " - " + bare +
                                     " - use Resume to place it again");
  if (decision.offers_resume)
    window_.tell(window_event::ControlsAfterCancellation{position_key, decision.cancelled_in_tws});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

void HedgeCycle::cancel_answered(const PositionKey& position_key, OrderId order_id, int code,
                                 const std::string& text) {
  PositionState* state = position_states_.find(position_key);
  const bool filled = code == 10148 && text.find("Filled") != std::string::npos;
  if (filled) state->ledger.cancel_answered_filled(order_id);
  else state->ledger.cancel_answered_gone(order_id);
  const std::string id = std::to_string(order_id);
  window_.say("⚠️  " + position_key + ": the cancellation of order " + id + " was answered " +
              std::to_string(code) + ": " + text);
  window_.log_line(position_key, "Order " + id + " was not cancelled - " +
                                     (filled ? std::string("it has filled")
                                             : code == 10147 ? std::string("IB does not know it")
                                                             : "it has already ended (" + text + ")"));
  const bool current = state->entry_order_id == order_id || state->exit_order_id == order_id;
  if (!current) return;
  if (filled) {
    // Its fill is taken as its status would have brought it (a paused strategy records it).
    if (OrderInfo* info = active_orders_.find(order_id)) info->status = "Filled";
    const double price = state->ledger.average_price(order_id).value_or(state->entry_price.value_or(0.0));
    handle_order_fill(position_key, order_id, price);
    window_.tell(window_event::StatusIndicator{position_key});
    return;
  }
  // Nothing of it works at IB: the strategy no longer waits for it.
  OrderEndEvidence evidence;
  evidence.cause = OrderEndCause::kGone;
  evidence.leg = state->entry_order_id == order_id ? OrderLeg::kEntry : OrderLeg::kExit;
  evidence.paused = state->paused;
  evidence.own_shares = own_shares_of(*state);
  const OrderEndDecision decision = decide_order_end(evidence);
  if (decision.ends_leg) state->order_ended(*evidence.leg);
  active_orders_.erase(order_id);
  next_orders_.erase(order_id);
  if (decision.offers_resume)
    window_.tell(window_event::ControlsAfterCancellation{position_key, decision.cancelled_in_tws});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

long long HedgeCycle::own_shares_of(const PositionState& state) {
  if (state.ledger.knows_shares()) return std::llround(std::abs(state.ledger.shares()));
  // An earlier run's strategy whose fills are not known: the shares its state says it holds.
  return state.current_position ? state.held_shares.value_or(0) : 0;
}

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

void HedgeCycle::hold_after_fill_beyond(const PositionKey& position_key, double fill_price, long long beyond) {
  PositionState* state = position_states_.find(position_key);
  const OrderId order_id = *state->exit_order_id;
  const long long sold = state->ledger.order(order_id) ? state->ledger.order(order_id)->shares : 0;
  const std::string symbol = base::symbol_of_key(position_key);
  const std::string own = std::to_string(sold - beyond), over = std::to_string(beyond);
  const std::string why = "stop-loss order " + std::to_string(order_id) + " (its size changed in TWS) filled " +
                          std::to_string(sold) + " " + symbol + " shares, " + over + " beyond the strategy's " +
                          own + " - the " + over + " are the account's; nothing placed, check the account, then Resume";
  // The shares beyond came from the account's side: the strategy is flat, the account's own
  // shares moved by them.
  const double moved = (state->entry_action == "SELL" ? 1.0 : -1.0) * static_cast<double>(state->ledger.let_go_shares_beyond(order_id));
  state->cycle_closed_beyond(moved);
  owed_orders_.erase(position_key);
  next_orders_.erase(order_id);
  state->held(why);
  window_.log_line(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - " + std::to_string(sold) +
                                     " shares, " + over + " beyond the strategy's " + own + "; nothing placed");
  window_.say("✋ STRATEGY HELD: " + position_key + " - " + why);
  window_.log_line(position_key, "Held: " + over + " " + symbol +
                                     " shares sold beyond the strategy's - check the account, then Resume");
  window_.tell(window_event::ControlsAfterCancellation{position_key, false});
  window_.tell(window_event::StatusIndicator{position_key});
  window_.tell(window_event::BulkButtons{});
}

std::optional<std::string> HedgeCycle::ended_by_broker_status(const PositionState& state) const {
  if (!state.held_reason || state.ledger.orders().empty()) return std::nullopt;
  const LedgerOrder& last = state.ledger.orders().back();
  const bool ended = last.state == LedgerOrderState::kRejected || last.state == LedgerOrderState::kInactive ||
                     (last.state == LedgerOrderState::kCancelled && last.end_reason);
  if (!ended || order_is_working(state.entry_order_id) || order_is_working(state.exit_order_id)) return std::nullopt;
  const long long shares = std::llround(std::abs(state.ledger.shares()));
  return std::string(last.leg == OrderLeg::kEntry ? "Entry" : "Stop-loss") + " order " + ending_text(last.state) +
         ": " + reason_of(last.end_reason.value_or("")) +
         (shares > 0 ? " - " + std::to_string(shares) + " shares without a stop-loss" : std::string());
}

}  // namespace tarnwick::engine
