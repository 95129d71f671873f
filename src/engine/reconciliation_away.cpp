// After every connection, at start-up and after each reconnection: what became of the
// strategies' orders while the engine was not listening. The day's executions and completed
// orders are asked for beside the open orders; once all three lists have ended (or the time
// limit for their end markers has passed, after one more request for the missing ones), each
// strategy's evidence goes to the strategy decision (strategy_decision.h), and this file only
// carries its answer out: a fill found is acted on as its report would have been, a
// cancellation found is one made in the broker's platform, an order the broker never received
// is placed again once under a new id, held shares get their stop-loss, an order that could not
// be sent is placed now, and a strategy with too little evidence is held for the user.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "base/position_key.h"
#include "engine/ledger_record.h"
#include "engine/reconciliation.h"

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {

// Request ids of the executions requests: apart from the order and market-data ids.
constexpr int kExecutionsRequestBase = 90'000'000;

// The saved record placed last: later orders carry higher permanent ids (a new cycle's entry
// beside the filled stop-loss's record); the stop-loss's where that cannot tell.
std::optional<OrderLeg> last_saved_leg(const store::SavedStrategy& saved) {
  const auto perm = [](const std::optional<store::SavedOrder>& o) -> std::int64_t {
    return o && o->perm_id ? *o->perm_id : 0;
  };
  const bool entry_later = saved.entry && saved.exit && perm(saved.entry) > perm(saved.exit) && perm(saved.exit) != 0;
  if (saved.exit && !entry_later) return OrderLeg::kExit;
  if (saved.entry) return OrderLeg::kEntry;
  return std::nullopt;
}

}  // namespace

std::optional<store::SavedStrategy> Reconciliation::saved_strategy_of(const PositionKey& position_key) const {
  for (const PositionRecord& p : account_.list())
    if (base::generate_position_key_from_dict(p) == position_key)
      return persistence_.get_strategy(p.symbol, p.right, p.strikePrice, p.expiry);
  return std::nullopt;
}

void Reconciliation::begin_connection() {
  away_limit_passed_ = false;
  away_asked_again_ = false;
  const int req_id = kExecutionsRequestBase + ++executions_request_serial_;
  away_.begin(req_id);
  broker::ExecutionFilter filter;
  filter.clientId = 0;  // the program places every order as client 0
  requests_.reqExecutions(req_id, filter);
  requests_.reqCompletedOrders(true);
  const long connection = session_.connection_serial();
  away_timer_.arm(away_report_limit_, [this, connection] { on_away_report_limit(connection); });
}

void Reconciliation::end_connection() {
  account_updates_requested_on_connection_ = false;
  // A report of this connection that is not complete yet will never be.
  if (away_.gathering()) {
    away_.close();
    away_timer_.cancel();
  }
}

bool Reconciliation::take_execution(int req_id, const broker::Contract& contract,
                                    const broker::Execution& execution) {
  if (!away_.gathering() || req_id != away_.executions_request_id()) return false;
  // The day's executions, asked for after the connection: what filled while away.
  away_.add_execution(contract, execution);
  return true;
}

void Reconciliation::executions_ended(int req_id) {
  if (!away_.gathering() || req_id != away_.executions_request_id()) return;
  away_.end(AwayReport::List::kExecutions);
  finish_away_report_if_ready();
}

void Reconciliation::take_completed_order(const broker::Contract& contract,
                                          const broker::Order& order, const std::string& status) {
  if (away_.gathering() && !away_.ended(AwayReport::List::kCompletedOrders))
    away_.add_completed_order(contract, order, status);
}

void Reconciliation::completed_orders_ended() {
  if (!away_.gathering()) return;
  away_.end(AwayReport::List::kCompletedOrders);
  finish_away_report_if_ready();
}

void Reconciliation::on_away_report_limit(long connection) {
  auto lock = engine_.lock_state();
  if (!away_.gathering() || connection != session_.connection_serial()) return;
  std::string lists;
  for (const std::string& name : away_.missing()) lists += (lists.empty() ? "" : ", ") + name;
  if (!away_asked_again_) {
    // An end marker may be lost on the way: the missing lists are asked for once more.
    away_asked_again_ = true;
    window_.say("⚠️ AWAY REPORT INCOMPLETE: no end of the " + lists + " list within " +
        std::to_string(away_report_limit_.count()) + " ms - asking for it once more");
    if (!away_.ended(AwayReport::List::kOpenOrders)) requests_.reqAllOpenOrders();
    if (!away_.ended(AwayReport::List::kExecutions)) {
      broker::ExecutionFilter filter;
      filter.clientId = 0;
      requests_.reqExecutions(away_.executions_request_id(), filter);
    }
    if (!away_.ended(AwayReport::List::kCompletedOrders)) requests_.reqCompletedOrders(true);
    away_timer_.arm(away_report_limit_, [this, connection] { on_away_report_limit(connection); });
    return;
  }
  away_limit_passed_ = true;
  window_.say("⚠️ AWAY REPORT INCOMPLETE: no end of the " + lists + " list within " +
      std::to_string(away_report_limit_.count()) +
      " ms - going on without it; an order whose fate is unknown is left for Resume");
  // The open orders listed so far stand for the list; the report stays incomplete.
  finish_away_report_if_ready();
}

