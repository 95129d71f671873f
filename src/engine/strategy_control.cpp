// The user's commands on the strategies: Start (over an earlier strategy or an earlier run's
// shares), new settings for a paused one, Pause, Resume and cancel all.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/position_key.h"
#include "engine/strategy_control.h"

#include <set>

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {
std::string ids_text(const std::vector<OrderId>& ids) {
  std::vector<text::Value> values;
  for (OrderId id : ids) values.emplace_back(static_cast<long long>(id));
  return text::Value(text::Value::List(values)).str();
}
}  // namespace

StrategyControl::StrategyControl(IBApp& engine, BrokerSession& session, WindowDispatch& window,
                                 const PositionBook& book,
                                 HedgeCycle& hedge, Reconciliation& reconciliation, Records records)
    : engine_(engine),
      session_(session),
      window_(window),
      book_(book),
      hedge_(hedge),
      reconciliation_(reconciliation),
      position_states_(records.position_states),
      active_orders_(records.active_orders),
      owed_orders_(records.owed_orders),
      persistence_(records.persistence) {}

// Clears the paused mark that pause() and cancel_all() save, so that the next start of the program
// does not keep the strategy paused. Without an owner record for the key nothing is saved.
void StrategyControl::running_again(const PositionKey& position_key) {
  if (const PositionRecord* record = book_.owner_record(position_key))
    persistence_.set_paused(record->symbol, record->right, record->strikePrice, record->expiry, false);
}

// start, replace_config, pause and resume turn their row index into a key here. Rows can share a
// key, and only the row that owns it gets one; for another row the command ends before it touches
// the owner's strategy.
std::optional<PositionKey> StrategyControl::owned_key_at(int pos_index) const {
  if (!book_.owns(pos_index)) return std::nullopt;
  return book_.key_at(pos_index);
}

// Finds orders whose reference names this position, that have not ended, and that are neither the
// entry nor the exit the strategy holds now. With no strategy under the key, each such order
// counts. An order whose reference does not parse is passed over, since nothing ties it to the
// position.
std::vector<OrderId> StrategyControl::unheld_orders_referencing(const PositionKey& position_key) const {
  const PositionState* state = position_states_.find(position_key);
  std::vector<OrderId> found;
  for (const auto& [order_id, info] : active_orders_) {
    if (status_ends_order(info.status)) continue;
    const auto ref = parse_order_ref(info.orderRef);
    if (!ref || ref->position_key != position_key) continue;
    if (state && (state->entry_order_id() == order_id || state->exit_order_id() == order_id)) continue;
    found.push_back(order_id);
  }
  return found;
}

// start() compares the size of this list with that of the list passed in: only when they are equal
// is every leftover order a stop-loss.
std::vector<OrderId> StrategyControl::earlier_stop_losses(const std::vector<OrderId>& ids) const {
  std::vector<OrderId> found;
  for (const OrderId id : ids)
    if (const OrderInfo* info = active_orders_.find(id))
      if (const auto ref = parse_order_ref(info->orderRef); ref && ref->leg == OrderLeg::kExit) found.push_back(id);
  return found;
}

