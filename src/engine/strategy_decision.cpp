#include "engine/strategy_decision.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/text_format.h"

namespace tarnwick::engine {

namespace {

const char* leg_text(OrderLeg leg) { return leg == OrderLeg::kEntry ? "entry" : "stop-loss"; }

std::string id_text(std::optional<OrderId> id) { return id ? std::to_string(*id) : "(id not known)"; }

std::string price_text(std::optional<double> price) {
  return price ? "@ $" + text::fixed(*price, 2) : "(fill price not reported)";
}

std::string shares_text(double shares) { return text::float_text(std::round(shares)); }

const char* exit_action(const std::string& entry_action) { return entry_action == "BUY" ? "SELL" : "BUY"; }

// Later orders of a strategy carry higher permanent ids; the order id where there is none.
long long sequence(const ListedOrder& o) { return o.perm_id != 0 ? o.perm_id : o.order_id.value_or(0); }

class Decider {
 public:
  explicit Decider(const StrategyEvidence& e) : e_(e), orders_(e.orders) {
    for (ListedOrder& o : orders_) told_by_executions(o);
    for (const ListedOrder& o : orders_)
      if (listed_order_fits(e, o)) fitting_.push_back(&o);
    // Its own fills: its ledger's, with those the lists show of its orders that it does not count.
    if (e.own_shares) {
      own_shares_ = *e.own_shares;
      for (const ListedOrder* o : fitting_) *own_shares_ += side_of(*o) * std::max(0.0, o->filled_shares - o->counted_shares);
    }
  }

  StrategyDecision decide() {
    switch (e_.moment) {
      case DecisionMoment::kConnection: return after_connection();
      case DecisionMoment::kResume:
      case DecisionMoment::kStart: return on_click();
    }
    return {};
  }

 private:
  const StrategyEvidence& e_;
  // The lists' orders, each with what its executions tell of it.
  std::vector<ListedOrder> orders_;
  std::vector<const ListedOrder*> fitting_;
  std::optional<double> own_shares_;  // signed; none when its ledger knows no shares

  // An order that neither the open nor the completed orders tell of, whose executions the
  // lists give: executions for its whole size say it filled; with the lists complete, it is no
  // longer open, so it is over, and its fills are those executions. Its size, where nothing
  // else gives it, is the strategy's.
  void told_by_executions(ListedOrder& o) const {
    if (o.fate || o.filled_shares < 0.5) return;
    if (o.total_shares > 0 && o.filled_shares + 1e-9 >= o.total_shares) {
      o.fate = OrderFate::kFilled;
      return;
    }
    if (!e_.lists_complete) return;
    if (o.total_shares <= 0) o.total_shares = static_cast<double>(e_.size_shares);
    o.fate = o.total_shares > 0 && o.filled_shares + 0.5 >= o.total_shares ? OrderFate::kFilled
                                                                          : OrderFate::kCancelled;
  }

  // How a fill of the order moves the stock: a BUY up, a SELL down.
  double side_of(const ListedOrder& o) const {
    if (!o.action.empty()) return o.action == "BUY" ? 1.0 : -1.0;
    return o.leg == OrderLeg::kEntry ? direction() : -direction();
  }

  const ListedOrder* latest(bool (*pick)(const ListedOrder&)) const {
    const ListedOrder* best = nullptr;
    for (const ListedOrder* o : fitting_)
      if (pick(*o) && (!best || sequence(*o) > sequence(*best))) best = o;
    return best;
  }

  double direction() const { return e_.entry_action == "SELL" ? -1.0 : 1.0; }
  // The strategy's own shares in its hedge's direction, as its fills say; none when its ledger
  // cannot tell.
  std::optional<double> own() const {
    if (!own_shares_) return std::nullopt;
    return std::max(0.0, direction() * *own_shares_);
  }
  // The part of the account's stock that neither the account's own shares nor any strategy's
  // counted fills explain (signed); none where a figure is missing.
  std::optional<double> stock_unexplained() const {
    if (!e_.account_shares || !e_.account_own_shares || !own_shares_ || !e_.other_strategies_fills)
      return std::nullopt;
    return *e_.account_shares - *e_.account_own_shares - *own_shares_ - *e_.other_strategies_fills;
  }
  // What the lists say of the shares an entry bought for the stop-loss `exit` (the latest
  // entry before it with fills), or none.
  std::optional<double> listed_entry_fills_before(const ListedOrder& exit) const {
    const ListedOrder* entry = nullptr;
    for (const ListedOrder* o : fitting_)
      if (o->leg == OrderLeg::kEntry && o->filled_shares > 0.5 && sequence(*o) < sequence(exit) &&
          (!entry || sequence(*o) > sequence(*entry)))
        entry = o;
    return entry ? std::optional(entry->filled_shares) : std::nullopt;
  }
  // Whether the stock's unexplained `change` is made of fills of the other strategies' untold
  // orders, with this order's fill (`move`) or without it. Too many to tell: both may be.
  bool explained(double change, double move, bool with) const {
    const std::vector<double>& moves = e_.other_untold_moves;
    if (moves.size() > 16) return true;
    const double target = change - (with ? move : 0.0);
    for (unsigned mask = 0; mask < (1u << moves.size()); ++mask) {
      double sum = 0.0;
      for (std::size_t i = 0; i < moves.size(); ++i)
        if (mask & (1u << i)) sum += moves[i];
      if (std::fabs(sum - target) < 0.5) return true;
    }
    return false;
  }

