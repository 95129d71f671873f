// The end of every open-order list: the once-per-run reconciliation of saved strategies with
// the orders still open at the broker, the strategy states of saved strategies, the panel
// rebuild and the real-time account updates.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/position_key.h"
#include "engine/reconciliation.h"
#include "engine/ledger_record.h"

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {

std::string ids_text(const std::vector<long long>& ids) {
  std::vector<text::Value> values;
  for (long long id : ids) values.emplace_back(id);
  return text::Value(text::Value::List(values)).str();
}

// The entry action a restored strategy of this right has: a call is hedged by buying.
std::string restored_entry_action(const std::string& right) {
  return entry_action_of(hedge_side_of_right(right));
}

}  // namespace

Reconciliation::Reconciliation(IBApp& engine, BrokerRequests& requests, BrokerSession& session,
                               WindowDispatch& window, const PositionBook& book,
                               AccountPositions& account, HedgeCycle& hedge, Records records,
                               std::chrono::milliseconds away_report_limit)
    : engine_(engine),
      requests_(requests),
      session_(session),
      window_(window),
      book_(book),
      account_(account),
      hedge_(hedge),
      position_states_(records.position_states),
      active_orders_(records.active_orders),
      owed_orders_(records.owed_orders),
      persistence_(records.persistence),
      orphaned_count_(records.orphaned_count),
      away_report_limit_(away_report_limit) {}

// The end of the open orders either counts as one more list towards the away report or, when none
// is being gathered, starts the steps at once without a report. A null report tells those steps
// that nothing is known of executions or completed orders.
void Reconciliation::open_orders_ended() {
  if (away_.gathering()) {
    // The open orders are one of the connection's three lists; the steps below wait for all.
    away_.end(AwayReport::List::kOpenOrders);
    finish_away_report_if_ready();
    return;
  }
  complete_open_order_list(nullptr);
}

// May run several times in one run of the program. The first call settles the saved records
// against the open orders. With a sorted position list, a call then makes the states still
// missing, posts the panel rebuild, checks the states it added and sees to the account updates.
// States are made after the settling because they come from the records it leaves in the file.
void Reconciliation::complete_open_order_list(const AwayReport* report) {
  {
    // Taken before both steps that can add states, so the comparison further down finds the
    // additions of either. With A before and A, B after, only B is checked; A may be trading
    // already and is left alone.
    const std::vector<PositionKey> states_before = position_states_.keys();
    if (!reconciliation_completed_) {
      window_.say("📋 RECONCILIATION START: Processing " + std::to_string(active_orders_.size()) +
          " active orders");
      // An exception ends the settling part way: records and states handled before it stay as they
      // are, and the panels are still filled below.
      try {
        reconcile_strategies_with_orders(report);
        window_.say("✅ RECONCILIATION COMPLETED: Strategy reconciliation successful");
      } catch (const std::exception& e) {
        window_.say(std::string("❌ RECONCILIATION ERROR: ") + e.what());
      }
      // Set after a failure as well, so the next open-order list skips the settling even if this
      // one threw.
      reconciliation_completed_ = true;
    } else {
      window_.say("🔄 RECONCILIATION SKIPPED: Already completed in this session");
    }

    if (account_.sorted()) {
      const std::size_t n = account_.list().size();
      window_.say("📊 POPULATING UI: " + std::to_string(n) + " positions to display");
      try {
        // Reads the saved records afresh, so a record that the settling removed gets no state
        // here.
        create_position_states_for_reconciled_strategies(report);
      } catch (const std::exception& e) {
        // A hand-edited strategy file must not keep the panels or the updates back.
        window_.say(std::string("❌ POSITION STATE CREATION ERROR: ") + e.what());
      }
      account_.post_populate();
      std::vector<PositionKey> restored;
      for (const PositionKey& key : position_states_.keys())
        if (std::find(states_before.begin(), states_before.end(), key) == states_before.end())
          restored.push_back(key);
      hold_unprotectable_restored_strategies(restored);
      std::string status = "Found " + std::to_string(n) + " option positions";
      if (orphaned_count_ && *orphaned_count_ > 0)
        status += " (cleaned " + std::to_string(*orphaned_count_) + " orphaned strategies)";
      window_.tell(window_event::Status{std::move(status)});
      window_.say("✅ UI POPULATION COMPLETED");
      _enable_portfolio_updates_after_initialization();
    } else {
      window_.say("❌ UI POPULATION SKIPPED: No sorted_positions available");
      window_.tell(window_event::Status{"No positions to display"});
      // Without sorted positions no state is made and no panel is filled, yet the account updates
      // are still asked for.
      _enable_portfolio_updates_after_initialization();
    }
  }
}

