// After every connection, at start-up and after each reconnection: what became of the
// strategies' orders while the engine was not listening. The day's executions and completed
// orders are asked for beside the open orders; once all three lists have ended (or the time
// limit for their end markers has passed), each strategy carries on from where its orders
// stand: a fill found is acted on as its report would have been, a cancellation found is one
// made in the broker's platform, an order the broker never received is placed again once, and
// an order it could not be sent is placed now.
#include <algorithm>
#include <set>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {

// Request ids of the executions requests: apart from the order and market-data ids.
constexpr int kExecutionsRequestBase = 90'000'000;

const char* leg_text(OrderLeg leg) { return leg == OrderLeg::kEntry ? "entry" : "stop-loss"; }

std::string id_text(std::optional<OrderId> id) { return id ? std::to_string(*id) : "(id not known)"; }

struct Candidate {
  const AwayOrder* order;
  OrderLeg leg;
  // Later orders of a strategy carry higher permanent ids; the order id where there is none.
  long long sequence() const {
    return order->perm_id != 0 ? order->perm_id : order->order_id.value_or(0);
  }
};

double fill_price_of(const AwayOrder& o) {
  if (o.avg_fill_price) return *o.avg_fill_price;
  return o.order ? o.order->lmtPrice : 0.0;
}

}  // namespace

void IBApp::begin_away_report() {
  away_limit_passed_ = false;
  const int req_id = kExecutionsRequestBase + ++executions_request_serial_;
  away_.begin(req_id);
  broker::ExecutionFilter filter;
  filter.clientId = 0;  // the program places every order as client 0
  requests_->reqExecutions(req_id, filter);
  requests_->reqCompletedOrders(true);
  const long connection = connection_serial_;
  away_timer_.arm(away_report_limit_, [this, connection] { on_away_report_limit(connection); });
}

void IBApp::on_away_report_limit(long connection) {
  auto lock = lock_state();
  if (!away_.gathering() || connection != connection_serial_) return;
  away_limit_passed_ = true;
  std::string lists;
  for (const std::string& name : away_.missing()) lists += (lists.empty() ? "" : ", ") + name;
  say("⚠️ AWAY REPORT INCOMPLETE: no end of the " + lists + " list within " +
      std::to_string(away_report_limit_.count()) +
      " ms - going on without it; an order whose fate is unknown is left for Resume");
  finish_away_report_if_ready();
}

void IBApp::finish_away_report_if_ready() {
  if (!away_.gathering() || !away_.ended(AwayReport::List::kOpenOrders)) return;
  if (!away_.complete() && !away_limit_passed_) return;
  away_timer_.cancel();
  AwayReport report = away_;
  away_.close();
  const std::vector<PositionKey> before = position_states_.keys();
  complete_open_order_list(&report);
  std::vector<PositionKey> fresh;
  for (const PositionKey& key : position_states_.keys())
    if (std::find(before.begin(), before.end(), key) == before.end()) fresh.push_back(key);
  if (window_generation_ >= 0) {
    // The window shows its panels already: carry on at once, on this thread.
    settle_strategies(report, fresh);
    return;
  }
  // The first panels are still to be built: carry on once they are, on the GUI thread.
  const long connection = connection_serial_;
  post_gui_task([this, report = std::move(report), fresh = std::move(fresh), connection] {
    auto lock = lock_state();
    if (connection == connection_serial_) settle_strategies(report, fresh);
  });
}

void IBApp::settle_strategies(const AwayReport& report, const std::vector<PositionKey>& fresh) {
  say("🔎 AFTER CONNECTING: " + std::to_string(report.orders().size()) +
      " orders in the broker's lists of open orders, executions and completed orders" +
      (report.complete() ? "" : " (incomplete)") + "; checking " +
      std::to_string(position_states_.size()) + " strategies");
  for (const PositionKey& key : position_states_.keys()) {
    if (!position_states_.contains(key)) continue;  // released by an earlier one's clean-up
    settle_strategy(report, key, std::find(fresh.begin(), fresh.end(), key) != fresh.end());
    call_panel(key, [](WindowServices& w, int at) { w.update_position_status_indicator(at); });
  }
}

