// The hedge cycle: arming a position, its entry and stop-loss orders, fills that move the
// cycle on, and cancellations made in the broker's platform.
#include <cmath>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
std::string ids_text(const std::vector<OrderId>& ids) {
  std::vector<text::Value> values;
  for (OrderId id : ids) values.emplace_back(static_cast<long long>(id));
  return text::Value(text::Value::List(values)).str();
}

// "trigger $150.00, limit $150.50": a stop-limit order's prices as the logs show them.
std::string prices_text(const broker::Order& order) {
  return "trigger " + dollars(order.auxPrice) + ", limit " + dollars(order.lmtPrice);
}
}  // namespace

std::optional<std::string> IBApp::send_stock_order(const std::string& symbol, broker::Order& order,
                                                   const PositionKey& position_key, OrderLeg leg,
                                                   OrderId& order_id) {
  if (auto reason = session_.send_block_reason()) return reason;
  order_id = nextId();
  order.orderRef = make_order_ref(position_key, leg, order_id);
  auto not_sent = session_.send_order(order_id, create_stock_contract(symbol), order);
  if (!not_sent) session_.note_sent_on_connection(order_id);
  return not_sent;
}

bool IBApp::order_is_working(std::optional<OrderId> order_id) const {
  if (!order_id || *order_id == 0) return false;
  const OrderInfo* info = active_orders_.find(*order_id);
  return info && info->status != "Filled";
}

std::vector<OrderId> IBApp::unheld_orders_referencing(const PositionKey& position_key) const {
  const PositionState* state = position_states_.find(position_key);
  std::vector<OrderId> found;
  for (const auto& [order_id, info] : active_orders_) {
    if (is_final_status(info.status)) continue;
    const auto ref = parse_order_ref(info.order.orderRef);
    if (!ref || ref->position_key != position_key) continue;
    if (state && (state->entry_order_id == order_id || state->exit_order_id == order_id)) continue;
    found.push_back(order_id);
  }
  return found;
}

std::optional<IBApp::EarlierEntryFill> IBApp::earlier_runs_last_fill_was_entry(
    const PositionKey& position_key) const {
  const AwayOrder* last = nullptr;
  for (const AwayOrder* order : away_.for_strategy(position_key))
    if (order->ref && order->executed_shares > 0 && (!last || order->ref->order_id > last->ref->order_id))
      last = order;
  if (!last || last->ref->leg != OrderLeg::kEntry) return std::nullopt;
  return EarlierEntryFill{last->ref->order_id, std::llround(last->executed_shares), last->avg_fill_price};
}

std::optional<PlacementOutcome> IBApp::start_over_earlier_entry(const PositionKey& position_key,
                                                                const std::string& symbol,
                                                                const StrategyConfig& config, HedgeSide side) {
  const auto earlier = earlier_runs_last_fill_was_entry(position_key);
  if (!earlier) return std::nullopt;
  const std::string id = std::to_string(earlier->order_id);
  const std::string shares = std::to_string(earlier->shares);
  const double sign = entry_action_of(side) == std::string("BUY") ? 1.0 : -1.0;
  const auto account = account_.account_shares(symbol, false);
  const double beside = account ? *account - other_strategies_shares(position_key, symbol) : 0.0;
  if (!account || sign * beside < static_cast<double>(earlier->shares)) {
    say("⚠️  " + position_key + ": entry order " + id + " of an earlier run filled " + shares +
        " shares today, and the account no longer holds them - starting with a new entry");
    return std::nullopt;
  }
  say("🛡️ EARLIER RUN'S SHARES HELD: " + position_key + " - entry order " + id + " of an earlier run filled " +
      shares + " shares today and no stop-loss followed; the account holds " + text::float_text(*account) +
      " - placing their stop-loss instead of a new entry");
  PositionState state;
  state.config = config;
  state.entry_action = entry_action_of(side);
  state.current_position = state.entry_action;
  state.entry_price = earlier->price;
  state.shares_before_entry = beside - sign * static_cast<double>(earlier->shares);
  position_states_.insert_or_assign(position_key, std::move(state));
  owed_orders_.erase(position_key);
  log_to_position(position_key, std::string("Trading initialized for ") + side_name(side) +
                                    " hedge - entry order " + id + " of an earlier run filled " + shares +
                                    " shares, placing their stop-loss");
  return place_exit_order(position_key, earlier->price.value_or(0.0), side, earlier->shares);
}