  std::string fills_text() const {
    return "its own fills say " + shares_text(own().value_or(0.0)) + " shares";
  }

  bool cancel_sent(std::optional<OrderId> id) const {
    for (OrderId sent : e_.cancels_sent_on_connection)
      if (id == sent) return true;
    return false;
  }

  StrategyDecision make(ActionKind kind, OrderLeg leg, std::optional<OrderId> id = std::nullopt) const {
    StrategyDecision d;
    d.kind = kind;
    d.leg = leg;
    d.order_id = id;
    d.own_shares_after = own_shares_;
    return d;
  }

  // ---------------------------------------------------------------- after a connection

  StrategyDecision after_connection() {
    // 1. An order the broker still works is the strategy's current order.
    if (const ListedOrder* working = latest([](const ListedOrder& o) {
          return o.fate == OrderFate::kWorking && o.order_id.has_value();
        }))
      return link(*working);
    if (!e_.fresh) return carried_on();
    return restored();
  }

  StrategyDecision link(const ListedOrder& o) const {
    if (e_.paused && !cancel_sent(o.order_id)) {
      // Paused while the link was down: its cancellation never reached the broker.
      StrategyDecision d = make(ActionKind::kCancelAgain, o.leg, o.order_id);
      d.perm_id = o.perm_id;
      d.console.push_back("⏸️ PAUSED STRATEGY'S ORDER STILL WORKS: " + e_.position_key + " " + leg_text(o.leg) +
                          " order " + id_text(o.order_id) + " - sending its cancellation again");
      d.order_log.push_back("Order " + id_text(o.order_id) +
                            " still works at IB although the strategy is paused - cancelling it again");
      return d;
    }
    StrategyDecision d = make(ActionKind::kLink, o.leg, o.order_id);
    d.perm_id = o.perm_id;
    // The ledger counts what filled of it; a ledger that knows no shares learns them from the
    // order: a stop-loss covers the strategy's shares, an entry holds what filled of it.
    d.order_filled = o.filled_shares;
    if (own_shares_) d.own_shares_after = own_shares_;
    else if (o.leg == OrderLeg::kEntry || o.total_shares > 0.5)
      d.own_shares_after = direction() * (o.leg == OrderLeg::kEntry ? o.filled_shares : o.total_shares - o.filled_shares);
    const std::optional<OrderId> current = o.leg == OrderLeg::kEntry ? e_.entry_order_id : e_.exit_order_id;
    if (!o.saved && o.perm_id != 0) {
      d.adopt = true;
      d.console.push_back("🔗 ADOPTED: Position " + e_.position_key + " " + leg_name(o.leg) + "_order_id = " +
                          id_text(o.order_id) + " (order reference " + o.order_ref + ", PermId " +
                          std::to_string(o.perm_id) + " saved)");
      d.order_log.push_back("Order " + id_text(o.order_id) + " found at IB by its order reference - " +
                            leg_text(o.leg) + " order taken up again");
    } else if (current != o.order_id) {
      d.console.push_back("🔗 LINKED: Position " + e_.position_key + " " + leg_name(o.leg) +
                          "_order_id = " + id_text(o.order_id));
    }
    return d;
  }

  // A strategy the engine ran before this connection.
  StrategyDecision carried_on() {
    std::optional<OrderId> believed;
    OrderLeg leg = OrderLeg::kEntry;
    if (e_.exit_order_id) {
      believed = e_.exit_order_id;
      leg = OrderLeg::kExit;
    } else if (e_.entry_order_id) {
      believed = e_.entry_order_id;
    }
    if (!believed) {
      if (e_.owed && !e_.paused) return owed(*e_.owed);
      return make(ActionKind::kNothing, leg);
    }
    if (e_.believed_sent_on_connection) return make(ActionKind::kNothing, leg);  // its reports are to come
    // The order itself, by id or permanent id; else a final order of the same leg that its
    // reference names (placed again, its permanent id never saved).
    const ListedOrder* found = nullptr;
    for (const ListedOrder* o : fitting_)
      if (o->leg == leg && o->order_id == believed) found = o;
    if (!found)
      for (const ListedOrder* o : fitting_)
        // Not an order of an earlier cycle: the engine's order ids only grow.
        if (o->leg == leg && o->matched_by == MatchedBy::kReference && o->fate && *o->fate != OrderFate::kWorking &&
            o->order_id && *o->order_id >= *believed && (!found || sequence(*o) > sequence(*found)))
          found = o;
    const auto fate = found ? found->fate : std::nullopt;
    if (e_.paused) return make(ActionKind::kNothing, leg);  // Resume decides again
    if (fate == OrderFate::kFilled) {
      if (leg == OrderLeg::kEntry && e_.entry_fill_handled)
        return e_.owed ? owed(OrderLeg::kExit) : make(ActionKind::kNothing, leg);
      return fill_found(*found, leg);
    }
    if (fate == OrderFate::kCancelled) return cancellation_found(*found, leg);
    if (leg == OrderLeg::kEntry && e_.entry_fill_handled)
      return e_.owed ? owed(OrderLeg::kExit) : make(ActionKind::kNothing, leg);
    return unexplained(leg, believed);
  }