// Saved records are matched by perm id, which the broker assigns, and not by order id, which
// belongs to the client's numbering. The pass over the open orders marks the records it finds and
// must be finished before the last loop, which takes an unmarked record for one whose order may be
// gone.
void Reconciliation::reconcile_strategies_with_orders(const AwayReport* report) {
  // A copy of its own, so the removals made in the last loop do not disturb the map being walked.
  const store::PermIdMap perm_id_strategies = persistence_.get_strategies_by_perm_id();
  std::set<long long> found_orders;
  window_.say("=== RECONCILIATION DEBUG ===");
  std::vector<long long> perm_ids;
  for (const auto& [perm_id, info] : perm_id_strategies) perm_ids.push_back(perm_id);
  window_.say("Found " + std::to_string(perm_ids.size()) + " strategies with PermIds: " + ids_text(perm_ids));
  std::vector<long long> order_ids;
  for (const auto& [order_id, info] : active_orders_) order_ids.push_back(order_id);
  window_.say("Found " + std::to_string(order_ids.size()) + " active orders: " + ids_text(order_ids));

  for (const auto& [order_id, order_info] : active_orders_)
    restore_strategy_of_open_order(order_id, order_info, perm_id_strategies, found_orders);
  // Strategies one of whose saved orders is open: a record of theirs that is not, is over.
  std::set<PositionKey> open_strategies;
  // Take an entry record 11 that is no longer open and a stop-loss record 12 of the same strategy
  // that is. found_orders is {12}, the strategy's key is entered through 12, and record 11 is then
  // examined with superseded true.
  for (const auto& [perm_id, info] : perm_id_strategies)
    if (found_orders.count(perm_id))
      open_strategies.insert(
          base::generate_position_key(info.symbol, info.option_type, info.strike_price, info.expiry));
  for (const auto& [perm_id, info] : perm_id_strategies)
    if (!found_orders.count(perm_id)) {
      // Other strategies saved on the stock: their shares may hide or mimic this one's.
      bool others_on_symbol = false;
      // All four fields are compared: the entry and stop-loss records of one strategy agree on
      // them and do not count as others, while a call and a put on the same stock do.
      for (const auto& [other_perm, other] : perm_id_strategies)
        others_on_symbol = others_on_symbol || (other.symbol == info.symbol &&
                                                (other.option_type != info.option_type ||
                                                 other.strike_price != info.strike_price || other.expiry != info.expiry));
      release_saved_order_if_gone(
          perm_id, info, report,
          open_strategies.contains(
              base::generate_position_key(info.symbol, info.option_type, info.strike_price, info.expiry)),
          others_on_symbol);
    }
  window_.say("=== END RECONCILIATION DEBUG ===\n");
}