void IBApp::settle_strategy(const AwayReport& report, const PositionKey& position_key, bool fresh) {
  PositionState* state = position_states_.find(position_key);
  // The saved records of the strategy, by permanent id.
  std::optional<store::SavedStrategy> saved;
  const PositionRecord* record = nullptr;
  for (const PositionRecord& p : positions_)
    if (base::generate_position_key_from_dict(p) == position_key) {
      record = &p;
      break;
    }
  if (record) saved = persistence_.get_strategy(record->symbol, record->right, record->strikePrice, record->expiry);
  const auto perm_of = [&](std::optional<OrderId> id) -> long long {
    if (!id) return 0;
    const OrderInfo* info = active_orders_.find(*id);
    return info ? info->order.permId : 0;
  };
  const long long entry_perm = perm_of(state->entry_order_id);
  const long long exit_perm = perm_of(state->exit_order_id);

  std::vector<Candidate> candidates;
  for (const AwayOrder& o : report.orders()) {
    std::optional<OrderLeg> leg;
    if (o.ref && o.ref->position_key == position_key) leg = o.ref->leg;
    else if (o.perm_id != 0 && saved && saved->entry && saved->entry->perm_id == o.perm_id) leg = OrderLeg::kEntry;
    else if (o.perm_id != 0 && saved && saved->exit && saved->exit->perm_id == o.perm_id) leg = OrderLeg::kExit;
    else if (o.perm_id != 0 && o.perm_id == entry_perm) leg = OrderLeg::kEntry;
    else if (o.perm_id != 0 && o.perm_id == exit_perm) leg = OrderLeg::kExit;
    // By order id only an order without a reference of its own: another client's order, or
    // one whose reference names something else, may carry the same id.
    else if (o.order_ref.empty() && o.order_id && o.order_id == state->entry_order_id) leg = OrderLeg::kEntry;
    else if (o.order_ref.empty() && o.order_id && o.order_id == state->exit_order_id) leg = OrderLeg::kExit;
    if (leg) candidates.push_back({&o, *leg});
  }
  const auto latest = [&](OrderFate fate) -> const Candidate* {
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates)
      if (c.order->fate() == fate && (!best || c.sequence() > best->sequence())) best = &c;
    return best;
  };

  // 1. An order the broker still works is the strategy's current order.
  if (const Candidate* working = latest(OrderFate::kWorking); working && working->order->order_id) {
    const OrderId id = *working->order->order_id;
    const bool was_linked =
        (working->leg == OrderLeg::kEntry ? state->entry_order_id : state->exit_order_id) == id;
    if (working->leg == OrderLeg::kEntry) {
      state->entry_order_id = id;
      if (state->exit_order_id && !report.listed_working(*state->exit_order_id)) {
        state->exit_order_id.reset();
        state->current_position.reset();
        state->entry_price.reset();
      }
    } else {
      state->exit_order_id = id;
      if (!state->current_position) state->current_position = state->entry_action;
    }
    const long long perm_id = working->order->perm_id;
    const bool saved_already =
        saved && ((working->leg == OrderLeg::kEntry && saved->entry && saved->entry->perm_id == perm_id) ||
                  (working->leg == OrderLeg::kExit && saved->exit && saved->exit->perm_id == perm_id));
    if (!saved_already && record && perm_id != 0) {
      // Placed, but killed or cut off before the broker's report saved it: recognised by its
      // order reference, it is the strategy's own.
      if (working->leg == OrderLeg::kEntry)
        persistence_.save_entry_order(record->symbol, record->right, record->strikePrice,
                                      record->expiry, perm_id, state->config);
      else
        persistence_.save_exit_order(record->symbol, record->right, record->strikePrice,
                                     record->expiry, perm_id, stop_loss_record_config(state->config));
      say("🔗 ADOPTED: Position " + position_key + " " + leg_name(working->leg) + "_order_id = " +
          std::to_string(id) + " (order reference " + working->order->order_ref + ", PermId " +
          std::to_string(perm_id) + " saved)");
      log_to_position(position_key, "Order " + std::to_string(id) + " found at IB by its order reference - " +
                                        leg_text(working->leg) + " order taken up again");
    } else if (!was_linked) {
      say("🔗 LINKED: Position " + position_key + " " + leg_name(working->leg) +
          "_order_id = " + std::to_string(id));
    }
    return;
  }

  if (!fresh) {
    // 2. What the engine believes is its current order, when it was placed before this connection.
    std::optional<OrderId> believed;
    OrderLeg leg = OrderLeg::kEntry;
    if (state->exit_order_id) {
      believed = state->exit_order_id;
      leg = OrderLeg::kExit;
    } else if (state->entry_order_id) {
      believed = state->entry_order_id;
    }
    if (believed && sent_on_connection_.count(*believed)) return;  // this connection's own
    if (believed) {
      const Candidate* found = nullptr;
      for (const Candidate& c : candidates)
        if (c.leg == leg && (c.order->order_id == believed ||
                             (c.order->perm_id != 0 && c.order->perm_id == perm_of(believed))))
          found = &c;
      const auto fate = found ? found->order->fate() : std::nullopt;
      if (fate == OrderFate::kFilled) {
        // Already handled when the fill was reported: the entry's stop-loss may still be owed.
        if (leg == OrderLeg::kEntry && state->current_position) {
          if (owed_orders_.count(position_key)) place_owed_order(position_key, OrderLeg::kExit);
          return;
        }
        act_on_fill_found(position_key, leg, believed, fill_price_of(*found->order));
      } else if (fate == OrderFate::kCancelled) {
        act_on_cancellation_found(position_key, leg, believed);
      } else if (leg == OrderLeg::kEntry && state->current_position) {
        // A filled entry whose fill was handled: nothing more is known of it today.
        if (owed_orders_.count(position_key)) place_owed_order(position_key, OrderLeg::kExit);
      } else if (report.complete()) {
        replace_lost_order(position_key, leg, *believed);
      } else if (!state->paused) {
        say("⚠️ ORDER FATE UNKNOWN: " + position_key + " " + leg_text(leg) + " order " +
            std::to_string(*believed) + " is not open and the broker's lists are incomplete - use Resume");
        log_to_position(position_key, "Order " + std::to_string(*believed) +
                                          " is not open at IB and its fate is unknown - use Resume to place it again");
        call_panel(position_key, [](WindowServices& w, int at) {
          w.update_position_controls_for_manual_cancellation(at);
        });
      }
      return;
    }
    // 3. An order that could not be sent while the connection was down.
    if (auto owed = owed_orders_.find(position_key); owed != owed_orders_.end())
      place_owed_order(position_key, owed->second);
    return;
  }

  // 4. A strategy restored at start-up without a working order: its latest order tells.
  const Candidate* last = nullptr;
  for (const Candidate& c : candidates) {
    const auto fate = c.order->fate();
    if (fate && *fate != OrderFate::kWorking && (!last || c.sequence() > last->sequence())) last = &c;
  }
  if (!last) {
    // Its saved orders are not open, and the lists that would tell what became of them are
    // incomplete: nothing is placed on a guess.
    if (!report.complete() && !state->paused && !state->entry_order_id && !state->exit_order_id) {
      say("⚠️ ORDER FATE UNKNOWN: " + position_key +
          " - its saved orders are not open and the broker's lists are incomplete - use Resume");
      log_to_position(position_key, "Saved orders not open at IB and their fate is unknown - use Resume to restart");
      call_panel(position_key, [](WindowServices& w, int at) {
        w.update_position_controls_for_manual_cancellation(at);
      });
    }
    return;
  }
  if (last->order->fate() == OrderFate::kFilled)
    act_on_fill_found(position_key, last->leg, last->order->order_id, fill_price_of(*last->order));
  else
    act_on_cancellation_found(position_key, last->leg, last->order->order_id);
}