  // A strategy restored at start-up without a working order: its latest order tells.
  StrategyDecision restored() {
    const ListedOrder* last = latest([](const ListedOrder& o) { return o.fate && *o.fate != OrderFate::kWorking; });
    if (e_.paused) return make(ActionKind::kNothing, OrderLeg::kEntry);
    if (!last) {
      if (!e_.saved_last_leg) return make(ActionKind::kNothing, OrderLeg::kEntry);
      return unexplained(*e_.saved_last_leg, std::nullopt);
    }
    if (*last->fate == OrderFate::kFilled) return fill_found(*last, last->leg);
    return cancellation_found(*last, last->leg);
  }

  StrategyDecision owed(OrderLeg leg) const {
    StrategyDecision d = make(ActionKind::kPlaceOwed, leg);
    d.console.push_back(std::string("🔁 PLACING AFTER RECONNECTING: ") + e_.position_key + " " + leg_text(leg) +
                        " order that could not be sent while IB was not connected");
    d.order_log.push_back(std::string("Placing the ") + leg_text(leg) +
                          " order that could not be sent while IB was not connected");
    return d;
  }

  StrategyDecision fill_found(const ListedOrder& o, OrderLeg leg) const {
    StrategyDecision d = make(ActionKind::kActOnFill, leg, o.order_id);
    d.perm_id = o.perm_id;
    d.fill_price = o.avg_fill_price;
    d.order_filled = o.filled_shares;
    // A stop-loss filled whole leaves the cycle flat; an entry's shares are its fills.
    d.own_shares_after = leg == OrderLeg::kExit ? std::optional(0.0)
                                                : own_shares_ ? own_shares_
                                                : std::optional(direction() * o.filled_shares);
    d.console.push_back("🔁 FILL FOUND AFTER RECONNECTING: " + e_.position_key + " " + leg_text(leg) + " order " +
                        id_text(o.order_id) + " filled " + price_text(o.avg_fill_price) + " while the program was away");
    d.order_log.push_back(std::string("Fill found after reconnecting: ") + leg_text(leg) + " order " +
                          id_text(o.order_id) + " filled " + price_text(o.avg_fill_price));
    return d;
  }

  StrategyDecision cancellation_found(const ListedOrder& o, OrderLeg leg) const {
    const double size = static_cast<double>(e_.size_shares);
    if (o.filled_shares > 0.5) {
      // Part-filled, the rest cancelled: the filled shares of an entry are held; a stop-loss
      // that sold some leaves what the strategy's fills held less those it sold (the entry's
      // listed fills where its ledger knows none; its size only where nothing tells).
      std::optional<double> after = own_shares_;
      if (!after) {
        const double bought = leg == OrderLeg::kEntry ? 0.0 : listed_entry_fills_before(o).value_or(size);
        after = direction() * (leg == OrderLeg::kEntry ? o.filled_shares : bought - o.filled_shares);
      }
      const double held = std::max(0.0, direction() * *after);
      if (held > 0.5) {
        StrategyDecision d = make(ActionKind::kProtectShares, leg, o.order_id);
        d.shares = static_cast<long long>(std::llround(held));
        d.fill_price = o.avg_fill_price;
        d.order_filled = o.filled_shares;
        d.own_shares_after = after;
        d.console.push_back("🧩 PART FILLED, REST CANCELLED: " + e_.position_key + " " + leg_text(leg) + " order " +
                            id_text(o.order_id) + " filled " + shares_text(o.filled_shares) + " of " +
                            shares_text(o.total_shares > 0 ? o.total_shares : size) + " shares " +
                            price_text(o.avg_fill_price) + " - placing a stop-loss for the " +
                            std::to_string(d.shares) + " shares held");
        d.order_log.push_back("Order " + id_text(o.order_id) + " part filled (" + shares_text(o.filled_shares) +
                              " shares " + price_text(o.avg_fill_price) + "), rest cancelled - stop-loss for " +
                              std::to_string(d.shares) + " shares");
        return d;
      }
    }
    StrategyDecision d = make(ActionKind::kActOnCancel, leg, o.order_id);
    d.perm_id = o.perm_id;
    d.order_filled = o.filled_shares;
    d.own_shares_after = own_shares_;
    d.console.push_back("🚫 ORDER CANCELLED AT IB WHILE AWAY: " + e_.position_key + " " + leg_text(leg) + " order " +
                        id_text(o.order_id));
    d.order_log.push_back("Order " + id_text(o.order_id) + ": CANCELLED");
    if (leg == OrderLeg::kExit) {
      // A stop-loss cancelled in the platform: the shares the strategy's fills leave (the lists'
      // counted) are still held, and Resume protects them; one that sold some first left none
      // here (those left were protected above).
      const auto held = o.filled_shares > 0.5 ? std::optional(0.0) : own_shares_ ? own() : strategy_shares_held(e_);
      if (!held || *held > 0.5) d.shares = held ? static_cast<long long>(std::llround(*held)) : e_.size_shares;
      if (d.shares > 0)
        d.console.push_back("   " + std::to_string(d.shares) + " " + e_.symbol +
                            " shares stay held without a stop-loss - Resume places it");
    }
    return d;
  }