void Reconciliation::finish_away_report_if_ready() {
  if (!away_.gathering()) return;
  if (!away_.complete() && !away_limit_passed_) return;
  away_timer_.cancel();
  AwayReport report = away_;
  away_.close();
  const std::vector<PositionKey> before = position_states_.keys();
  complete_open_order_list(&report);
  std::vector<PositionKey> fresh;
  for (const PositionKey& key : position_states_.keys())
    if (std::find(before.begin(), before.end(), key) == before.end()) fresh.push_back(key);
  // Strategies restored on an earlier connection that never got settled count as restored now.
  for (const PositionKey& key : unsettled_)
    if (position_states_.contains(key) && std::find(fresh.begin(), fresh.end(), key) == fresh.end())
      fresh.push_back(key);
  unsettled_.insert(fresh.begin(), fresh.end());
  if (account_.window_listed()) {
    // The window shows its panels already: carry on at once, on this thread.
    settle_strategies(report, fresh);
    return;
  }
  // The first panels are still to be built: carry on once they are, on the GUI thread.
  // Reports heard live meanwhile are acted on at once, so the lists may be behind a strategy
  // by the time they are looked at.
  const long connection = session_.connection_serial();
  window_.post_next_turn([this, report = std::move(report), fresh = std::move(fresh), connection,
                 held_then = held_orders()] {
    auto lock = engine_.lock_state();
    if (connection == session_.connection_serial()) settle_strategies(report, fresh, &held_then);
    engine_.keep_holds_saved();
  });
}

Reconciliation::HeldThen Reconciliation::held_now(const PositionState& state) {
  HeldThen now{state.entry_order_id(), state.exit_order_id()};
  for (const auto& id : {state.entry_order_id(), state.exit_order_id()})
    if (id) now.filled += state.ledger.filled_shares(*id);
  return now;
}

Reconciliation::HeldOrders Reconciliation::held_orders() const {
  HeldOrders held;
  for (const auto& [key, state] : position_states_) held[key] = held_now(state);
  return held;
}

void Reconciliation::settle_strategies(const AwayReport& report, const std::vector<PositionKey>& fresh,
                              const HeldOrders* held_then) {
  window_.say("🔎 AFTER CONNECTING: " + std::to_string(report.orders().size()) +
      " orders in the broker's lists of open orders, executions and completed orders" +
      (report.complete() ? "" : " (incomplete)") + "; checking " +
      std::to_string(position_states_.size()) + " strategies");
  settled_in_pass_.clear();
  // A stop-loss the lists show filled no longer works, for every sell check of the pass.
  struct SettlingFrom {
    HedgeCycle& hedge;
    ~SettlingFrom() { hedge.settling_from(nullptr); }
  } settling_from{hedge_};
  hedge_.settling_from(&report);
  for (const PositionKey& key : position_states_.keys()) {
    if (!position_states_.contains(key)) continue;  // released by an earlier one's clean-up
    unsettled_.erase(key);
    if (held_then) {
      const auto then = held_then->find(key);
      const HeldThen now = held_now(*position_states_.find(key));
      if (then == held_then->end() || then->second != now) {
        const bool same_orders = then != held_then->end() && then->second.entry == now.entry &&
                                 then->second.exit == now.exit;
        window_.say("🔎 " + key + " moved on after the lists were read (" +
            (same_orders ? "a fill of its orders heard since" : "its orders changed since") +
            ") - carried on from what was heard meanwhile");
        window_.tell(window_event::StatusIndicator{key});
        settled_in_pass_.insert(key);
        continue;
      }
    }
    const bool restored = std::find(fresh.begin(), fresh.end(), key) != fresh.end();
    const StrategyDecision decision = judge_strategy(report, key, restored);
    if (decision.kind == ActionKind::kHold) {
      // Held on this evidence for now: judged again once another on its stock has settled.
      held_in_pass_.insert_or_assign(key, HeldInPass{decision, restored, settled_on_symbol(base::symbol_of_key(key))});
      continue;
    }
    apply_settling(report, key, decision);
    window_.tell(window_event::StatusIndicator{key});
  }
  settle_held_together(report);
  record_account_own_shares();
  tell_earlier_entry_shares();
  // A strategy restored paused (stopped by the program) whose shares have no stop-loss: said
  // as the Pause said it, once its fills are settled.
  for (const PositionKey& key : fresh)
    if (const PositionState* state = position_states_.find(key); state && state->paused) {
      const long long shares = HedgeCycle::own_shares_of(*state);
      if (shares <= 0 || hedge_.may_still_work(*state, state->exit_order_id())) continue;
      // Said only where the account's stock shows them beside its own shares and the other
      // strategies' fills; else the figures are named, for the user to check.
      const std::string symbol = base::symbol_of_key(key);
      const double direction = state->entry_action.value_or(key.find("_P_") != std::string::npos ? "SELL" : "BUY") ==
                                       "SELL"
                                   ? -1.0
                                   : 1.0;
      const auto account = account_.account_shares(symbol, true);
      const auto others = hedge_.other_strategies_fills(key, symbol);
      if (account && others && state->shares_before_entry &&
          direction * (*account - *state->shares_before_entry - *others) + 0.5 < static_cast<double>(shares)) {
        const std::string line = "its fills say " + std::to_string(shares) + " " + symbol +
                                 " shares without a stop-loss, but the account holds " + text::float_text(*account) +
                                 " (" + text::float_text(*state->shares_before_entry) + " its own, " +
                                 text::float_text(*others) + " of other strategies' fills) - check the account, then Resume";
        window_.say("⚠️  " + key + ": " + line);
        window_.log_line(key, line);
        window_.tell(window_event::Status{"⚠️ " + key + ": " + line});
        continue;
      }
      hedge_.tell_paused_shares_bare(key, shares);
    }
}