// Takes up shares that an earlier run's entry filled today with no stop-loss after it. None means
// that start() goes on to a normal entry, because no such fill was found or the account no longer
// holds the shares. An outcome means that the strategy is already armed here and its stop-loss was
// asked for, so start() must return it and place no entry. Needs the state lock held.
std::optional<PlacementOutcome> StrategyControl::start_over_earlier_entry(const PositionKey& position_key,
                                                                const std::string& symbol,
                                                                const StrategySettings& config, HedgeSide side) {
  const auto found = reconciliation_.earlier_entry_shares(position_key, symbol, side);
  if (!found) return std::nullopt;
  const Reconciliation::EarlierEntryFill* earlier = &found->fill;
  const std::string id = std::to_string(earlier->order_id);
  const std::string shares = std::to_string(earlier->shares);
  const double sign = entry_action_of(side) == std::string("BUY") ? 1.0 : -1.0;
  const std::optional<double>& account = found->account;
  const double beside = found->beside;
  if (!found->held) {
    window_.say("⚠️  " + position_key + ": entry order " + id + " of an earlier run filled " + shares +
        " shares today, and the account no longer holds them - starting with a new entry");
    return std::nullopt;
  }
  window_.say("🛡️ EARLIER RUN'S SHARES HELD: " + position_key + " - entry order " + id + " of an earlier run filled " +
      shares + " shares today and no stop-loss followed; the account holds " + text::float_text(*account) +
      " - placing their stop-loss instead of a new entry");
  PositionState state;
  state.config = config;
  // The last figure is what the account held before the entry, so the fill is taken out with its
  // sign: 300 less a BUY of 200 gives 100, and -200 less a SELL of 200 gives 0.
  state.shares_taken_up(entry_action_of(side), earlier->price, beside - sign * static_cast<double>(earlier->shares));
  // Stored before the stop-loss is asked for, because place_exit_order() is handed the key and not
  // the state.
  position_states_.insert_or_assign(position_key, std::move(state));
  owed_orders_.erase(position_key);
  running_again(position_key);
  window_.log_line(position_key, std::string("Trading initialized for ") + side_name(side) +
                                    " hedge - entry order " + id + " of an earlier run filled " + shares +
                                    " shares, placing their stop-loss");
  return hedge_.place_exit_order(position_key, earlier->price.value_or(0.0), side, earlier->shares);
}

// ---------------------------------------------------------------- arming and entries