// Restores the state behind one open order and links the order to it. The early returns change
// nothing in the saved file; they only leave the strategy without a state from this step.
void Reconciliation::restore_strategy_of_open_order(OrderId order_id, const OrderInfo& order_info,
                                           const store::PermIdMap& perm_id_strategies,
                                           std::set<long long>& found_orders) {
  const long long perm_id = order_info.permId;
  window_.say("Order " + std::to_string(order_id) + " has PermId " + std::to_string(perm_id));
  const store::StrategyInfo* info = perm_id_strategies.find(perm_id);
  if (!info) {
    window_.say("No matching strategy found for PermId " + std::to_string(perm_id));
    return;
  }
  window_.say("Matching strategy found: " + info->symbol + " " + info->option_type + " (" +
      info->order_type + ")");
  // Marked before the position and the settings are looked up: the saved record of an open order
  // must not be released merely because its strategy cannot be restored here.
  found_orders.insert(perm_id);
  window_.say("✅ Order exists - PermId " + std::to_string(perm_id) + " marked as found");
  const std::string strike = text::float_text(info->strike_price);
  window_.say("Looking for position: " + info->symbol + " " + info->option_type + " $" + strike + " " +
      info->expiry);
  const auto pos_index =
      engine_.find_position_by_exact_match(info->symbol, info->option_type, info->strike_price, info->expiry);
  if (!pos_index) {
    window_.say("⚠️  Position NOT found for " + info->symbol + " " + info->option_type + " $" + strike);
    return;
  }
  window_.say("Position index found: " + std::to_string(*pos_index));
  const PositionKey position_key = base::generate_position_key(
      info->symbol, info->option_type, info->strike_price, info->expiry);
  const auto full_strategy =
      persistence_.get_strategy(info->symbol, info->option_type, info->strike_price, info->expiry);
  if (!full_strategy || (!full_strategy->entry && !full_strategy->exit)) {
    window_.say("⚠️  No strategy config found for " + info->symbol + " " + info->option_type + " $" +
        strike);
    return;
  }
  // A missing record gives an empty config, so the merge below works with either record alone.
  // Both configs are copies: the take_ calls leave full_strategy as it was read, and its records
  // are needed again further down.
  StrategyConfig entry_config =
      full_strategy->entry ? full_strategy->entry->config : StrategyConfig{};
  StrategyConfig exit_config =
      full_strategy->exit ? full_strategy->exit->config : StrategyConfig{};
  const auto entry_shares_before = take_shares_before_entry(entry_config);
  const auto exit_shares_before = take_shares_before_entry(exit_config);
  take_ledger_members(entry_config);
  take_ledger_members(exit_config);
  // A strategy with two open orders comes here twice: the first makes the state, the second finds
  // it and only links its own order. A state that is already there is not replaced from the file.
  if (!position_states_.contains(position_key)) {
    PositionState state;
    state.config = StrategySettings(merge_configs(entry_config, exit_config));
    // The entry record's figure is preferred; the stop-loss record's is used when the entry has
    // none.
    state.restored(restored_entry_action(info->option_type),
                   entry_shares_before ? entry_shares_before : exit_shares_before);
    // The later record's figure: it was saved last.
    if (const auto own = saved_strategy_shares(*full_strategy)) state.ledger.carry_shares(*own);
    // Stopped by the program at close: paused until the user starts it.
    if (full_strategy->paused) state.paused_by_user();
    // Held for the user when the program stopped: held still, with its reason.
    if (full_strategy->held) state.held(*full_strategy->held);
    position_states_.insert_or_assign(position_key, std::move(state));
  }
  PositionState& state = *position_states_.find(position_key);
  // A linked stop-loss means the entry has filled and its stock is held.
  const OrderLeg leg = info->order_type == "entry" ? OrderLeg::kEntry : OrderLeg::kExit;
  // An order type other than "entry" is taken for the exit leg.
  if (leg == OrderLeg::kEntry) state.ledger.current_order_is(OrderLeg::kEntry, order_id);
  else state.exit_linked(order_id);
  enter_found_order(state, leg, order_info, &*full_strategy);
  window_.log_line(position_key, "Restored " + info->order_type + " order " +
                                    std::to_string(order_id) + " from previous session");
  window_.say("Restored strategy for " + info->symbol + " " + info->option_type + " $" + strike +
      " with " + info->order_type + " order " + std::to_string(order_id));
}