void Reconciliation::tell_earlier_entry_shares() {
  std::map<PositionKey, long long> found;
  for (const auto& [key, index] : book_.key_map()) {
    if (position_states_.contains(key)) continue;
    const PositionRecord* record = book_.owner_record(key);
    if (!record) continue;
    const auto earlier = earlier_entry_shares(key, record->symbol, hedge_side_of_right(record->right));
    if (!earlier || !earlier->held) continue;
    found.emplace(key, earlier->fill.shares);
    const auto told = earlier_unprotected_.find(key);
    if (told != earlier_unprotected_.end() && told->second == earlier->fill.shares) continue;  // told already
    const std::string id = std::to_string(earlier->fill.order_id);
    const std::string shares = std::to_string(earlier->fill.shares);
    window_.say("🛡️ EARLIER RUN'S SHARES WITHOUT A STOP-LOSS: " + key + " - entry order " + id +
                " of an earlier run filled " + shares + " shares today and no stop-loss followed; the account holds " +
                text::float_text(*earlier->account) + " - Start places their stop-loss, not a new entry");
    window_.log_line(key, "⚠️ Entry order " + id + " of an earlier run filled " + shares +
                              " shares for this position today and no stop-loss followed: they are held without "
                              "one - Start places their stop-loss, not a new entry");
    window_.tell(window_event::Status{"⚠️ " + shares + " " + record->symbol + " shares of an earlier run's entry (" +
                                      key + ") are held without a stop-loss - Start places their stop-loss"});
  }
  std::vector<PositionKey> changed;
  for (const auto& [key, shares] : found)
    if (!earlier_unprotected_.contains(key)) changed.push_back(key);
  for (const auto& [key, shares] : earlier_unprotected_)
    if (!found.contains(key)) changed.push_back(key);
  earlier_unprotected_ = std::move(found);
  for (const PositionKey& key : changed) window_.tell(window_event::StatusIndicator{key});
}

std::optional<long long> Reconciliation::earlier_shares_unprotected(const PositionKey& position_key) const {
  const auto found = earlier_unprotected_.find(position_key);
  if (found == earlier_unprotected_.end() || position_states_.contains(position_key)) return std::nullopt;
  return found->second;
}

StrategyEvidence Reconciliation::evidence_for(const PositionKey& position_key, const PositionState& state,
                                     DecisionMoment moment) const {
  StrategyEvidence e;
  e.moment = moment;
  e.position_key = position_key;
  e.symbol = base::symbol_of_key(position_key);
  const std::string right = [&] {
    const auto first = position_key.find('_');
    const auto second = position_key.find('_', first + 1);
    return first == std::string::npos ? std::string() : position_key.substr(first + 1, second - first - 1);
  }();
  e.entry_action = state.entry_action.value_or(entry_action_of(hedge_side_of_right(right)));
  try {
    e.size_shares = state.config.shares();
  } catch (const ConfigError&) {
  }
  e.paused = state.paused;
  e.entry_order_id = state.entry_order_id();
  e.exit_order_id = state.exit_order_id();
  e.entry_order_working = hedge_.order_is_working(state.entry_order_id());
  e.exit_order_working = hedge_.order_is_working(state.exit_order_id());
  const std::optional<OrderId> current = state.exit_order_id() ? state.exit_order_id() : state.entry_order_id();
  e.believed_sent_on_connection = current && state.ledger.sent_on_connection(*current, session_.connection_serial());
  const std::set<OrderId>& cancels = session_.cancels_sent_on_connection();
  e.cancels_sent_on_connection.assign(cancels.begin(), cancels.end());
  e.entry_fill_handled = state.current_position.has_value();
  e.entry_price = state.entry_price;
  e.held_shares_known = state.held_shares();
  if (state.ledger.knows_shares()) e.own_shares = state.ledger.shares();
  e.held_for_user = state.held_reason.has_value();
  if (const auto owed = owed_orders_.find(position_key); owed != owed_orders_.end()) e.owed = owed->second;
  e.account_shares = account_.account_shares(e.symbol, moment == DecisionMoment::kConnection);
  e.account_own_shares = state.shares_before_entry;
  e.other_strategies_fills = hedge_.other_strategies_fills(position_key, e.symbol);
  return e;
}