  // The engine's entry `believed` is in none of the broker's lists and the strategy is flat: it
  // is placed again, once, under a new id.
  StrategyDecision entry_placed_again(OrderLeg leg, OrderId believed) const {
    StrategyDecision d = make(ActionKind::kPlaceAgain, OrderLeg::kEntry, believed);
    d.console.push_back("🔁 ORDER NOT AT IB AFTER RECONNECTING: " + e_.position_key + " entry order " +
                        std::to_string(believed) + " is neither working, filled nor cancelled - placing it again once");
    d.console.push_back(lost_order_line("Entry", leg, believed));
    d.order_log.push_back(lost_order_log_line(leg, believed));
    return d;
  }

  // Restored from the file, flat: its saved entry is in none of the broker's lists (a day the
  // broker forgot), so the entry is placed again, once.
  StrategyDecision saved_entry_placed_again() const {
    StrategyDecision d = make(ActionKind::kPlaceAgain, OrderLeg::kEntry);
    d.console.push_back("🔁 ENTRY NOT AT IB AFTER RESTART: " + e_.position_key +
                        " saved entry order is neither working, filled nor cancelled in the broker's lists and " +
                        stock_evidence() + " - placing it again once");
    d.order_log.push_back("Saved entry order is no longer at IB and the strategy holds no shares - placing it again "
                          "with a new order id");
    return d;
  }

  // A saved order that no list explains: the stock decides.
  StrategyDecision unexplained(OrderLeg leg, std::optional<OrderId> believed) const {
    if (own_shares_) return unexplained_by_fills(leg, believed);
    const auto held = strategy_shares_held(e_);
    const double size = static_cast<double>(e_.size_shares);
    const std::string id = believed ? "order " + std::to_string(*believed) : "saved order";
    const std::string stock_line = stock_evidence();
    if (held && *held > 0.5) {
      // Shares of the strategy are held: never a new entry, a stop-loss for them.
      const double own = std::min(*held, size > 0 ? size : *held);
      StrategyDecision d = make(leg == OrderLeg::kExit && believed && own + 0.5 >= size ? ActionKind::kPlaceAgain
                                                                                        : ActionKind::kProtectShares,
                                OrderLeg::kExit, believed);
      d.shares = static_cast<long long>(std::llround(own));
      if (d.kind == ActionKind::kPlaceAgain && believed) {
        d.console.push_back("🔁 ORDER NOT AT IB AFTER RECONNECTING: " + e_.position_key + " stop-loss order " +
                            std::to_string(*believed) + " is neither working, filled nor cancelled - placing it again once");
        d.console.push_back(lost_order_line("Stop-loss", leg, *believed));
        d.console.push_back("   " + stock_line + ": the strategy's " + std::to_string(d.shares) + " shares are held");
        d.order_log.push_back(lost_order_log_line(leg, *believed));
        return d;
      }
      d.console.push_back("🛡️ SHARES HELD, ORDER NOT AT IB: " + e_.position_key + " " + leg_text(leg) + " " + id +
                          " is neither working, filled nor cancelled in the broker's lists; " + stock_line +
                          " - placing a stop-loss for the strategy's " + std::to_string(d.shares) + " shares");
      d.order_log.push_back(std::string(leg == OrderLeg::kEntry ? "Entry" : "Stop-loss") + " " + id +
                            " not at IB; " + stock_line + " - placing a stop-loss for " +
                            std::to_string(d.shares) + " shares");
      return d;
    }
    if (!held) return hold(leg, believed, std::string(leg_text(leg)) + " " + id +
                                              " is not at IB and " + stock_line +
                                              ", which may be the strategy's - check the account, then Resume: " +
                                              what_a_click_takes());
    // The account holds none of the strategy's shares.
    if (leg == OrderLeg::kExit)
      return hold(leg, believed, "stop-loss " + id + " is not at IB and " + stock_line +
                                     " - use Resume to start a new entry");
    if (!e_.lists_complete)
      return hold(leg, believed, "", true);
    // The stock shows none of its shares: flat by the account, and by its own fills too, or
    // the two disagree and neither is taken on a guess.
    if (e_.own_shares && std::fabs(*e_.own_shares) > 0.5)
      return hold(leg, believed, std::string(leg_text(leg)) + " " + id + " is not at IB; its own fills say it holds " +
                                     shares_text(std::fabs(*e_.own_shares)) + " shares, but " + stock_line +
                                     " - check the account, then Resume");
    if (!believed) return saved_entry_placed_again();
    return entry_placed_again(leg, *believed);
  }