void IBApp::act_on_fill_found(const PositionKey& position_key, OrderLeg leg,
                              std::optional<OrderId> order_id, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  say("🔁 FILL FOUND AFTER RECONNECTING: " + position_key + " " + leg_text(leg) + " order " +
      id_text(order_id) + " filled @ " + dollars(fill_price) + " while the program was away");
  log_to_position(position_key, std::string("Fill found after reconnecting: ") + leg_text(leg) +
                                    " order " + id_text(order_id) + " filled @ " + dollars(fill_price));
  if (order_id)
    if (OrderInfo* info = active_orders_.find(*order_id)) info->status = "Filled";
  if (leg == OrderLeg::kEntry) {
    if (state->exit_order_id) return;
    if (order_id) state->entry_order_id = *order_id;
    on_entry_filled(position_key, fill_price);
  } else {
    if (order_id) state->exit_order_id = *order_id;
    on_exit_filled(position_key, fill_price);
  }
}

void IBApp::act_on_cancellation_found(const PositionKey& position_key, OrderLeg leg,
                                      std::optional<OrderId> order_id) {
  PositionState* state = position_states_.find(position_key);
  say("🚫 ORDER CANCELLED AT IB WHILE AWAY: " + position_key + " " + leg_text(leg) + " order " +
      id_text(order_id));
  const OrderId id = order_id.value_or(0);
  if (leg == OrderLeg::kEntry) state->entry_order_id = id;
  else state->exit_order_id = id;
  active_orders_.erase(id);
  const auto pos_index = panel_index_of(position_key);
  if (!pos_index) return;
  handle_order_cancellation(pos_index, id);
  log_to_position(position_key, "Order " + id_text(order_id) + ": CANCELLED");
}