std::size_t Reconciliation::settled_on_symbol(const std::string& symbol) const {
  return static_cast<std::size_t>(std::count_if(settled_in_pass_.begin(), settled_in_pass_.end(),
                                                [&](const PositionKey& key) { return base::symbol_of_key(key) == symbol; }));
}

void Reconciliation::settle_held_together(const AwayReport& report) {
  // Each settling is new evidence for the others on its stock (its fills counted, its orders'
  // fate known); every round that settles one may settle another, so this ends.
  for (bool settled_one = true; settled_one;) {
    settled_one = false;
    for (const PositionKey& key : held_in_pass_.keys()) {
      HeldInPass* held = held_in_pass_.find(key);
      if (!position_states_.contains(key)) {  // released by an earlier one's clean-up
        held_in_pass_.erase(key);
        continue;
      }
      const std::size_t settled_now = settled_on_symbol(base::symbol_of_key(key));
      if (settled_now == held->settled_then) continue;
      held->settled_then = settled_now;
      held->decision = judge_strategy(report, key, held->fresh);
      if (held->decision.kind == ActionKind::kHold) continue;
      const StrategyDecision decision = held->decision;
      held_in_pass_.erase(key);
      apply_settling(report, key, decision);
      window_.tell(window_event::StatusIndicator{key});
      settled_one = true;
    }
  }
  // Where the stock still cannot tell: held, with what the last judgement found.
  const auto still_held = std::move(held_in_pass_);
  held_in_pass_.clear();
  for (const auto& [key, held] : still_held) {
    if (!position_states_.contains(key)) continue;
    apply_settling(report, key, held.decision);
    window_.tell(window_event::StatusIndicator{key});
  }
}

StrategyDecision Reconciliation::judge_strategy(const AwayReport& report, const PositionKey& position_key, bool fresh) {
  PositionState* state = position_states_.find(position_key);
  // The saved records of the strategy, by permanent id.
  const std::optional<store::SavedStrategy> saved = saved_strategy_of(position_key);
  const auto perm_of = [&](std::optional<OrderId> id) -> long long {
    if (!id) return 0;
    const OrderInfo* info = active_orders_.find(*id);
    return info ? info->permId : 0;
  };
  const long long entry_perm = perm_of(state->entry_order_id());
  const long long exit_perm = perm_of(state->exit_order_id());
  const auto saved_perm = [&](OrderLeg leg) -> long long {
    if (!saved) return 0LL;
    const auto& o = leg == OrderLeg::kEntry ? saved->entry : saved->exit;
    return o && o->perm_id ? *o->perm_id : 0LL;
  };

  // The filled shares the saved record of `perm_id` keeps for its order, where it keeps them.
  const auto saved_filled_of = [&](long long perm_id) -> std::optional<double> {
    if (!saved || perm_id == 0) return std::nullopt;
    for (const auto* o : {&saved->entry, &saved->exit})
      if (*o && (*o)->perm_id == perm_id) return saved_order_filled_shares(**o);
    return std::nullopt;
  };

  StrategyEvidence evidence = evidence_for(position_key, *state, DecisionMoment::kConnection);
  add_other_strategies_told(evidence, report);
  evidence.fresh = fresh;
  evidence.lists_complete = report.complete();
  if (saved) evidence.saved_last_leg = last_saved_leg(*saved);
  for (const AwayOrder& o : report.orders()) {
    std::optional<OrderLeg> leg;
    MatchedBy matched_by = MatchedBy::kPermId;
    if (o.ref && o.ref->position_key == position_key) {
      leg = o.ref->leg;
      matched_by = MatchedBy::kReference;
    } else if (o.perm_id != 0 && o.perm_id == saved_perm(OrderLeg::kEntry)) leg = OrderLeg::kEntry;
    else if (o.perm_id != 0 && o.perm_id == saved_perm(OrderLeg::kExit)) leg = OrderLeg::kExit;
    else if (o.perm_id != 0 && o.perm_id == entry_perm) leg = OrderLeg::kEntry;
    else if (o.perm_id != 0 && o.perm_id == exit_perm) leg = OrderLeg::kExit;
    // By order id only an order without a reference of its own: another client's order, or
    // one whose reference names something else, may carry the same id.
    else if (o.order_ref.empty() && o.order_id && o.order_id == state->entry_order_id()) {
      leg = OrderLeg::kEntry;
      matched_by = MatchedBy::kOrderId;
    } else if (o.order_ref.empty() && o.order_id && o.order_id == state->exit_order_id()) {
      leg = OrderLeg::kExit;
      matched_by = MatchedBy::kOrderId;
    }
    if (!leg) continue;
    ListedOrder listed;
    listed.leg = *leg;
    listed.matched_by = matched_by;
    listed.order_id = o.order_id;
    listed.perm_id = o.perm_id;
    listed.order_ref = o.order_ref;
    if (o.ref) listed.ref_order_id = o.ref->order_id;
    listed.symbol = o.contract.symbol;
    if (o.order) listed.action = o.order->action;
    listed.fate = o.fate();
    listed.filled_shares = o.executed_shares;
    listed.avg_fill_price = o.avg_fill_price;
    listed.total_shares = o.order ? o.order->totalQuantity : 0.0;
    if (listed.total_shares <= 0 && o.order_id)
      if (const OrderInfo* info = active_orders_.find(*o.order_id)) listed.total_shares = info->totalQuantity;
    // Never more filled than the order's size (a correction the executions count twice).
    if (listed.total_shares > 0) listed.filled_shares = std::min(listed.filled_shares, listed.total_shares);
    listed.saved = o.perm_id != 0 && o.perm_id == saved_perm(*leg);
    // What of its fills the strategy's shares count already: the ledger's own count of an order
    // it holds; for one it does not hold, all of them (an earlier run's, saved in the figure),
    // except, for a strategy restored now, of its latest saved order and those after it.
    // A saved record that keeps its order's filled shares counts those, which its saved figure
    // holds: only the fills beyond them are new.
    if (o.order_id && state->ledger.counts_fills_of(*o.order_id))
      listed.counted_shares = state->ledger.filled_shares(*o.order_id);
    else if (!fresh || (o.perm_id != 0 && o.perm_id < std::max(saved_perm(OrderLeg::kEntry), saved_perm(OrderLeg::kExit))))
      listed.counted_shares = listed.filled_shares;
    else if (const auto saved_filled = saved_filled_of(o.perm_id))
      listed.counted_shares = std::min(*saved_filled, listed.filled_shares);
    // An order found by its id whose permanent id the engine already knew is its own.
    if (!listed.saved && matched_by != MatchedBy::kReference) listed.saved = true;
    evidence.orders.push_back(std::move(listed));
  }
  return decide_strategy(evidence);
}