// Turns the broker's description of an order into a ledger order. The count of shares already
// filled when the record was saved goes along with it, so that the ledger can tell them from later
// fills: with 100 of 300 saved as filled, counted_before is 100. It stays empty when there is no
// saved strategy or neither record has this perm id.
void Reconciliation::enter_found_order(PositionState& state, OrderLeg leg, const OrderInfo& order_info,
                                       const store::SavedStrategy* saved) {
  LedgerOrder found;
  found.id = order_info.orderId;
  found.order_ref = order_info.orderRef;
  found.leg = leg;
  found.action = order_info.action;
  // The broker's quantity is a floating-point number; llround takes the nearest whole share, so
  // 99.9999 becomes 100 where a cast would give 99.
  found.shares = std::llround(order_info.totalQuantity);
  found.trigger = order_info.auxPrice;
  found.limit = order_info.lmtPrice;
  // The filled shares its saved record keeps are in the shares carried from the file.
  std::optional<double> counted_before;
  if (saved)
    for (const auto* record : {&saved->entry, &saved->exit})
      if (*record && (*record)->perm_id == order_info.permId) counted_before = saved_order_filled_shares(**record);
  state.ledger.order_found(std::move(found), counted_before);
}

// Decides whether a saved record whose order is not open may go. A check that speaks for keeping
// it returns early: a fate known by perm id, incomplete lists, another order that names the
// strategy, or stock that may be the strategy's. What passes them is removed only if it is
// superseded or there is no report. Without a report the first three cannot apply, so the stock
// alone decides.
void Reconciliation::release_saved_order_if_gone(long long perm_id, const store::StrategyInfo& info,
                                        const AwayReport* report, bool superseded, bool others_on_symbol) {
  const std::string order_text = info.symbol + " " + info.option_type + " $" +
                                 text::float_text(info.strike_price) + " " + info.expiry + " (" +
                                 info.order_type + ")";
  // What the day's executions and completed orders say of it: an order that filled, was
  // cancelled or was made inactive keeps its strategy, which the catch-up settles from them.
  const AwayOrder* away = report ? report->by_perm_id(perm_id) : nullptr;
  // The branches below only choose the message; the record stays in all of them. Their order
  // matters: a paused strategy whose order was made inactive is reported as inactive, because that
  // test comes before the one for paused.
  if (const auto fate = away ? away->fate() : std::nullopt) {
    const std::string kept = " - PermId " + std::to_string(perm_id) + " kept";
    // A strategy saved paused had its orders cancelled by the program before it stopped: what
    // became of them happened while it ran, and the strategy waits for the user. One saved
    // held places nothing either.
    const auto saved = persistence_.get_strategy(info.symbol, info.option_type, info.strike_price, info.expiry);
    const bool paused = saved && saved->paused;
    const bool held = saved && saved->held;
    if (*fate == OrderFate::kFilled && paused)
      window_.say("Order for " + order_text + " filled" + kept + ", the strategy stays paused - Resume to restart");
    else if (*fate == OrderFate::kFilled)
      window_.say("Order for " + order_text + " filled while the program was not running" + kept +
                  (held ? ", the strategy is held - nothing placed until Resume"
                        : ", the strategy carries on from its fill"));
    else if (away->made_inactive())
      window_.say("Order for " + order_text + " is Inactive at IB (made inactive by IB)" + kept +
                  ", the strategy is held - nothing placed until Resume");
    else if (paused)
      window_.say("Order for " + order_text + " was cancelled by Tarnwick" + kept +
                  ", the strategy stays paused - Resume to restart");
    else
      window_.say("Order for " + order_text + " was cancelled while the program was not running" + kept +
                  ", its strategy settled from the broker's lists");
    return;
  }
  // In an incomplete list absence proves nothing, as the order may have filled in the part that
  // did not arrive. This has to stay above the steps that read absence as a sign that the order is
  // gone.
  if (report && !report->complete()) {
    window_.say("Order for " + order_text + " is not open and the broker's lists of executions and "
        "completed orders are incomplete - PermId " + std::to_string(perm_id) +
        " kept, its fate is unknown");
    return;
  }
  const PositionKey position_key =
      base::generate_position_key(info.symbol, info.option_type, info.strike_price, info.expiry);
  if (report) {
    // An order that its reference names as the strategy's tells what became of it.
    bool named = false;
    // Looks by strategy instead of perm id. An order without a known fate does not count, since it
    // could not settle anything.
    for (const AwayOrder* o : report->for_strategy(position_key))
      if (o->fate()) named = true;
    if (named) {
      window_.say("Order for " + order_text + " is not in the lists by its PermId " + std::to_string(perm_id) +
          ", but an order of its strategy is - kept, its strategy settled from that order");
      return;
    }
  }
  {
    // The stock decides whether the strategy's shares may be held: such a strategy is never
    // cleaned up.
    StrategyEvidence evidence;
    evidence.symbol = info.symbol;
    evidence.entry_action = restored_entry_action(info.option_type);
    evidence.account_shares = account_.account_shares(info.symbol, true);
    StrategyConfig config = info.config;
    // The figure noted before the entry stands for the account's own shares, so that they can be
    // told from the strategy's. The config is a copy because info is const and the take_ calls
    // work on what they are given.
    evidence.account_own_shares = take_shares_before_entry(config);
    take_ledger_members(config);  // its last order may have filled since the figure was saved
    // With another strategy on the same stock, the fills of others are made unknown instead of
    // staying at their starting value, so the stock is not judged as if this strategy were alone
    // on it.
    if (others_on_symbol) evidence.other_strategies_fills.reset();
    const auto held = strategy_shares_held(evidence);
    // No answer counts as held. Of the answers, 100 keeps the record and 0 goes on to the next
    // step; 0.5 lies between no share and one whole share, so a small error in the figure does not
    // change the outcome.
    if (!held || *held > 0.5) {
      window_.say("Order for " + order_text + " is not at IB, but the account holds " +
          (evidence.account_shares ? text::float_text(*evidence.account_shares) : std::string("an unknown number of")) +
          " " + info.symbol + " shares that may be the strategy's - PermId " + std::to_string(perm_id) +
          " kept, the stock decides");
      return;
    }
  }
  if (report && !superseded) {
    // Its strategy has no other order at IB: it is kept, and the decision after the lists
    // places its entry again (flat) or holds it for the user; a strategy never vanishes here.
    window_.say("Order for " + order_text + " is not at IB - PermId " + std::to_string(perm_id) +
        " kept, its strategy is decided from its own fills and the account's stock");
    return;
  }
  window_.say("Order for " + order_text + " no longer exists - cleaning up");
  if (report)
    window_.say("   PermId " + std::to_string(perm_id) +
        " is neither open nor among the day's executions or completed orders");
  // Only this order's record goes, not the whole strategy. The entry takes the longer way because
  // the stop-loss record left behind may lack settings that only the entry record has.
  if (info.order_type == "entry")
    remove_entry_record_keeping_settings(persistence_, info.symbol, info.option_type, info.strike_price, info.expiry);
  else
    persistence_.remove_exit_order(info.symbol, info.option_type, info.strike_price, info.expiry);
}

