// The user's commands (handed to StrategyControl, strategy_control.h), the release of a
// position that is gone, a position's status, its order log and the single-record reads.
#include <map>
#include <set>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

// ---------------------------------------------------------------- the user's commands

PlacementOutcome IBApp::initialize_position_trading(int pos_index, const StrategySettings& config) {
  // Passed on without taking the state lock here; the reads further down take it themselves.
  return control_.start(pos_index, config);
}

PlacementOutcome IBApp::replace_strategy_config(int pos_index, const StrategySettings& config) {
  return control_.replace_config(pos_index, config);
}

void IBApp::pause_position(int pos_index) { control_.pause(pos_index); }

PlacementOutcome IBApp::resume_position(int pos_index) {
  const PlacementOutcome outcome = control_.resume(pos_index);
  // Taken only once the resume has returned. keep_holds_saved then walks position_states_ and
  // writes each hold reason that differs from the one last saved, or that was not saved yet, so a
  // hold lifted or set by the resume reaches the saved record as well.
  auto lock = lock_state();
  keep_holds_saved();
  return outcome;
}

void IBApp::cancel_all_orders() { control_.cancel_all(); }

void IBApp::report_cancel_all() { control_.report_cancel_all(); }

IBApp::CloseOutlook IBApp::close_outlook() const {
  auto lock = lock_state();
  CloseOutlook outlook;
  std::map<std::string, long long> bare;
  std::map<std::string, long long> held_bare;
  for (const auto& [key, state] : position_states_) {
    // Decides which of the two share lists this strategy's shares go to, besides counting as a
    // working order itself.
    const bool exit_working = hedge_.order_is_working(state.exit_order_id());
    if (exit_working || hedge_.order_is_working(state.entry_order_id()) || !state.ledger.may_be_working_ids().empty())
      outlook.orders_working = true;
    // Shares behind a working stop-loss go to bare, since cancelling that order would uncover
    // them; shares with none working go to held_bare, as they are uncovered already. Both are
    // summed by symbol: two strategies with 100 and 200 shares of one stock, each with its
    // stop-loss working, give a single line of 300.
    if (const long long shares = HedgeCycle::own_shares_of(state); shares > 0)
      (exit_working ? bare : held_bare)[base::symbol_of_key(key)] += shares;
  }
  // An earlier run's order of the program's own strategies (known by its reference) works
  // too, with or without a strategy here: Cancel Orders cancels it.
  for (const auto& [order_id, info] : active_orders_)
    if (parse_order_ref(info.orderRef) && !status_ends_order(info.status)) outlook.orders_working = true;
  // Turns the sums into texts such as "300 ABC". The map is ordered, so the lines come sorted by
  // symbol.
  const auto lines = [](const std::map<std::string, long long>& shares_of) {
    std::vector<std::string> out;
    for (const auto& [symbol, shares] : shares_of) out.push_back(std::to_string(shares) + " " + symbol);
    return out;
  };
  outlook.shares_left_bare = lines(bare);
  outlook.shares_held_bare = lines(held_bare);
  return outlook;
}

long IBApp::connections_begun() const {
  auto lock = lock_state();
  // The same serial that note_stock_progress compares an order with, to tell whether it was sent
  // on the present connection.
  return session_.connection_serial();
}

// ---------------------------------------------------------------- a position that is gone