void Reconciliation::apply_settling(const AwayReport& report, const PositionKey& position_key,
                                    const StrategyDecision& decision) {
  count_found_fills(position_key, decision, report);
  carry_out(position_key, decision);
  // A strategy held is not settled: what became of its orders is still untold.
  if (decision.kind != ActionKind::kHold) settled_in_pass_.insert(position_key);
}

void Reconciliation::add_other_strategies_told(StrategyEvidence& e, const AwayReport& report) const {
  double shares = 0.0;
  e.other_untold_moves.clear();
  e.other_strategies_fills.reset();
  for (const auto& [key, other] : position_states_) {
    if (key == e.position_key || base::symbol_of_key(key) != e.symbol) continue;
    if (!other.ledger.knows_shares()) return;
    shares += other.ledger.shares();
    const double direction = other.entry_action.value_or(key.find("_P_") != std::string::npos ? "SELL" : "BUY") ==
                                     "SELL"
                                 ? -1.0
                                 : 1.0;
    // A paused strategy's shares that no stop-loss protects may have been sold in the platform:
    // the stock's moving by them is not another strategy's fill.
    if (other.paused && !hedge_.may_still_work(other, other.exit_order_id()))
      if (const double bare = std::max(0.0, direction * other.ledger.shares()); bare > 0.5)
        e.other_untold_moves.push_back(-direction * bare);
    if (settled_in_pass_.contains(key)) continue;  // its ledger counts what the lists showed
    // Not settled yet: the fills the lists show of its orders beyond its ledger's count are its
    // shares...
    bool told = false;
    for (const AwayOrder* o : report.for_strategy(key)) {
      told = told || o->fate().has_value();
      const bool known = o->order_id && other.ledger.counts_fills_of(*o->order_id);
      const double uncounted = o->executed_shares - (known ? other.ledger.filled_shares(*o->order_id) : 0.0);
      if (uncounted < 0.5) continue;
      if (!known) return;  // an earlier run's order: its saved figure may count them already
      shares += (other.ledger.order(*o->order_id)->action == "BUY" ? 1.0 : -1.0) * uncounted;
    }
    // ...and its current order, where nothing tells of it, may have filled.
    const auto current = other.exit_order_id() ? other.exit_order_id() : other.entry_order_id();
    if (current && *current) {
      const AwayOrder* listed = report.by_order_id(*current);
      told = listed && listed->fate();
    } else if (!unsettled_.contains(key) && !other.held_reason && !held_in_pass_.contains(key)) {
      told = true;  // nothing of it works
    }
    if (told) continue;
    const double held = std::max(0.0, direction * other.ledger.shares());
    long long size = 0;
    try {
      size = other.config.shares();
    } catch (const ConfigError&) {
    }
    // Without an order id (restored from the file) its record placed last says which order
    // is untold: an entry part-filled before it was saved may fill its rest.
    std::optional<OrderLeg> saved_leg;
    if (!current)
      if (const auto saved = saved_strategy_of(key)) saved_leg = last_saved_leg(*saved);
    const bool stop_loss = other.exit_order_id().has_value() ||
                           (!current && (saved_leg ? *saved_leg == OrderLeg::kExit : held > 0.5));
    e.other_untold_moves.push_back(stop_loss ? -direction * held
                                             : direction * std::max(0.0, static_cast<double>(size) - held));
  }
  e.other_strategies_fills = shares;
}