// Removes the entry record without losing settings the strategy needs for its next entry. They are
// copied only when both records exist and the stop-loss has a perm id, which save_exit_order is
// given. Saving comes before removing, so a failure between the two leaves the settings in both
// records and not in neither.
void remove_entry_record_keeping_settings(store::StrategyPersistence& persistence,
                                          const std::string& symbol, const std::string& right,
                                          double strike_price, const std::string& expiry) {
  const auto saved = persistence.get_strategy(symbol, right, strike_price, expiry);
  if (saved && saved->entry && saved->exit && saved->exit->perm_id) {
    // A stop-loss record written by an earlier version holds only its own three settings.
    StrategyConfig kept = saved->exit->config;
    // A value already in the stop-loss record wins, and a setting missing from both is left out. A
    // stop-loss record with just its own three settings, next to an entry record with all of
    // these, ends up with six.
    for (std::string_view name : {setting::kEntryTrigger, setting::kEntryExec, setting::kSharesBeforeEntry})
      if (!find_setting(kept, name))
        if (const std::string* value = find_setting(saved->entry->config, name))
          kept.emplace_back(std::string(name), *value);
    // Nothing is written when the stop-loss record already had what the entry could add.
    if (kept != saved->exit->config)
      persistence.save_exit_order(symbol, right, strike_price, expiry, *saved->exit->perm_id, kept);
  }
  persistence.remove_entry_order(symbol, right, strike_price, expiry);
}