  // A saved order that no list explains, of a strategy whose own fills are known: the stock
  // tells only whether this order's fill alone explains how it stands.
  StrategyDecision unexplained_by_fills(OrderLeg leg, std::optional<OrderId> believed) const {
    const double held = *own();
    const double size = static_cast<double>(e_.size_shares);
    const std::string id = believed ? "order " + std::to_string(*believed) : "saved order";
    const auto change = stock_unexplained();
    // How the stock moves when the order fills whole: an entry buys what its size lacks, a
    // stop-loss sells what the strategy holds (a put's the other way round).
    const double fill_move =
        leg == OrderLeg::kEntry ? direction() * std::max(0.0, size - held) : -direction() * held;
    // Whether the stock can be explained without this order's fill, and with it.
    const bool unfilled = change && explained(*change, fill_move, false);
    const bool filled = change && std::fabs(fill_move) > 0.5 && explained(*change, fill_move, true);
    if (unfilled && !filled) {
      // Nothing moved beside the counted fills (and the other strategies' own): the order did not fill.
      if (held > 0.5) {
        const double protect = std::min(held, size > 0 ? size : held);
        StrategyDecision d = make(leg == OrderLeg::kExit && believed ? ActionKind::kPlaceAgain : ActionKind::kProtectShares,
                                  OrderLeg::kExit, believed);
        d.shares = static_cast<long long>(std::llround(protect));
        if (d.kind == ActionKind::kPlaceAgain) {
          d.console.push_back("🔁 ORDER NOT AT IB AFTER RECONNECTING: " + e_.position_key + " stop-loss order " +
                              std::to_string(*believed) + " is neither working, filled nor cancelled - placing it again once");
          d.console.push_back(lost_order_line("Stop-loss", leg, *believed));
          d.console.push_back("   " + stock_evidence() + ": " + fills_text() + ", " + std::to_string(d.shares) +
                              " of them held");
          d.order_log.push_back(lost_order_log_line(leg, *believed));
          return d;
        }
        d.console.push_back("🛡️ SHARES HELD, ORDER NOT AT IB: " + e_.position_key + " " + leg_text(leg) + " " + id +
                            " is neither working, filled nor cancelled in the broker's lists; " + fills_text() +
                            " and " + stock_evidence() + " - placing a stop-loss for the strategy's " +
                            std::to_string(d.shares) + " shares");
        d.order_log.push_back(std::string(leg == OrderLeg::kEntry ? "Entry" : "Stop-loss") + " " + id +
                              " not at IB; " + fills_text() + " - placing a stop-loss for " +
                              std::to_string(d.shares) + " shares");
        return d;
      }
      if (leg == OrderLeg::kExit)
        return hold(leg, believed, "stop-loss " + id + " is not at IB, " + fills_text() + " and " + stock_evidence() +
                                       " - use Resume to start a new entry");
      if (!e_.lists_complete) return hold(leg, believed, "", true);
      if (!believed) return saved_entry_placed_again();
      return entry_placed_again(leg, *believed);
    }
    if (filled && !unfilled) {
      // The stock moved by this order's fill, which nothing else explains: taken as its fill.
      const std::string moved = "the account's " + e_.symbol + " stock moved by " + shares_text(*change) +
                                " shares beyond the counted fills (" + stock_evidence() + ")";
      if (leg == OrderLeg::kEntry) {
        StrategyDecision d = make(ActionKind::kProtectShares, OrderLeg::kExit, believed);
        const double after = held + std::fabs(fill_move);
        d.shares = static_cast<long long>(std::llround(after));
        d.own_shares_after = direction() * after;
        d.console.push_back("🛡️ SHARES HELD, ORDER NOT AT IB: " + e_.position_key + " entry " + id +
                            " is neither working, filled nor cancelled in the broker's lists; " + moved +
                            ", its fill alone - placing a stop-loss for the strategy's " + std::to_string(d.shares) +
                            " shares");
        d.order_log.push_back("Entry " + id + " not at IB; the stock shows its fill - placing a stop-loss for " +
                              std::to_string(d.shares) + " shares");
        return d;
      }
      StrategyDecision d = make(ActionKind::kActOnFill, OrderLeg::kExit, believed);
      d.own_shares_after = 0.0;
      d.console.push_back("🔁 FILL FOUND AFTER RECONNECTING: " + e_.position_key + " stop-loss " + id +
                          " is not in the broker's lists; " + moved + ", its fill alone - taken as filled");
      d.order_log.push_back("Stop-loss " + id + " not at IB; the stock shows its fill - taken as filled");
      return d;
    }
    // The stock cannot tell (a figure is missing, or it moved by something else).
    return hold(leg, believed, std::string(leg_text(leg)) + " " + id + " is not at IB and the stock does not tell what " +
                                   "became of it: " + fills_text() + ", " + stock_evidence() +
                                   (change ? ", " + shares_text(*change) + " of them unexplained" : std::string()) +
                                   " - check the account, then Resume");
  }