void Reconciliation::count_found_fills(const PositionKey& position_key, const StrategyDecision& d,
                                       const AwayReport& report) {
  PositionState* state = position_states_.find(position_key);
  if (!state) return;
  if ((d.kind == ActionKind::kLink || d.kind == ActionKind::kCancelAgain) && d.order_id)
    state->ledger.found_fills_settled(*d.order_id);
  if ((d.kind == ActionKind::kLink || d.kind == ActionKind::kCancelAgain) && d.order_id &&
      !state->ledger.order(*d.order_id))
    if (const AwayOrder* listed = report.by_order_id(*d.order_id); listed && listed->order) {
      state->ledger.order_sending(ledger_order_of(*listed->order, d.leg, *d.order_id));
      state->ledger.order_reported(*d.order_id, listed->open_status.empty() ? "Submitted" : listed->open_status,
                                   d.order_filled);
    }
  // The broker's word on the listed order, for its entry in the ledger.
  if (d.order_id && state->ledger.order(*d.order_id)) {
    if (d.kind == ActionKind::kActOnFill) state->ledger.order_reported(*d.order_id, "Filled", d.order_filled);
    else if (d.kind == ActionKind::kActOnCancel || (d.kind == ActionKind::kProtectShares && d.order_filled > 0.5))
      state->ledger.order_reported(*d.order_id, "Cancelled", d.order_filled);
  }
  if (!d.own_shares_after) return;
  // (Without a figure of its own the ledger's shares are only the fills of orders found at the
  // broker since: the figure the decision gives takes them in.)
  const double counted = state->ledger.shares();
  if (!state->ledger.knows_shares() || std::abs(*d.own_shares_after - counted) > 1e-9)
    state->ledger.fills_found(*d.own_shares_after - counted);
}

void Reconciliation::record_account_own_shares() {
  // By symbol: the strategies on it, and whether the stock and their fills are known together.
  std::map<std::string, std::vector<PositionState*>> by_symbol;
  for (auto& [key, state] : position_states_) by_symbol[base::symbol_of_key(key)].push_back(&state);
  for (auto& [symbol, states] : by_symbol) {
    std::optional<double> own;
    bool missing = false, told = true;
    double fills = 0.0;
    for (PositionState* s : states) {
      if (s->shares_before_entry && !own) own = s->shares_before_entry;
      if (!s->shares_before_entry) missing = true;
      // (One held because the broker ended its order knows its shares as well as any.)
      if (!s->ledger.knows_shares() || (s->held_reason && !hedge_.ended_by_broker_status(*s))) told = false;
      else fills += s->ledger.shares();
    }
    if (!missing) continue;
    if (!own && told)
      if (const auto account = account_.account_shares(symbol, true)) own = *account - fills;
    if (!own) continue;
    for (PositionState* s : states)
      s->shares_before_entry_recorded(*own);
  }
}

void Reconciliation::write_decision_lines(const PositionKey& position_key, const StrategyDecision& decision,
                                 bool with_log) {
  for (const std::string& line : decision.console) window_.say(line);
  if (with_log)
    for (const std::string& line : decision.order_log) window_.log_line(position_key, line);
}