int IBApp::cleanup_orphaned_position_state(const PositionKey& position_key, const std::string& reason) {
  auto lock = lock_state();
  PositionState* state = position_states_.find(position_key);
  // Zero therefore means either that no strategy has this key or that no cancellation was sent for
  // it.
  if (!state) return 0;
  const std::string rule(70, '=');
  say("");
  say(rule);
  say("🧹 CLEANING UP ORPHANED STATE: " + position_key);
  say("   Reason: " + reason);
  const auto entry_order_id = state->entry_order_id();
  const auto exit_order_id = state->exit_order_id();
  // The strategy's shares stay in the account: with its stop-loss cancelled here, or none
  // working, they are left without one, and that is said, never left silent.
  const long long shares = HedgeCycle::own_shares_of(*state);
  // Asked before anything is cancelled, so that the message below tells what worked until now: a
  // stop-loss lost with this cleanup, or none to lose.
  const bool stop_loss_worked = hedge_.may_still_work(*state, exit_order_id);
  int orders_cancelled = 0;
  // Handles only orders the broker has reported, those in active_orders_; the rest go through the
  // list below. send_cancel gives a true value when it fails, and then the order is neither erased
  // nor counted.
  const auto cancel = [&](const std::optional<OrderId>& id, const char* kind) {
    if (!id || !active_orders_.contains(*id)) return;
    say(std::string("   Cancelling ") + kind + " order " + std::to_string(*id));
    if (session_.send_cancel(*id)) return;  // not sent: still open at the broker, so kept
    active_orders_.erase(*id);
    ++orders_cancelled;
  };
  // Orders sent that the broker has not reported yet are cancelled all the same.
  std::vector<OrderId> unreported;
  // Gathered before the two cancellations, because cancel erases what it handled from
  // active_orders_. Gathered after them, a reported stop-loss that the ledger still lists would
  // look unreported and be cancelled and counted a second time.
  for (OrderId id : state->ledger.may_be_working_ids())
    if (!active_orders_.contains(id)) unreported.push_back(id);
  cancel(entry_order_id, "entry");
  cancel(exit_order_id, "exit");
  for (OrderId id : unreported) {
    say("   Cancelling order " + std::to_string(id) + " not reported yet");
    // There is no entry in active_orders_ to erase for these, so a cancellation that went out is
    // only counted.
    if (!session_.send_cancel(id)) ++orders_cancelled;
  }
  // Failing to read the key costs only the removal of the saved records: the warning is written
  // and the strategy is still dropped from memory below.
  try {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
      const auto sep = position_key.find('_', start);
      // For the last part sep is npos, and substr cuts the overlong length at the end of the key,
      // so the rest is taken whole before the loop ends.
      parts.push_back(position_key.substr(start, sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    // The parts are symbol, right, strike and expiry, so ABC_C_150_EXP gives ABC, C, 150 and EXP.
    // A key that splits into another number of parts leaves the saved records alone.
    if (parts.size() == 4) {
      const double strike_price = price_from_text(parts[2]);
      persistence_.remove_entry_order(parts[0], parts[1], strike_price, parts[3]);
      persistence_.remove_exit_order(parts[0], parts[1], strike_price, parts[3]);
      say("   Removed persistence entries for " + parts[0] + " " + parts[1] + " $" +
          text::float_text(strike_price));
    }
  } catch (const std::exception& e) {
    say(std::string("   Warning: Could not parse position_key for persistence cleanup: ") + e.what());
  }
  if (shares > 0) {
    const std::string symbol = base::symbol_of_key(position_key);
    const std::string left = std::to_string(shares) + " " + symbol + " shares of the strategy are left without a stop-loss";
    say("   ⚠️ " + left + (stop_loss_worked && exit_order_id ? " - its stop-loss order " + std::to_string(*exit_order_id) +
                                                                    " is cancelled with it"
                                                              : " - no stop-loss of it works"));
    // The window gets the warning too, with the reason, as the lines above go only through say.
    window_.tell(window_event::Status{"⚠️ " + position_key + ": " + left + " (" + reason + ")"});
  }
  // The state pointer is dead from here on; the share count and the order ids were read above for
  // that reason.
  position_states_.erase(position_key);
  owed_orders_.erase(position_key);
  say("   Removed from position_states");
  if (order_logs_.erase(position_key)) say("   Removed from order_logs");
  say("✅ CLEANUP COMPLETE: Cancelled " + std::to_string(orders_cancelled) + " orders");
  say(rule + "\n");
  // Done after the erase, so that the strategy just dropped is no longer in position_states_ when
  // it is decided whether the symbol is still followed.
  release_symbol_if_unfollowed(base::symbol_of_key(position_key));
  return orders_cancelled;
}

// ---------------------------------------------------------------- status and order log

PositionStatus IBApp::get_position_status(const PositionKey& position_key) const {
  // The first case that fits gives the answer, so the order of the tests is their priority:
  // paused, ended by the broker, held, stop-loss, entry, nothing.
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  if (!state) {
    // Even without a strategy, shares that an earlier run bought or sold and left uncovered are
    // shown in red rather than as an idle position.
    if (const auto shares = reconciliation_.earlier_shares_unprotected(position_key))
      return {"🔴", std::to_string(*shares) + " shares of an earlier run's entry without a stop-loss - Start protects them"};
    return {"⚪", "No strategy"};
  }
  // What may still work is the ledger's answer: a stop-loss placed after a fill protects from
  // the moment it is sent, before the broker reports it.
  const auto may_work = [&](const std::optional<OrderId>& id) { return hedge_.may_still_work(*state, id); };
  if (state->paused) {
    // A paused strategy may still have shares. They are named only when no stop-loss may be
    // working for them, otherwise the plain "Paused" is enough.
    const long long shares = HedgeCycle::own_shares_of(*state);
    if (shares > 0 && !may_work(state->exit_order_id()))
      return {"⚪", "Paused - " + std::to_string(shares) + " " + base::symbol_of_key(position_key) +
                       " shares without a stop-loss - Resume protects them"};
    return {"⚪", "Paused"};
  }
  if (const auto ended = hedge_.ended_by_broker_status(*state)) return {"🔴", *ended};
  // Held: what the broker works for it is not known (a report of a working order clears the
  // hold), so an order remembered from before is no protection to show.
  if (state->held_reason) return {"🔴", "Held - nothing placed, see the order log"};
  if (may_work(state->exit_order_id())) {
    // A stop-loss cut in TWS below the strategy's shares protects only part of them.
    if (const long long bare = state->ledger.shares_left_after(*state->exit_order_id()); bare > 0) {
      // The strategy's total is what the stop-loss covers plus what it leaves: an order cut to 60
      // with 40 left over reads "covers 60 of 100 shares - 40". Without a ledger entry for the
      // order it counts as covering 0.
      const LedgerOrder* stop_loss = state->ledger.order(*state->exit_order_id());
      const long long covers = stop_loss ? stop_loss->shares : 0;
      return {"🔴", "Stop-loss covers " + std::to_string(covers) + " of " + std::to_string(covers + bare) +
                       " shares - " + std::to_string(bare) + " " + base::symbol_of_key(position_key) +
                       " shares without a stop-loss"};
    }
    return {"🟡", "Position hedged - stop-loss active"};
  }
  // Reached only when no stop-loss may be working, so a pending entry never hides one.
  if (may_work(state->entry_order_id())) return {"🟢", "Entry order pending"};
  return {"🔴", "No active orders - unhedged"};
}

// ---------------------------------------------------------------- single records, read under the lock

std::optional<PositionState> IBApp::position_state(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  // A copy, because a pointer into position_states_ could change or vanish once the lock is
  // released.
  return state ? std::optional(*state) : std::nullopt;
}

std::optional<IBApp::StrategyOrderIds> IBApp::strategy_order_ids(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  if (!state) return std::nullopt;
  // Both ids are read under one lock, so they belong to the same moment of the cycle.
  return StrategyOrderIds{state->entry_order_id(), state->exit_order_id()};
}

bool IBApp::has_position_state(const PositionKey& position_key) const {
  auto lock = lock_state();
  return position_states_.contains(position_key);
}

std::size_t IBApp::position_state_count() const {
  auto lock = lock_state();
  return position_states_.size();
}

std::vector<OrderId> IBApp::earlier_run_orders(const PositionKey& position_key) const {
  auto lock = lock_state();
  return control_.unheld_orders_referencing(position_key);
}

std::vector<OrderId> IBApp::earlier_run_stop_losses(const PositionKey& position_key) const {
  auto lock = lock_state();
  // Starts from the same list as earlier_run_orders and picks the stop-losses from it under the
  // same lock, so that no order report comes between the two steps.
  return control_.earlier_stop_losses(control_.unheld_orders_referencing(position_key));
}

bool IBApp::has_active_order(OrderId order_id) const {
  auto lock = lock_state();
  return active_orders_.contains(order_id);
}

std::vector<OrderLogLine> IBApp::order_log(const PositionKey& position_key) const {
  auto lock = lock_state();
  const auto found = order_logs_.find(position_key);
  // An unknown key gives an empty log, which the caller cannot tell from a log without lines.
  return found != order_logs_.end() ? found->second : std::vector<OrderLogLine>{};
}

std::optional<StockPositionRecord> IBApp::stock_position(const std::string& symbol) const {
  auto lock = lock_state();
  const auto found = account_.stock_positions().find(symbol);
  // No record is nullopt, which is different from a record that shows zero shares.
  if (found == account_.stock_positions().end()) return std::nullopt;
  return found->second;
}

std::optional<store::SavedStrategy> IBApp::saved_strategy(const std::string& symbol,
                                                          const std::string& option_type,
                                                          double strike_price,
                                                          const std::string& expiry) const {
  // The broker's order reports write to persistence_ while holding this lock, so even a plain read
  // of it takes the lock.
  auto lock = lock_state();
  return persistence_.get_strategy(symbol, option_type, strike_price, expiry);
}

bool IBApp::has_saved_active_strategy(const std::string& symbol, const std::string& option_type,
                                      double strike_price, const std::string& expiry) const {
  auto lock = lock_state();
  return persistence_.has_active_strategy(symbol, option_type, strike_price, expiry);
}


namespace {
std::optional<std::string> status_of(const OrderedMap<OrderId, OrderInfo>& orders, std::optional<OrderId> id) {
  // An id of 0 counts as no order, the same as a missing one.
  if (!id || *id == 0) return std::nullopt;
  const OrderInfo* info = orders.find(*id);
  if (!info) return std::nullopt;
  return info->status;
}
}  // namespace

std::vector<IBApp::StrategySnapshot> IBApp::strategy_snapshots() const {
  // One hold of the lock covers the whole list, so that each state agrees with the statuses and
  // flags beside it and the strategies agree with each other.
  auto lock = lock_state();
  std::vector<StrategySnapshot> out;
  out.reserve(position_states_.size());
  // An order sent but not yet reported has no entry in active_orders_ and so no status; the
  // may-work flags from hedge_ are given beside the status for that reason.
  for (const auto& [key, state] : position_states_)
    out.push_back({key, state, status_of(active_orders_, state.entry_order_id()),
                   status_of(active_orders_, state.exit_order_id()), hedge_.order_may_work(state.entry_order_id()),
                   hedge_.order_may_work(state.exit_order_id())});
  return out;
}

std::optional<IBApp::StrategySnapshot> IBApp::strategy_snapshot(const PositionKey& position_key) const {
  auto lock = lock_state();
  const PositionState* state = position_states_.find(position_key);
  if (!state) return std::nullopt;
  // Filled by position with the same fields as in strategy_snapshots, so a change to the struct
  // has to be made in both places.
  return StrategySnapshot{position_key, *state, status_of(active_orders_, state->entry_order_id()),
                          status_of(active_orders_, state->exit_order_id()), hedge_.order_may_work(state->entry_order_id()),
                          hedge_.order_may_work(state->exit_order_id())};
}

void IBApp::log_to_position(const PositionKey& position_key, const std::string& message) {
  // openOrder and orderStatus call this while they already hold the lock, so lock_state has to let
  // the same thread in again.
  auto lock = lock_state();
  window_.log_line(position_key, message);
}

void IBApp::log_to_position_later(const PositionKey& position_key, std::function<std::string()> make) {
  auto lock = lock_state();
  // make may run after the caller has returned, so it must own what it uses; the callers in
  // orderStatus capture the order id and price by value.
  window_.log_line_made_later(position_key, std::move(make));
}

}  // namespace tarnwick::engine