  // Whether the broker had reported the strategy's order as working before this connection:
  // then it reached IB, and the lists that no longer show it say that IB dropped it (a restart
  // of the platform or a new trading day), not that it was never sent.
  bool acknowledged(OrderLeg leg) const {
    return leg == OrderLeg::kEntry ? e_.entry_order_working : e_.exit_order_working;
  }
  std::string lost_order_line(const char* what, OrderLeg leg, OrderId id) const {
    const std::string head = std::string("⛔ ") + what + " order " + std::to_string(id) + " for " + e_.symbol;
    if (acknowledged(leg))
      return head + " NO LONGER AT IB: IB had reported it working, but its lists after reconnecting no longer show "
                    "it (dropped by IB, as at a restart of the platform or a new trading day)";
    return head + " NOT SENT: IB never received it (the connection closed as it went out)";
  }
  std::string lost_order_log_line(OrderLeg leg, OrderId id) const {
    if (acknowledged(leg))
      return "Order " + std::to_string(id) + " is no longer at IB - placing it again with a new order id";
    return "Order " + std::to_string(id) + " never reached IB - placing it again with a new order id";
  }

  std::string stock_evidence() const {
    if (!e_.account_shares) return "the account's " + e_.symbol + " position is not known";
    std::string s = "the account holds " + shares_text(*e_.account_shares) + " " + e_.symbol + " shares";
    const std::string others = e_.other_strategies_fills ? shares_text(*e_.other_strategies_fills) +
                                                               " of other strategies' fills"
                                                         : "other strategies' fills not known";
    if (!e_.account_own_shares)
      s += " (its own shares are not recorded, " + others + ")";
    else if (std::fabs(*e_.account_own_shares) > 0.5 || !e_.other_strategies_fills ||
             std::fabs(*e_.other_strategies_fills) > 0.5)
      s += " (" + shares_text(*e_.account_own_shares) + " its own, " + others + ")";
    return s;
  }

  // The shares a click over a hold takes as the strategy's: the account's in the hedge's
  // direction beside the other strategies' fills and its own shares, up to the size.
  long long shares_a_click_takes() const {
    const double beside = direction() * (e_.account_shares.value_or(0.0) - e_.other_strategies_fills.value_or(0.0) -
                                         e_.account_own_shares.value_or(0.0));
    return static_cast<long long>(std::llround(std::min(std::max(beside, 0.0), static_cast<double>(e_.size_shares))));
  }

  // What that click does, for a hold's line: the user is told which shares become the strategy's.
  std::string what_a_click_takes() const {
    const long long shares = shares_a_click_takes();
    const std::string fewer =
        e_.other_strategies_fills ? "" : " (fewer where another strategy on the stock takes them first)";
    if (shares <= 0) return "it places a new entry";
    return "it takes " + std::to_string(shares) + " of them as the strategy's" + fewer +
           " and places their stop-loss, no new entry";
  }

  // Held for the user: nothing is placed.
  StrategyDecision hold(OrderLeg leg, std::optional<OrderId> believed, const std::string& why,
                        bool lists_incomplete = false) const {
    StrategyDecision d = make(ActionKind::kHold, leg, believed);
    if (lists_incomplete && believed) {
      d.console.push_back("✋ STRATEGY HELD: " + e_.position_key + " - " + leg_text(leg) + " order " +
                          std::to_string(*believed) +
                          " is not open and the broker's lists are incomplete: its fate is unknown - use Resume");
      d.order_log.push_back("Order " + std::to_string(*believed) +
                            " is not open at IB and its fate is unknown - use Resume to place it again");
    } else if (lists_incomplete) {
      d.console.push_back("✋ STRATEGY HELD: " + e_.position_key +
                          " - its saved orders are not open and the broker's lists are incomplete: their fate is "
                          "unknown - use Resume");
      d.order_log.push_back("Saved orders not open at IB and their fate is unknown - use Resume to restart");
    } else {
      d.console.push_back("✋ STRATEGY HELD: " + e_.position_key + " - " + why);
      d.order_log.push_back("Held: " + why);
    }
    return d;
  }