void Reconciliation::carry_out(const PositionKey& position_key, const StrategyDecision& d) {
  PositionState* state = position_states_.find(position_key);
  switch (d.kind) {
    case ActionKind::kNothing:
    case ActionKind::kWait:
    case ActionKind::kPlaceEntry:  // a click's answer only
      write_decision_lines(position_key, d);
      return;
    case ActionKind::kLink:
    case ActionKind::kCancelAgain:
      write_decision_lines(position_key, d);
      link_found_order(position_key, *state, d);
      return;
    case ActionKind::kActOnFill:
      write_decision_lines(position_key, d);
      act_on_fill_found(position_key, d.leg, d.order_id, d.fill_price.value_or(0.0));
      return;
    case ActionKind::kActOnCancel:
      // One the broker made inactive is its word on the order, as when it comes live: the
      // strategy is held with the reason, never taken for a cancellation in TWS.
      if (const AwayOrder* listed = d.order_id ? away_.by_order_id(*d.order_id) : nullptr;
          listed && listed->made_inactive()) {
        state->ledger.current_order_is(d.leg, *d.order_id);
        // In its ledger as the lists give it, so that the ledger tells its end (and what it filled).
        if (!state->ledger.order(*d.order_id) && listed->order)
          state->ledger.order_sending(ledger_order_of(*listed->order, d.leg, *d.order_id));
        active_orders_.erase(*d.order_id);
        hedge_.order_made_inactive(*d.order_id);
        return;
      }
      write_decision_lines(position_key, d, false);
      act_on_cancellation_found(position_key, d.leg, d.order_id);
      keep_shares_after_cancellation(position_key, d.shares);
      for (const std::string& line : d.order_log) window_.log_line(position_key, line);
      return;
    case ActionKind::kProtectShares:
      write_decision_lines(position_key, d);
      if (d.leg == OrderLeg::kEntry && d.order_id) {
        // The part-filled entry is over: its rest was cancelled.
        active_orders_.erase(*d.order_id);
        state->ledger.current_order_is(OrderLeg::kEntry, *d.order_id);
      }
      hedge_.protect_held_shares(position_key, d.shares, d.fill_price);
      return;
    case ActionKind::kPlaceAgain:
      write_decision_lines(position_key, d);
      replace_lost_order(position_key, d.leg, d.order_id.value_or(0), d.shares);
      return;
    case ActionKind::kPlaceOwed:
      write_decision_lines(position_key, d);
      place_owed_order(position_key, d.leg);
      return;
    case ActionKind::kHold:
      write_decision_lines(position_key, d);
      hold_strategy(position_key, d.console.empty() ? std::string("held") : d.console.front());
      return;
  }
}

void Reconciliation::link_found_order(const PositionKey& position_key, PositionState& state,
                             const StrategyDecision& d) {
  const OrderId id = *d.order_id;
  // The latest working order is the entry: the stop-loss before it is over.
  if (d.leg == OrderLeg::kEntry) state.later_entry_linked(id);
  else state.exit_linked(id);
  state.hold_lifted();
  if (d.adopt) save_adopted_order(position_key, state, d.leg, d.perm_id);
  if (d.kind == ActionKind::kCancelAgain) {
    if (const auto reason = session_.send_cancel(id))
      window_.log_line(position_key, "Cancellation of order " + std::to_string(id) + " NOT SENT - " + *reason);
    else
      window_.log_line(position_key, "Cancelled order " + std::to_string(id));
  }
}

void Reconciliation::save_adopted_order(const PositionKey& position_key, const PositionState& state,
                               OrderLeg leg, long long perm_id) {
  const PositionRecord* record = nullptr;
  for (const PositionRecord& p : account_.list())
    if (base::generate_position_key_from_dict(p) == position_key) record = &p;
  if (record && leg == OrderLeg::kEntry)
    persistence_.save_entry_order(record->symbol, record->right, record->strikePrice, record->expiry, perm_id,
                                  with_ledger_members(with_shares_before_entry(state.config, state.shares_before_entry),
                                                      state.ledger, state.entry_order_id()),
                                  state.entry_order_id());
  else if (record)
    persistence_.save_exit_order(record->symbol, record->right, record->strikePrice, record->expiry,
                                 perm_id,
                                 with_ledger_members(with_shares_before_entry(stop_loss_record_config(state.config),
                                                                              state.shares_before_entry),
                                                     state.ledger, state.exit_order_id()),
                                 state.exit_order_id());
}

void Reconciliation::keep_shares_after_cancellation(const PositionKey& position_key, long long shares) {
  PositionState* after = position_states_.find(position_key);
  if (!after || shares <= 0) return;
  // Its shares stay held: Resume protects them before anything else.
  long long size = 0;
  try {
    size = after->config.shares();
  } catch (const ConfigError&) {
  }
  after->shares_kept(shares < size ? std::optional<long long>(shares) : std::nullopt);
}

void Reconciliation::hold_strategy(const PositionKey& position_key, const std::string& reason) {
  PositionState* state = position_states_.find(position_key);
  state->held(reason);
  // Nothing of its orders is known to work: Resume is offered, Pause is not.
  window_.tell(window_event::Controls{position_key, true});
  window_.tell(window_event::StatusIndicator{position_key});
}

void Reconciliation::act_on_fill_found(const PositionKey& position_key, OrderLeg leg,
                              std::optional<OrderId> order_id, double fill_price) {
  PositionState* state = position_states_.find(position_key);
  if (order_id)
    if (OrderInfo* info = active_orders_.find(*order_id)) info->status = "Filled";
  state->hold_lifted();
  if (leg == OrderLeg::kEntry) {
    if (state->exit_order_id()) return;
    if (order_id) state->ledger.current_order_is(OrderLeg::kEntry, *order_id);
    hedge_.on_entry_filled(position_key, fill_price);
  } else {
    if (order_id) state->ledger.current_order_is(OrderLeg::kExit, *order_id);
    hedge_.on_exit_filled(position_key, fill_price);
  }
}