// ---------------------------------------------------------------- arming and entries

PlacementOutcome IBApp::initialize_position_trading(int pos_index, const StrategyConfig& config) {
  auto lock = lock_state();
  say("Initializing trading for position " + std::to_string(pos_index) +
      " with config: " + config_value(config).str());
  const auto position_key = owned_key_at(pos_index);
  if (!position_key) {
    // A duplicate's key belongs to the record listed first: nothing is armed for it.
    say("Error: Invalid position index " + std::to_string(pos_index));
    return PlacementOutcome::kInvalidIndex;
  }
  say("Using position key: " + *position_key);
  // Orders of the earlier strategy that the broker still works would be left unmanaged.
  if (const PositionState* old = position_states_.find(*position_key)) {
    std::vector<OrderId> working;
    for (const auto& id : {old->entry_order_id, old->exit_order_id})
      if (order_is_working(id)) working.push_back(*id);
    if (!working.empty()) {
      say("⚠️  Start refused for " + *position_key +
          ": its strategy still has orders at the broker " + ids_text(working) +
          " - pause it before starting again");
      log_to_position(*position_key, "Start refused - orders " + ids_text(working) +
                                         " are still active at the broker; pause first");
      return PlacementOutcome::kRefused;
    }
  }
  // Orders the broker still works under this strategy's reference that no strategy holds: an
  // earlier run's, whose record is gone (a strategy file lost or unreadable). A new entry
  // beside them would double the hedge.
  if (const std::vector<OrderId> left = unheld_orders_referencing(*position_key); !left.empty()) {
    say("⚠️  Start refused for " + *position_key + ": the broker still works orders " + ids_text(left) +
        " placed for this position by an earlier run - cancel them in TWS before starting again");
    log_to_position(*position_key, "Start refused - orders " + ids_text(left) +
                                       " of an earlier run are still active at the broker; cancel them in TWS first");
    return PlacementOutcome::kRefused;
  }
  const PositionRecord record = *window_record(pos_index);
  const HedgeSide side = hedge_side_of_right(record.right);
  // The texts are read before anything is stored, so that settings no order can carry
  // leave no running strategy without orders behind.
  if (const auto problem = settings_problem(config, side)) {
    say("❌ Start refused for " + *position_key + ": " + *problem);
    log_to_position(*position_key, "Start refused - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  if (!position_states_.find(*position_key))
    if (const auto outcome = start_over_earlier_entry(*position_key, record.symbol, config, side)) return *outcome;
  PositionState state;
  state.config = config;
  if (const PositionState* old = position_states_.find(*position_key)) {
    // Over an existing strategy: its shares, where held, are protected before any entry.
    StrategyEvidence evidence = evidence_for(*position_key, *old, DecisionMoment::kStart);
    const StrategyDecision decision = decide_strategy(evidence);
    if (decision.kind == ActionKind::kHold) {
      write_decision_lines(*position_key, decision);
      say("⚠️  Start refused for " + *position_key + ": its shares may be held");
      position_states_.find(*position_key)->held_reason = decision.console.front();
      return PlacementOutcome::kRefused;
    }
    state.shares_before_entry = old->shares_before_entry;
    if (decision.kind == ActionKind::kProtectShares) {
      write_decision_lines(*position_key, decision);
      state.entry_action = entry_action_of(side);
      state.current_position = state.entry_action;
      state.entry_price = old->entry_price;
      position_states_.insert_or_assign(*position_key, std::move(state));
      owed_orders_.erase(*position_key);
      log_to_position(*position_key, std::string("Trading initialized for ") + side_name(side) +
                                         " hedge - its shares are held, placing their stop-loss");
      const double entry_price = position_states_.find(*position_key)->entry_price.value_or(0.0);
      return place_exit_order(*position_key, entry_price, side, decision.shares);
    }
  }
  position_states_.insert_or_assign(*position_key, std::move(state));
  owed_orders_.erase(*position_key);
  log_to_position(*position_key, std::string("Trading initialized for ") + side_name(side) + " hedge");
  say(std::string("Initialized trading for ") + side_name(side) + " hedge on " + record.symbol);
  say("Position states now contains: " + text::Value(position_states_.keys()).str());
  return place_entry_order(pos_index, config, *position_key, side);
}

std::optional<std::string> IBApp::settings_problem(const StrategyConfig& config, HedgeSide side) {
  try {
    build_entry_order(config, side);
    build_exit_order(config, side);
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

PlacementOutcome IBApp::replace_strategy_config(int pos_index, const StrategyConfig& config) {
  auto lock = lock_state();
  const auto position_key = owned_key_at(pos_index);
  PositionState* state = position_key ? position_states_.find(*position_key) : nullptr;
  if (!state) return PlacementOutcome::kInvalidIndex;
  if (!state->paused) return PlacementOutcome::kRefused;
  const HedgeSide side = hedge_side_of_right(window_record(pos_index)->right);
  if (const auto problem = settings_problem(config, side)) {
    log_to_position(*position_key, "Settings not taken - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  state->config = config;
  say("Settings of " + *position_key + " replaced: " + config_value(config).str());
  log_to_position(*position_key, "Settings updated: " + config_value(config).str());
  return PlacementOutcome::kPlaced;
}

PlacementOutcome IBApp::place_entry_order(int pos_index, const StrategyConfig& config,
                                          const PositionKey& position_key, HedgeSide side) {
  auto lock = lock_state();
  // Only the record's texts are needed; the whole record is not copied on the way to a send.
  const struct { std::string symbol; } record{window_record(pos_index)->symbol};
  broker::Order order = build_entry_order(config, side);
  const char* name = side_name(side);
  OrderId entry_order_id = 0;
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kEntry, entry_order_id);
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " entry order for " + record.symbol,
                    std::string(name) + " ENTRY ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  say(std::string("Placing ") + name + " entry STP LMT order: " + std::to_string(entry_order_id) +
      " for " + record.symbol + " @ " + prices);
  PositionState& state = *position_states_.find(position_key);
  state.entry_order_id = entry_order_id;
  state.entry_action = entry_action_of(side);
  state.held_reason.reset();
  // The account's own shares do not change through the cycle: recorded when first armed.
  if (!state.shares_before_entry)
    if (const auto shares = account_.account_shares(record.symbol, false))
      state.shares_before_entry = *shares - other_strategies_shares(position_key, record.symbol);
  owed_orders_.erase(position_key);
  log_to_position(position_key, std::string(name) + " ENTRY ORDER PLACED: " + entry_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  log_to_position(position_key, "State: entry_action=" + text_or_none(state.entry_action) +
                                    ", entry_order_id=" + std::to_string(entry_order_id));
  say(std::string("📝 ") + name + " ENTRY: Set entry_action='" + entry_action_of(side) +
      "' for position " + position_key);
  return PlacementOutcome::kPlaced;
}

// ---------------------------------------------------------------- stop-loss orders

PlacementOutcome IBApp::place_exit_order(const PositionKey& position_key, double entry_price,
                                         HedgeSide side, std::optional<long long> shares) {
  auto lock = lock_state();
  const char* name = side_name(side);
  const char* lower = side == HedgeSide::kCall ? "call" : "put";
  const auto pos_index = panel_index_of(position_key);
  const PositionRecord* shown = pos_index ? window_record(*pos_index) : nullptr;
  if (!shown) {
    say("⚠️  Position " + position_key + " not found in GUI when placing " + lower +
        " exit - cleaning up");
    cleanup_orphaned_position_state(position_key, "Position removed before exit order");
    return PlacementOutcome::kInvalidIndex;
  }
  const struct { std::string symbol; } record{shown->symbol};
  PositionState* state = position_states_.find(position_key);
  const std::string expected = entry_action_of(side);
  if (state->entry_action != expected) {
    const std::string critical = std::string("❌ CRITICAL: ") + name + " exit but entry_action=" +
                                 text_or_none(state->entry_action) + " (expected " + expected + ")";
    say(critical);
    log_to_position(position_key, critical);
  }
  broker::Order order = build_exit_order(state->config, side);
  if (shares && *shares > 0 && *shares < order_shares(order)) order.totalQuantity = static_cast<double>(*shares);
  OrderId exit_order_id = 0;
  const std::optional<std::string> not_sent =
      send_stock_order(record.symbol, order, position_key, OrderLeg::kExit, exit_order_id);
  if (not_sent) {
    report_not_sent(position_key, pos_index, std::string(name) + " exit order for " + record.symbol,
                    std::string(name) + " EXIT ORDER NOT SENT", *not_sent);
    return PlacementOutcome::kNotSent;
  }
  const std::string prices = prices_text(order);
  state = position_states_.find(position_key);
  say(std::string("Placing ") + name + " EXIT order: " + std::to_string(exit_order_id) + " for " +
      record.symbol + " - " + exit_action_of(side) + " @ " + prices);
  say(std::string("📝 ") + name + " EXIT: entry_action=" + text_or_none(state->entry_action) +
      ", exit_action=" + exit_action_of(side) + ", position_key=" + position_key);
  state->exit_order_id = exit_order_id;
  state->current_position = state->entry_action;
  state->entry_price = entry_price;
  state->held_reason.reset();
  if (order_shares(order) < order_shares(build_exit_order(state->config, side)))
    state->held_shares = order_shares(order);
  else
    state->held_shares.reset();
  owed_orders_.erase(position_key);
  log_to_position(position_key, std::string(name) + " EXIT ORDER PLACED: " + exit_action_of(side) +
                                    " " + std::to_string(order_shares(order)) + " @ " + prices);
  log_to_position(position_key, "State: entry_action=" + text_or_none(state->entry_action) +
                                    ", exit_order_id=" + std::to_string(exit_order_id) +
                                    ", entry_price=" + dollars(entry_price));
  return PlacementOutcome::kPlaced;
}

void IBApp::report_not_sent(const PositionKey& position_key, std::optional<int> pos_index,
                            const std::string& order_text, const std::string& log_prefix,
                            const std::string& reason) {
  say("⛔ " + order_text + " NOT SENT: " + reason);
  log_to_position(position_key, log_prefix + ": " + reason + " - use Resume to place it again");
  if (pos_index) {
    window_.tell(window_event::ControlsAfterCancellation{position_key});
  }
}

void IBApp::report_unplaceable(const PositionKey& position_key, int pos_index, const char* what,
                               const std::exception& e) {
  say("❌ " + position_key + ": " + what + " not placed - " + e.what());
  log_to_position(position_key, std::string(what) + " not placed - " + e.what() +
                                    "; check the settings, then Resume");
  (void)pos_index;
  window_.tell(window_event::ControlsAfterCancellation{position_key});
}

// ---------------------------------------------------------------- fills and cancellations

void IBApp::handle_order_fill(const PositionKey& position_key, OrderId order_id, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (!state) return;
  if (state->entry_order_id == order_id) on_entry_filled(position_key, fill_price);
  else if (state->exit_order_id == order_id) on_exit_filled(position_key, fill_price);
}

std::optional<IBApp::ListedForFill> IBApp::listed_for_fill(const PositionKey& position_key) {
  const auto pos_index = panel_index_of(position_key);
  const PositionRecord* shown = pos_index ? window_record(*pos_index) : nullptr;
  if (!shown) {
    say("⚠️  Position " + position_key + " not found in GUI during order fill - cleaning up");
    cleanup_orphaned_position_state(position_key, "Position removed during order processing");
    return std::nullopt;
  }
  return ListedForFill{*pos_index, shown->right};
}

void IBApp::on_entry_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) {
    log_to_position(position_key, "Order fill ignored - position is paused");
    // The stock is held whatever the pause: a resume must protect it with a stop-loss.
    if (!state->exit_order_id) {
      state->current_position = state->entry_action;
      state->entry_price = fill_price;
    }
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  if (state->exit_order_id) {
    log_to_position(position_key, "Entry fill processed multiple times - exit order " +
                                      std::to_string(*state->exit_order_id) + " already exists");
    return;
  }
  log_to_position(position_key, "Entry filled @ " + dollars(fill_price) + " - placing stop-loss order");
  log_to_position(position_key, "Current state: entry_action=" + text_or_none(state->entry_action) +
                                    ", option_type=" + right);
  say("📊 ENTRY FILLED for " + position_key + ": entry_action=" + text_or_none(state->entry_action) +
      ", option_type=" + right + ", fill_price=" + dollars(fill_price));
  state->current_position = state->entry_action;
  state->entry_price = fill_price;
  try {
    if (place_exit_order(position_key, fill_price, hedge_side_of_right(right)) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kExit;
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, index, "Stop-loss order", e);
  }
}

void IBApp::on_entry_part_filled(const PositionKey& position_key, long long shares, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  state->entry_order_id.reset();
  say("🧩 ENTRY PART FILLED for " + position_key + ": " + std::to_string(shares) + " shares @ " +
      dollars(fill_price) + ", the rest cancelled" +
      (state->paused ? " - paused: Resume places their stop-loss" : " - placing a stop-loss for them"));
  log_to_position(position_key, "Entry part filled: " + std::to_string(shares) + " shares @ " + dollars(fill_price) +
                                    (state->paused ? " - Resume places their stop-loss" : " - placing their stop-loss"));
  state->held_shares = shares;
  if (state->paused) {
    state->current_position = state->entry_action;
    state->entry_price = fill_price;
    return;
  }
  protect_held_shares(position_key, shares, fill_price);
}

void IBApp::on_exit_filled(const PositionKey& position_key, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) {
    log_to_position(position_key, "Order fill ignored - position is paused");
    // The stock is no longer held: a resume opens a new entry.
    state->current_position.reset();
    state->entry_price.reset();
    state->held_shares.reset();
    return;
  }
  const auto listed = listed_for_fill(position_key);
  if (!listed) return;
  const auto& [index, right] = *listed;
  log_to_position(position_key, "Stop-loss filled @ " + dollars(fill_price) + " - placing new entry order");
  log_to_position(position_key, "Cycle complete: option_type=" + right +
                                    ", previous entry_action=" + text_or_none(state->entry_action));
  say("🔄 EXIT FILLED for " + position_key + ": Restarting cycle for " + right + " option");
  window_.tell(window_event::NewCycle{position_key});
  state->current_position.reset();
  state->entry_price.reset();
  state->held_shares.reset();
  state->exit_order_id.reset();
  state->entry_order_id.reset();
  const StrategyConfig config = state->config;
  if (const auto problem = settings_problem(config, hedge_side_of_right(right))) {
    // Settings that cannot give the next entry (a file of an earlier version kept only the
    // stop-loss's): the strategy is held paused, its form open, until they are fixed.
    state->paused = true;
    owed_orders_.erase(position_key);
    say("⚠️  " + position_key + ": the next entry cannot be placed: " + *problem +
        " - held until its settings are fixed");
    log_to_position(position_key, "New entry order not placed - " + *problem + "; check the settings, then Resume");
    window_.tell(window_event::Controls{position_key, true});
    window_.tell(window_event::StatusIndicator{position_key});
    window_.tell(window_event::BulkButtons{});
    return;
  }
  try {
    if (place_entry_order(index, config, position_key, hedge_side_of_right(right)) ==
        PlacementOutcome::kNotSent)
      owed_orders_[position_key] = OrderLeg::kEntry;
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, index, "New entry order", e);
  }
}

void IBApp::handle_order_cancellation(std::optional<int> pos_index, OrderId order_id) {
  if (!pos_index) return;
  const auto position_key = get_position_key_from_index(*pos_index);
  if (!position_key) return;
  PositionState* state = position_states_.find(*position_key);
  if (!state) return;
  const PositionRecord record = *window_record(*pos_index);
  const bool was_entry_order = state->entry_order_id == order_id;
  const bool was_exit_order = state->exit_order_id == order_id;
  // A strategy held for settings that cannot give its orders keeps its records: they are what
  // the user fixes and resumes.
  const bool held_for_settings =
      state->paused && (settings_problem(state->config, hedge_side_of_right(record.right)) ||
                        stop_loss_problem(state->config, record.position));
  if (was_entry_order) {
    state->entry_order_id.reset();
    if (!held_for_settings)
      remove_entry_record_keeping_settings(record.symbol, record.right, record.strikePrice, record.expiry);
    log_to_position(*position_key, "Entry order cancelled in TWS");
  } else if (was_exit_order) {
    state->exit_order_id.reset();
    if (!held_for_settings)
      persistence_.remove_exit_order(record.symbol, record.right, record.strikePrice, record.expiry);
    log_to_position(*position_key, "Exit order cancelled in TWS");
  }
  if (!state->paused) {
    if (!order_is_working(state->entry_order_id) && !order_is_working(state->exit_order_id)) {
      log_to_position(*position_key, "No active orders - Strategy will be cleaned up automatically");
      window_.tell(window_event::ControlsAfterCancellation{*position_key});
    } else {
      log_to_position(*position_key, "Some orders still active");
    }
  } else {
    log_to_position(*position_key, "Position is paused - button states unchanged");
  }
}

}  // namespace tarnwick::engine