void IBApp::replace_lost_order(const PositionKey& position_key, OrderLeg leg, OrderId order_id) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  const auto pos_index = panel_index_of(position_key);
  if (!pos_index || !window_record(*pos_index)) return;
  say("🔁 ORDER NOT AT IB AFTER RECONNECTING: " + position_key + " " + leg_text(leg) + " order " +
      std::to_string(order_id) + " is neither working, filled nor cancelled - placing it again once");
  log_to_position(position_key, "Order " + std::to_string(order_id) +
                                    " never reached IB - placing it again with a new order id");
  active_orders_.erase(order_id);
  const HedgeSide side = hedge_side_of_right(window_record(*pos_index)->right);
  try {
    PlacementOutcome outcome;
    if (leg == OrderLeg::kEntry) {
      state->entry_order_id.reset();
      const StrategyConfig config = state->config;
      outcome = place_entry_order(*pos_index, config, position_key, side);
    } else {
      state->exit_order_id.reset();
      outcome = place_exit_order(position_key, state->entry_price.value_or(0.0), side);
    }
    if (outcome == PlacementOutcome::kNotSent) owed_orders_[position_key] = leg;
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, *pos_index, leg == OrderLeg::kEntry ? "Entry order" : "Stop-loss order", e);
  }
}

void IBApp::place_owed_order(const PositionKey& position_key, OrderLeg leg) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  const auto pos_index = panel_index_of(position_key);
  if (!pos_index || !window_record(*pos_index)) return;
  say(std::string("🔁 PLACING AFTER RECONNECTING: ") + position_key + " " + leg_text(leg) +
      " order that could not be sent while IB was not connected");
  log_to_position(position_key, std::string("Placing the ") + leg_text(leg) +
                                    " order that could not be sent while IB was not connected");
  const HedgeSide side = hedge_side_of_right(window_record(*pos_index)->right);
  try {
    if (leg == OrderLeg::kEntry) {
      const StrategyConfig config = state->config;
      place_entry_order(*pos_index, config, position_key, side);
    } else {
      place_exit_order(position_key, state->entry_price.value_or(0.0), side);
    }
  } catch (const ConfigError& e) {
    report_unplaceable(position_key, *pos_index, leg == OrderLeg::kEntry ? "Entry order" : "Stop-loss order", e);
  }
}

}  // namespace tarnwick::engine