// Goes through the saved records whether or not an order of theirs is open, makes the states still
// missing and links the orders still working. Entry and stop-loss records of one strategy share a
// key, so the first of them makes the state and the second only looks for its own order.
void Reconciliation::create_position_states_for_reconciled_strategies(const AwayReport* report) {
  window_.say("🏗️ CREATING POSITION STATES: Processing reconciled strategies");
  const store::PermIdMap perm_id_strategies = persistence_.get_strategies_by_perm_id();
  for (const auto& [perm_id, info] : perm_id_strategies) {
    const std::string strike = text::float_text(info.strike_price);
    const auto pos_index =
        engine_.find_position_by_exact_match(info.symbol, info.option_type, info.strike_price, info.expiry);
    // The record is passed over, not removed: it stays saved and is tried again when the next list
    // ends.
    if (!pos_index) {
      window_.say("⚠️  Position index not found for " + info.symbol + " " + info.option_type + " $" + strike);
      continue;
    }
    const PositionKey position_key =
        base::generate_position_key(info.symbol, info.option_type, info.strike_price, info.expiry);
    const auto saved = persistence_.get_strategy(info.symbol, info.option_type, info.strike_price, info.expiry);
    // On a later list the strategy may already be running, and its state may hold newer fills than
    // the file, so it is not rebuilt.
    if (!position_states_.contains(position_key)) {
      PositionState state;
      StrategyConfig config = info.config;
      const auto shares_before = take_shares_before_entry(config);
      take_ledger_members(config);
      // Carried in before an order is entered below, because the filled count that
      // enter_found_order passes on refers to shares already within this figure.
      if (const auto own = saved ? saved_strategy_shares(*saved) : std::nullopt) state.ledger.carry_shares(*own);
      state.config = StrategySettings(std::move(config));
      state.restored(restored_entry_action(info.option_type), shares_before);
      // Paused and held are saved separately and applied separately; a strategy can come back with
      // both.
      if (saved && saved->paused) state.paused_by_user();
      if (saved && saved->held) state.held(*saved->held);
      position_states_.insert_or_assign(position_key, std::move(state));
      window_.say("🎯 CREATED POSITION_STATE: Key " + position_key + " for " + info.symbol + " " +
          info.option_type + " $" + strike);
    }
    PositionState& state = *position_states_.find(position_key);
    // The orders are keyed by order id, so the perm id is looked for by walking them. The walk
    // goes past an order that has ended or that the report does not list as working, and stops at
    // the first that passes, so a record links at most one order. Without a report the status
    // alone decides.
    for (const auto& [order_id, order_info] : active_orders_) {
      if (order_info.permId != perm_id) continue;
      // Only an order the broker still works stands for the strategy's current order; a
      // filled or cancelled one (still recorded, and still the saved record) does not.
      if (status_ends_order(order_info.status)) continue;
      if (report && !report->listed_working(order_id)) continue;
      enter_found_order(state, info.order_type == "entry" ? OrderLeg::kEntry : OrderLeg::kExit, order_info,
                        saved ? &*saved : nullptr);
      if (info.order_type == "entry") {
        state.ledger.current_order_is(OrderLeg::kEntry, order_id);
        window_.say("🔗 LINKED: Position " + position_key + " entry_order_id = " + std::to_string(order_id));
      } else {
        state.exit_linked(order_id);
        window_.say("🔗 LINKED: Position " + position_key + " exit_order_id = " + std::to_string(order_id));
      }
      break;
    }
  }
  window_.say("✅ POSITION STATES CREATED: " + std::to_string(position_states_.size()) + " total states");
  window_.say("📋 POSITION_STATES KEYS: " + text::Value(position_states_.keys()).str());
}