void Reconciliation::act_on_cancellation_found(const PositionKey& position_key, OrderLeg leg,
                                      std::optional<OrderId> order_id) {
  PositionState* state = position_states_.find(position_key);
  const OrderId id = order_id.value_or(0);
  state->ledger.current_order_is(leg, id);
  // A hold waits for the user's Resume: the order's end found now does not lift it.
  const std::optional<std::string> hold = state->held_reason;
  state->hold_lifted();
  active_orders_.erase(id);
  hedge_.handle_order_cancellation(position_key, id);
  if (hold && (state = position_states_.find(position_key))) state->held(*hold);
}

void Reconciliation::replace_lost_order(const PositionKey& position_key, OrderLeg leg, OrderId order_id,
                               long long shares) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  // Decided on the strategy's evidence, whether or not the window has built its panel yet.
  const int pos_index = book_.owner_of(position_key).value_or(-1);
  PositionRecord made;
  const std::string right = strategy_position(position_key, book_, account_, made).right;
  state->hold_lifted();
  if (order_id != 0) {  // 0: a saved order restored from the file, its id not known
    active_orders_.erase(order_id);
    // The broker may hand out the lost order's id again: the new order takes one above it.
    session_.skip_ids_through(order_id);
  }
  const HedgeSide side = hedge_side_of_right(right);
  try {
    PlacementOutcome outcome;
    if (leg == OrderLeg::kEntry) {
      state->ledger.current_order_over(OrderLeg::kEntry);
      const StrategySettings config = state->config;
      outcome = hedge_.place_entry_order(pos_index, config, position_key, side);
    } else {
      state->protecting_shares(std::nullopt, std::nullopt);
      outcome = hedge_.place_exit_order(position_key, state->entry_price.value_or(0.0), side,
                                 shares > 0 ? std::optional<long long>(shares) : std::nullopt);
    }
    if (outcome == PlacementOutcome::kNotSent) owed_orders_[position_key] = leg;
  } catch (const ConfigError& e) {
    hedge_.report_unplaceable(position_key, pos_index, leg == OrderLeg::kEntry ? "Entry order" : "Stop-loss order", e);
  }
}

void Reconciliation::place_owed_order(const PositionKey& position_key, OrderLeg leg) {
  PositionState* state = position_states_.find(position_key);
  if (state->paused) return;
  const int pos_index = book_.owner_of(position_key).value_or(-1);
  PositionRecord made;
  const HedgeSide side = hedge_side_of_right(strategy_position(position_key, book_, account_, made).right);
  try {
    if (leg == OrderLeg::kEntry) {
      const StrategySettings config = state->config;
      hedge_.place_entry_order(pos_index, config, position_key, side);
    } else {
      hedge_.place_exit_order(position_key, state->entry_price.value_or(0.0), side, state->held_shares());
    }
  } catch (const ConfigError& e) {
    hedge_.report_unplaceable(position_key, pos_index, leg == OrderLeg::kEntry ? "Entry order" : "Stop-loss order", e);
  }
}

std::optional<Reconciliation::EarlierEntryShares> Reconciliation::earlier_entry_shares(
    const PositionKey& position_key, const std::string& symbol, HedgeSide side) const {
  const auto fill = earlier_runs_last_fill_was_entry(position_key);
  if (!fill) return std::nullopt;
  EarlierEntryShares shares{*fill};
  const double sign = entry_action_of(side) == std::string("BUY") ? 1.0 : -1.0;
  shares.account = account_.account_shares(symbol, false);
  if (shares.account) shares.beside = *shares.account - hedge_.other_strategies_fills(position_key, symbol).value_or(0.0);
  shares.held = shares.account && sign * shares.beside >= static_cast<double>(fill->shares);
  return shares;
}

std::optional<Reconciliation::EarlierEntryFill> Reconciliation::earlier_runs_last_fill_was_entry(
    const PositionKey& position_key) const {
  const AwayOrder* last = nullptr;
  for (const AwayOrder* order : away_.for_strategy(position_key))
    // A stop-loss the broker says filled counts before its figure comes (the open-order report
    // of its end comes before the status that carries its shares).
    if (order->ref &&
        (order->executed_shares > 0 || (order->ref->leg == OrderLeg::kExit && order->fate() == OrderFate::kFilled)) &&
        (!last || order->ref->order_id > last->ref->order_id))
      last = order;
  if (!last || last->ref->leg != OrderLeg::kEntry) return std::nullopt;
  for (const AwayOrder* order : away_.for_strategy(position_key))
    if (order->ref->leg == OrderLeg::kExit && order->ref->order_id > last->ref->order_id &&
        order->fate() == OrderFate::kWorking)
      return std::nullopt;
  return EarlierEntryFill{last->ref->order_id, std::llround(last->executed_shares), last->avg_fill_price};
}


}  // namespace tarnwick::engine