  // ---------------------------------------------------------------- Resume and Start

  StrategyDecision on_click() const {
    const bool resume = e_.moment == DecisionMoment::kResume;
    // An earlier order still works: nothing placed beside it.
    for (const auto& [working, id, leg] :
         {std::tuple{e_.entry_order_working, e_.entry_order_id, OrderLeg::kEntry},
          std::tuple{e_.exit_order_working, e_.exit_order_id, OrderLeg::kExit}}) {
      if (!working) continue;
      // A cancellation that did not go out on this connection is sent again.
      const bool again = resume && !cancel_sent(id);
      StrategyDecision d = make(again ? ActionKind::kCancelAgain : ActionKind::kWait, leg, id);
      d.console.push_back(std::string(resume ? "⏳ RESUME WAITS: " : "⏳ START WAITS: ") + e_.position_key + " " +
                          leg_text(leg) + " order " + id_text(id) + " still works at IB - nothing placed" +
                          (again ? "; its cancellation is sent again" : ""));
      d.order_log.push_back("Order " + id_text(id) + " still works at IB - nothing placed" +
                            std::string(again ? "; cancelling it again, Resume once it is cancelled"
                                              : resume ? "; Resume once its cancellation is confirmed" : "; pause first"));
      return d;
    }
    // Shares the strategy holds are protected before any entry.
    std::optional<double> held;
    // The strategy's own fills say what it holds, in its hedge's direction (a put's are short).
    const std::optional<double> own = this->own();
    const bool from_fills = own && (e_.entry_fill_handled || *own > 0.5);
    if (from_fills) held = own;
    else if (e_.entry_fill_handled) held = static_cast<double>(e_.held_shares_known.value_or(e_.size_shares));
    else if (own) {
      // Flat by its fills: the stock agrees, or cannot tell them from the account's own.
      const auto change = stock_unexplained();
      const double beside = direction() * (e_.account_shares.value_or(0.0) - e_.other_strategies_fills.value_or(0.0) -
                                           e_.account_own_shares.value_or(0.0));
      if ((change && std::fabs(*change) < 0.5) || (!change && e_.account_shares && beside < 0.5)) held = 0.0;
    } else held = strategy_shares_held(e_);
    if (!held && !e_.held_for_user)
      return hold(OrderLeg::kEntry, std::nullopt,
                  stock_evidence() + ", which may be the strategy's - nothing placed; check the account, then " +
                      (resume ? "Resume" : "Start") + " again: " + what_a_click_takes());
    if (!held) {
      // The user's click over a hold (or a Start): the shares in the hedge's direction, up to
      // the size, are taken as the strategy's and protected, never an entry beside them.
      const long long shares = shares_a_click_takes();
      if (shares <= 0) return make(ActionKind::kPlaceEntry, OrderLeg::kEntry);
      StrategyDecision d = make(ActionKind::kProtectShares, OrderLeg::kExit);
      d.shares = shares;
      d.fill_price = e_.entry_price;
      d.own_shares_after = direction() * static_cast<double>(shares);
      d.console.push_back("🛡️ SHARES TAKEN AS THE STRATEGY'S: " + e_.position_key + " - " + stock_evidence() +
                          "; placing a stop-loss for " + std::to_string(shares) + " of them, no new entry");
      d.order_log.push_back(std::to_string(shares) + " " + e_.symbol +
                            " shares taken as the strategy's - placing their stop-loss before any entry");
      return d;
    }
    if (*held > 0.5) {
      StrategyDecision d = make(ActionKind::kProtectShares, OrderLeg::kExit);
      // The strategy's fills are its shares whatever its size (an entry enlarged in TWS); a
      // figure from the stock is held to the size.
      d.shares = static_cast<long long>(
          std::llround(from_fills ? *held : std::min(*held, static_cast<double>(e_.size_shares))));
      d.fill_price = e_.entry_price;
      d.own_shares_after = own_shares_ ? *own_shares_ : direction() * static_cast<double>(d.shares);
      if (!e_.entry_fill_handled) {
        d.console.push_back("🛡️ SHARES HELD: " + e_.position_key + " - " + stock_evidence() +
                            "; the strategy holds " + std::to_string(d.shares) + " - placing its stop-loss, no new entry");
        d.order_log.push_back("The strategy's " + std::to_string(d.shares) + " " + e_.symbol +
                              " shares are held - placing their stop-loss before any entry");
      }
      return d;
    }
    return make(ActionKind::kPlaceEntry, OrderLeg::kEntry);
  }
};

}  // namespace

const char* action_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::kNothing: return "nothing";
    case ActionKind::kLink: return "link";
    case ActionKind::kActOnFill: return "act on fill";
    case ActionKind::kActOnCancel: return "act on cancellation";
    case ActionKind::kProtectShares: return "protect shares";
    case ActionKind::kPlaceAgain: return "place again";
    case ActionKind::kPlaceOwed: return "place owed";
    case ActionKind::kPlaceEntry: return "place entry";
    case ActionKind::kCancelAgain: return "cancel again";
    case ActionKind::kWait: return "wait";
    case ActionKind::kHold: return "hold";
  }
  return "?";
}