// Checks the newly restored strategies for settings that would keep a stop-loss from being placed.
// Where a stop-loss is working, a problem is only reported, since pausing is not needed to protect
// the shares; where none is, a problem pauses the strategy. One that is already paused is skipped,
// as it waits for the user anyway.
void Reconciliation::hold_unprotectable_restored_strategies(const std::vector<PositionKey>& restored) {
  for (const PositionKey& position_key : restored) {
    const PositionState* state = position_states_.find(position_key);
    if (!state || state->paused) continue;
    if (hedge_.order_is_working(state->exit_order_id())) {
      // Its stop-loss protects the shares; the entry after it needs settings the file may lack
      // (a stop-loss record of an earlier version): said now, held when the stop-loss fills.
      const PositionRecord* shown = nullptr;
      for (const PositionRecord& p : account_.list())
        if (base::generate_position_key_from_dict(p) == position_key) shown = &p;
      // `shown` stays null when the account lists no such position, and the settings are then not
      // examined.
      if (const auto problem = shown ? hedge_settings_problem(state->config) : std::nullopt) {
        window_.say("⚠️  Restored strategy " + position_key + " cannot place its next entry: " + *problem +
            " - its stop-loss stays; once it fills the strategy is held until its settings are fixed");
        window_.log_line(position_key, "Restored strategy cannot place its next entry: " + *problem +
                                          " - its stop-loss stays; when it fills the strategy is held for them");
      }
      continue;
    }
    // The position's record in the engine's list, from which the panels are being rebuilt.
    const PositionRecord* record = nullptr;
    for (const PositionRecord& p : account_.list())
      if (base::generate_position_key_from_dict(p) == position_key) {
        record = &p;
        break;
      }
    if (!record) continue;
    // The check depends on the position as well as the settings, which is why a strategy without a
    // record in the account's list was passed over above.
    const auto problem = stop_loss_problem(state->config, record->position);
    if (!problem) continue;
    window_.say("⚠️  Restored strategy " + position_key + " cannot place its stop-loss: " + *problem +
        " - paused until its settings are fixed");
    window_.log_line(position_key, "Restored strategy cannot place its stop-loss: " + *problem +
                                      " - fix the settings, then Resume");
    hedge_.pause_strategy(position_key);
  }
}

// Two flags keep apart what lasts for the run and what lasts for a connection. The first call with
// an account subscribes and sets both; a second call on the same connection only reports that
// updates are enabled. If the connection flag is false again later, the call subscribes anew,
// provided the account is known and the connection is up. A first call without an account sets
// neither flag, so a later one can still take the first branch.
void Reconciliation::_enable_portfolio_updates_after_initialization() {
  const std::string account = session_.pending_account_for_updates().value_or("");
  if (!account.empty() && !app_fully_initialized_) {
    window_.say("🔔 ENABLING PORTFOLIO UPDATES: Starting real-time portfolio streaming for account " +
        account);
    // The flags are set after the request, so if it throws both stay as they were and the next
    // call tries again.
    requests_.reqAccountUpdates(true, account);
    account_updates_requested_on_connection_ = true;
    app_fully_initialized_ = true;
    window_.tell(window_event::Status{"Real-time portfolio updates enabled for " + account});
  } else if (app_fully_initialized_) {
    if (!account.empty() && !account_updates_requested_on_connection_ && requests_.isConnected()) {
      // A subscription does not outlive its connection.
      window_.say("🔔 RE-ENABLING PORTFOLIO UPDATES: Requesting real-time portfolio streaming again for "
          "account " + account + " after reconnection");
      requests_.reqAccountUpdates(true, account);
      account_updates_requested_on_connection_ = true;
    } else {
      window_.say("🔄 PORTFOLIO UPDATES: Already enabled");
    }
  } else {
    window_.say("⚠️ PORTFOLIO UPDATES: No account available for updates");
  }
}

}  // namespace tarnwick::engine