PlacementOutcome StrategyControl::start(int pos_index, const StrategySettings& config) {
  // Held until the method returns, so that the checks, the swap of the state and the order rest on
  // one view of the strategies. The refusals all come before the first insert_or_assign: up to
  // there the earlier strategy keeps its state and ledger, and after it the old order ids are
  // gone.
  auto lock = engine_.lock_state();
  window_.say("Initializing trading for position " + std::to_string(pos_index) +
      " with config: " + config_value(config).str());
  const auto position_key = owned_key_at(pos_index);
  if (!position_key) {
    // A duplicate's key belongs to the record listed first: nothing is armed for it.
    window_.say("Error: Invalid position index " + std::to_string(pos_index));
    return PlacementOutcome::kInvalidIndex;
  }
  window_.say("Using position key: " + *position_key);
  // Orders of the earlier strategy that the broker still works would be left unmanaged.
  if (const PositionState* old = position_states_.find(*position_key)) {
    std::vector<OrderId> working;
    for (const auto& id : {old->entry_order_id(), old->exit_order_id()}) {
      // Sent and not reported yet counts too: the broker may be working it already.
      const LedgerOrder* sent = id ? old->ledger.order(*id) : nullptr;
      if (hedge_.order_is_working(id) || (sent && sent->state == LedgerOrderState::kSent)) working.push_back(*id);
    }
    if (!working.empty()) {
      window_.say("⚠️  Start refused for " + *position_key +
          ": its strategy still has orders at the broker " + ids_text(working) +
          " - pause it before starting again");
      window_.log_line(*position_key, "Start refused - orders " + ids_text(working) +
                                         " are still active at the broker; pause first");
      return PlacementOutcome::kRefused;
    }
  }
  // Orders the broker still works under this strategy's reference that no strategy holds: an
  // earlier run's, whose record is gone (a strategy file lost or unreadable). A new entry
  // beside them would double the hedge.
  if (const std::vector<OrderId> left = unheld_orders_referencing(*position_key); !left.empty()) {
    // A stop-loss of the earlier run protects that run's shares: it stays, and nothing goes
    // beside it while it works.
    if (const auto stop_losses = earlier_stop_losses(left); stop_losses.size() == left.size()) {
      window_.say("⚠️  Start refused for " + *position_key + ": stop-loss orders " + ids_text(stop_losses) +
          " placed for this position by an earlier run still work at the broker and protect its shares - "
          "nothing is placed beside them; Start again once they are over");
      window_.log_line(*position_key, "Start refused - stop-loss orders " + ids_text(stop_losses) +
                                         " of an earlier run still protect its shares at the broker; nothing placed");
      return PlacementOutcome::kRefused;
    }
    // Reached when the leftovers are not all stop-losses: an entry and a stop-loss make two orders
    // left but only one stop-loss, so waiting is not enough and the user has to cancel.
    window_.say("⚠️  Start refused for " + *position_key + ": the broker still works orders " + ids_text(left) +
        " placed for this position by an earlier run - cancel them in TWS before starting again");
    window_.log_line(*position_key, "Start refused - orders " + ids_text(left) +
                                       " of an earlier run are still active at the broker; cancel them in TWS first");
    return PlacementOutcome::kRefused;
  }
  const PositionRecord record = *book_.record_at(pos_index);
  const HedgeSide side = hedge_side_of_right(record.right);
  // The texts are read before anything is stored, so that settings no order can carry
  // leave no running strategy without orders behind.
  if (const auto problem = hedge_settings_problem(config)) {
    window_.say("❌ Start refused for " + *position_key + ": " + *problem);
    window_.log_line(*position_key, "Start refused - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  // Only a position without a strategy looks for an earlier run's fill; one that has a strategy is
  // judged on its evidence by decide_strategy() below.
  if (!position_states_.find(*position_key))
    if (const auto outcome = start_over_earlier_entry(*position_key, record.symbol, config, side)) return *outcome;
  PositionState state;
  state.config = config;
  // The pointer leads into position_states_, so what is needed of the old state is read before
  // insert_or_assign replaces it. A decision that is neither hold nor protect falls out of this
  // block and ends in a new entry.
  if (const PositionState* old = position_states_.find(*position_key)) {
    // Over an existing strategy: its shares, where held, are protected before any entry.
    StrategyEvidence evidence = reconciliation_.evidence_for(*position_key, *old, DecisionMoment::kStart);
    const StrategyDecision decision = decide_strategy(evidence);
    if (decision.kind == ActionKind::kHold) {
      reconciliation_.write_decision_lines(*position_key, decision);
      window_.say("⚠️  Start refused for " + *position_key + ": its shares may be held");
      position_states_.find(*position_key)->held(decision.console.front());
      return PlacementOutcome::kRefused;
    }
    if (old->shares_before_entry) state.shares_before_entry_recorded(*old->shares_before_entry);
    if (decision.kind == ActionKind::kProtectShares) {
      reconciliation_.write_decision_lines(*position_key, decision);
      // The ledger takes a change, not a total: with 200 shares decided and 0 counted, 200 are
      // booked.
      if (decision.own_shares_after) state.ledger.fills_found(*decision.own_shares_after - state.ledger.shares());
      state.shares_taken_up(entry_action_of(side), old->entry_price, old->shares_before_entry);
      position_states_.insert_or_assign(*position_key, std::move(state));
      owed_orders_.erase(*position_key);
      running_again(*position_key);
      window_.log_line(*position_key, std::string("Trading initialized for ") + side_name(side) +
                                         " hedge - its shares are held, placing their stop-loss");
      // Read back through the map, because state was moved into it. A price that is not known goes
      // on as 0.0.
      const double entry_price = position_states_.find(*position_key)->entry_price.value_or(0.0);
      return hedge_.place_exit_order(*position_key, entry_price, side, decision.shares);
    }
  }
  // Replaces the earlier strategy, if there was one. This method does not bring it back when the
  // entry order is then not placed.
  position_states_.insert_or_assign(*position_key, std::move(state));
  owed_orders_.erase(*position_key);
  running_again(*position_key);
  window_.log_line(*position_key, std::string("Trading initialized for ") + side_name(side) + " hedge");
  window_.say(std::string("Initialized trading for ") + side_name(side) + " hedge on " + record.symbol);
  window_.say("Position states now contains: " + text::Value(position_states_.keys()).str());
  return hedge_.place_entry_order(pos_index, config, *position_key, side);
}

// Changes the settings of a paused strategy and places nothing; resume() reads them for its next
// entry order. kPlaced here means only that the settings were taken. A running strategy is
// refused, since its working orders would no longer match its settings.
PlacementOutcome StrategyControl::replace_config(int pos_index, const StrategySettings& config) {
  auto lock = engine_.lock_state();
  const auto position_key = owned_key_at(pos_index);
  PositionState* state = position_key ? position_states_.find(*position_key) : nullptr;
  if (!state) return PlacementOutcome::kInvalidIndex;
  if (!state->paused) return PlacementOutcome::kRefused;
  if (const auto problem = hedge_settings_problem(config)) {
    window_.log_line(*position_key, "Settings not taken - " + *problem);
    return PlacementOutcome::kUnusableSettings;
  }
  state->config = config;
  window_.say("Settings of " + *position_key + " replaced: " + config_value(config).str());
  window_.log_line(*position_key, "Settings updated: " + config_value(config).str());
  return PlacementOutcome::kPlaced;
}

// ---------------------------------------------------------------- stop-loss orders

// ---------------------------------------------------------------- fills and cancellations

// ---------------------------------------------------------------- pause, resume, cancel all

void StrategyControl::pause(int pos_index) {
  // The lock spans the pause in the hedge and the saved mark, so that no Start or Resume can come
  // between the two.
  auto lock = engine_.lock_state();
  const auto position_key = owned_key_at(pos_index);
  if (!position_key || !position_states_.contains(*position_key)) return;
  hedge_.pause_strategy(*position_key);
  // Saved as paused while its records last: a start before the broker confirms the
  // cancellations (or after they never reached it) keeps it paused.
  if (const PositionRecord* record = book_.owner_record(*position_key))
    persistence_.set_paused(record->symbol, record->right, record->strikePrice, record->expiry, true);
}


// Lets decide_strategy() choose from the evidence: cancel an earlier order again, wait, hold,
// protect the shares with a stop-loss or, for what remains, enter anew. Only the last two try to
// place an order, and only they call resumed() and clear the saved paused mark; for the others the
// outcome stays kNotSent.
PlacementOutcome StrategyControl::resume(int pos_index) {
  auto lock = engine_.lock_state();
  const auto position_key = owned_key_at(pos_index);
  if (!position_key) return PlacementOutcome::kInvalidIndex;
  PositionState* state = position_states_.find(*position_key);
  if (!state) return PlacementOutcome::kInvalidIndex;
  window_.log_line(*position_key, "RESUME requested - restarting trading");
  const PositionRecord record = *book_.record_at(pos_index);
  const HedgeSide side = hedge_side_of_right(record.right);
  const StrategyDecision decision =
      decide_strategy(reconciliation_.evidence_for(*position_key, *state, DecisionMoment::kResume));
  reconciliation_.write_decision_lines(*position_key, decision);
  PlacementOutcome outcome = PlacementOutcome::kNotSent;
  if (decision.kind == ActionKind::kCancelAgain) {
    // An earlier order still works: nothing is placed beside it; its cancellation goes again.
    const OrderId id = *decision.order_id;
    if (const auto reason = session_.send_cancel(id))
      window_.log_line(*position_key, "Cancellation of order " + std::to_string(id) + " NOT SENT - " + *reason);
    else
      window_.log_line(*position_key, "Cancelled order " + std::to_string(id));
  } else if (decision.kind == ActionKind::kWait) {
    // Its cancellation went out: Resume is clicked again once the broker confirms it.
  } else if (decision.kind == ActionKind::kHold) {
    // front() on an empty list is undefined, so a decision without lines is held under a plain
    // word.
    state->held(decision.console.empty() ? std::string("held") : decision.console.front());
  } else {
    state->resumed();
    owed_orders_.erase(*position_key);
    running_again(*position_key);
    if (decision.kind == ActionKind::kProtectShares) {
      // Shares the ledger did not know, taken as the strategy's on the evidence or the user's word.
      if (decision.own_shares_after && !state->ledger.knows_shares())
        state->ledger.fills_found(*decision.own_shares_after - state->ledger.shares());
      state->protecting_shares(entry_action_of(side), std::nullopt);
      // An unknown entry price goes on as 0.0, to the log line and to place_exit_order(); it does
      // not keep this method from asking for the stop-loss.
      const double entry_price = state->entry_price.value_or(0.0);
      window_.log_line(*position_key, "Placing new exit order (entry was @ " + dollars(entry_price) + ")");
      outcome = hedge_.place_exit_order(*position_key, entry_price, side, decision.shares);
    } else {
      window_.log_line(*position_key, std::string("Placing new ") + side_name(side) + " entry order");
      // A copy, so that the reference handed to place_entry_order() does not lead into the state,
      // which the placement may change.
      const StrategySettings config = state->config;
      outcome = hedge_.place_entry_order(pos_index, config, *position_key, side);
    }
  }
  // Everything but a placed order ends here, so that the messages of a resumed and protected
  // position are sent only when an order went out.
  if (outcome != PlacementOutcome::kPlaced) {
    // Nothing went out: the panel keeps offering Resume.
    window_.tell(window_event::BulkButtons{});
    window_.tell(window_event::StatusIndicator{*position_key});
    return outcome;
  }
  window_.tell(window_event::BulkButtons{});
  window_.log_line(*position_key, "Position RESUMED - trading reactivated");
  // The status bar said these shares were without a stop-loss: it says they have one now.
  if (decision.kind == ActionKind::kProtectShares)
    window_.tell(window_event::Status{std::to_string(decision.shares) + " " + record.symbol +
                                      " shares protected again - stop-loss placed"});
  window_.tell(window_event::Controls{*position_key, false});
  window_.tell(window_event::StatusIndicator{*position_key});
  return outcome;
}


// Works in stages under one lock: collect the ids and the shares that lose their stop-loss, send
// the cancellations, then pause each strategy and warn of the bare shares. The collecting comes
// first because the sends can change the order map and the ledgers. The broker's answers are
// booked by cancel_answered() and cancel_refused() and summed up by report_cancel_all().
void StrategyControl::cancel_all() {
  auto lock = engine_.lock_state();
  std::set<OrderId> held;
  // The strategies' orders that may still fill and that the broker has not reported yet.
  std::vector<std::pair<PositionKey, OrderId>> unreported;
  for (const auto& [key, state] : position_states_) {
    for (const auto& id : {state.entry_order_id(), state.exit_order_id()})
      if (id) held.insert(*id);
    // An id the ledger still counts as possibly working but active_orders_ lacks would be missed
    // by the walk through that map, so it goes on a list of its own.
    for (OrderId id : state.ledger.may_be_working_ids()) {
      held.insert(id);
      if (!active_orders_.contains(id)) unreported.emplace_back(key, id);
    }
  }
  // Shares whose stop-loss goes with the cancellations: said once the requests are out.
  std::vector<std::pair<PositionKey, long long>> bare;
  for (const auto& [key, state] : position_states_) {
    // Taken before any cancellation, while order_is_working() still answers for the stop-loss. A
    // strategy with 200 shares and a working stop-loss is noted with 200; one whose stop-loss does
    // not work is left out, as this round takes nothing from it.
    const long long shares = HedgeCycle::own_shares_of(state);
    if (shares > 0 && hedge_.order_is_working(state.exit_order_id())) bare.emplace_back(key, shares);
  }
  CancelRound round;
  std::set<OrderId> sent;
  // An order counts as asked only if its request went out. One that was not sent stays out of
  // round.asked, so the report does not list it as waiting for an answer, and it is not erased
  // from active_orders_ below.
  const auto cancel = [&](OrderId order_id) {
    if (const auto reason = session_.send_cancel(order_id)) {
      engine_.log_message("Cancellation of app order " + std::to_string(order_id) + " NOT SENT - " + *reason);
      return;
    }
    engine_.log_message("Cancellation sent for app order " + std::to_string(order_id));
    for (auto& [key, state] : position_states_) state.ledger.cancel_requested(order_id);
    sent.insert(order_id);
    round.asked.push_back(order_id);
  };
  std::vector<std::pair<OrderId, bool>> listed;  // a copy: a send may report back into the map
  for (const auto& [order_id, info] : active_orders_)
    // An order of the program's own strategies from an earlier run is known by its reference.
    listed.emplace_back(order_id,
                        held.count(order_id) || (parse_order_ref(info.orderRef) && !status_ends_order(info.status)));
  for (const auto& [order_id, ours] : listed) {
    if (ours) {
      cancel(order_id);
    } else {
      engine_.log_message("Skipped external order " + std::to_string(order_id) + " (not created by app)");
      ++round.left_count;
    }
  }
  for (const auto& [key, order_id] : unreported) cancel(order_id);
  engine_.log_message("Asked IB to cancel " + std::to_string(round.asked.size()) + " app orders, left " +
                      std::to_string(round.left_count) + " external orders untouched");
  for (OrderId order_id : sent) active_orders_.erase(order_id);
  // Every strategy stops here and stays stopped at the next start, until the user starts it.
  for (auto& [key, state] : position_states_) {
    // A strategy that is paused already keeps the state of that pause; the saved mark below is
    // written for it all the same.
    if (!state.paused) state.paused_by_user();
    owed_orders_.erase(key);
    if (const PositionRecord* record = book_.owner_record(key))
      persistence_.set_paused(record->symbol, record->right, record->strikePrice, record->expiry, true);
  }
  for (const auto& [key, shares] : bare) {
    const std::string line = std::to_string(shares) + " " + base::symbol_of_key(key) +
                             " shares without a stop-loss - Resume protects them";
    engine_.log_message("⚠️  " + key + ": " + line);
    window_.log_line(key, line);
  }
  // Replaces the round before it whole: answers for orders that only the earlier round asked for
  // are ignored from now on.
  cancel_round_ = std::move(round);
}

// Books the broker's confirmation for an order of the current round. Other statuses, orders the
// round did not ask for and repeated reports are dropped, so an order is counted once however
// often its status comes. Like cancel_refused(), it takes no lock itself, though cancel_all()
// replaces the round under the engine's lock, so the caller has to hold it.
void StrategyControl::cancel_answered(OrderId order_id, const std::string& status) {
  if (!cancel_round_ || !status_cancels_order(status)) return;
  auto& round = *cancel_round_;
  if (std::find(round.asked.begin(), round.asked.end(), order_id) == round.asked.end()) return;
  if (round.cancelled.count(order_id) || round.refused.count(order_id)) return;
  round.cancelled.insert(order_id);
  engine_.log_message("Cancelled app order " + std::to_string(order_id));
}

// Books an error that answers a cancellation. Codes other than these two change nothing, and the
// order stays unanswered in the report.
void StrategyControl::cancel_refused(OrderId order_id, int code, const std::string& text) {
  if (!cancel_round_ || (code != 10147 && code != 10148)) return;
  auto& round = *cancel_round_;
  if (std::find(round.asked.begin(), round.asked.end(), order_id) == round.asked.end()) return;
  // The first answer stands: an order is in cancelled or in refused, not in both, so the report
  // can sort them without overlap.
  if (round.cancelled.count(order_id) || round.refused.count(order_id)) return;
  // For 10148 the reason comes from the message: one that contains "Filled" means the order filled
  // first, and another is quoted whole.
  const std::string why = code == 10147                              ? "IB does not know it"
                          : text.find("Filled") != std::string::npos ? "it has already filled"
                                                                      : "it has already ended (" + text + ")";
  round.refused.emplace(order_id, why);
  engine_.log_message("App order " + std::to_string(order_id) + " was not cancelled - " + why);
}

// Sums up the answers so far and leaves the round in place, so that later answers still count and
// a second call shows them. Before the first cancel_all() nothing is said. Of 5 orders asked for,
// with 3 confirmed and 1 refused, it reports 3 cancelled, names the refused one and lists the last
// as unanswered.
void StrategyControl::report_cancel_all() {
  auto lock = engine_.lock_state();
  if (!cancel_round_) return;
  const CancelRound& round = *cancel_round_;
  engine_.log_message("Cancelled " + std::to_string(round.cancelled.size()) + " app orders, left " +
                      std::to_string(round.left_count) + " external orders untouched");
  std::vector<OrderId> refused, unanswered;
  for (OrderId id : round.asked) {
    if (round.refused.count(id)) refused.push_back(id);
    else if (!round.cancelled.count(id)) unanswered.push_back(id);
  }
  if (!refused.empty())
    engine_.log_message(std::to_string(refused.size()) + " app orders were not cancelled by IB: " + ids_text(refused));
  if (!unanswered.empty())
    engine_.log_message("No answer from IB yet for app orders " + ids_text(unanswered) +
                        " - their cancellations were sent; check them in TWS");
}


}  // namespace tarnwick::engine