std::optional<double> strategy_shares_held(const StrategyEvidence& e) {
  const double direction = e.entry_action == "SELL" ? -1.0 : 1.0;
  if (e.own_shares) return std::max(0.0, direction * *e.own_shares);
  if (!e.account_shares) return std::nullopt;
  const double beside = direction * (*e.account_shares - e.other_strategies_fills.value_or(0.0));
  // Without the other strategies' fills, theirs may hide the strategy's or pass for them.
  if (!e.other_strategies_fills) return std::nullopt;
  if (!e.account_own_shares) {
    // Without the account's own shares, shares held may be the account's own.
    if (beside > 0.5) return std::nullopt;
    return 0.0;
  }
  const double held = beside - direction * *e.account_own_shares;
  return held > 0 ? held : 0.0;
}

bool listed_order_fits(const StrategyEvidence& e, const ListedOrder& o) {
  if (o.matched_by != MatchedBy::kReference) return true;
  if (!o.symbol.empty() && o.symbol != e.symbol) return false;
  if (!o.action.empty() && !e.entry_action.empty()) {
    const std::string expected = o.leg == OrderLeg::kEntry ? e.entry_action : exit_action(e.entry_action);
    if (o.action != expected) return false;
  }
  if (o.ref_order_id && o.order_id && *o.ref_order_id != *o.order_id) return false;
  return true;
}

StrategyDecision decide_strategy(const StrategyEvidence& evidence) { return Decider(evidence).decide(); }

const char* fill_action_name(FillAction action) {
  switch (action) {
    case FillAction::kNone: return "nothing";
    case FillAction::kRecordPaused: return "record while paused";
    case FillAction::kRelease: return "release";
    case FillAction::kRepeated: return "repeated";
    case FillAction::kPlaceStopLoss: return "place stop-loss";
    case FillAction::kPlaceEntry: return "place entry";
    case FillAction::kProtectRest: return "protect the rest";
    case FillAction::kHoldBeyond: return "hold: sold beyond its shares";
    case FillAction::kHoldForSettings: return "hold for settings";
    case FillAction::kUnplaceable: return "unplaceable";
  }
  return "?";
}

OrderEndDecision decide_order_end(const OrderEndEvidence& e) {
  OrderEndDecision d;
  if (e.cause == OrderEndCause::kCancelled) {
    // Its cancellation ends the leg; a stop-loss the user cancelled leaves the strategy's
    // shares bare: held, naming them. With nothing left working, Resume is offered.
    d.ends_leg = e.leg.has_value();
    d.holds = e.leg == OrderLeg::kExit && !e.paused && e.own_shares > 0;
    d.offers_resume = !e.paused && !e.other_order_working;
    d.cancelled_in_tws = !e.by_us;
    if (d.holds) d.bare_shares = e.own_shares;
    return d;
  }
  if (!e.leg) return d;  // not its current order: the strategy does not wait for it
  d.ends_leg = true;
  switch (e.cause) {
    case OrderEndCause::kCancelled:
      break;
    case OrderEndCause::kEndedByBroker:
      // The broker's word ends it; nothing is retried on its own.
      d.holds = true;
      d.offers_resume = true;
      break;
    case OrderEndCause::kGone:
      d.offers_resume = true;
      break;
  }
  if (d.holds) d.bare_shares = e.own_shares;
  return d;
}

FillDecision decide_fill(const FillEvidence& e) {
  FillDecision d;
  if (!e.current) return d;
  if (e.paused) {
    d.action = FillAction::kRecordPaused;
  } else if (!e.listed) {
    d.action = FillAction::kRelease;
  } else if (e.entry && e.stop_loss_held) {
    d.action = FillAction::kRepeated;
  } else if (!e.entry && e.shares_beyond > 0) {
    // Shares not the strategy's were sold: nothing placed on its own that could add to that.
    d.action = FillAction::kHoldBeyond;
  } else if (!e.entry && e.shares_left > 0) {
    // Never an entry beside shares still held: the handling places their stop-loss.
    d.action = FillAction::kProtectRest;
  } else if (!e.entry && e.settings_problem) {
    d.action = FillAction::kHoldForSettings;
  } else if (e.order_problem) {
    d.action = FillAction::kUnplaceable;
  } else {
    d.action = e.entry ? FillAction::kPlaceStopLoss : FillAction::kPlaceEntry;
    d.sends = e.entry ? OrderLeg::kExit : OrderLeg::kEntry;
    d.action_mismatch = e.entry && !e.entry_action_fits;
    if (e.entry) d.shares = e.shares_filled;
  }
  return d;
}

}  // namespace tarnwick::engine
