// The strategy decision as a table: each row is the evidence of one case of a strategy's life
// after a connection, or at a Resume or Start click, and the action it must lead to.
#include "engine/strategy_decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;

// Checks four pure decisions of the engine: what to do with a strategy after a connection, Resume
// or Start, how many shares are its own, what a fill leads to, and what an order ending without a
// fill leads to. The tables name each case, hand its evidence to the decision function and compare
// the answer with the row's expected columns. Strategy rows begin from a flat baseline and change
// only the fields their case is about, so what a row leaves out is baseline. Evidence is built
// anew for each row, so rows can be added or reordered freely. The later tests check figures and
// full message texts that the table compares only in part.
constexpr OrderId kEntry = 502;
// Both ids turn up again further down as literals: expected console and log texts spell out 502,
// and rows that need a foreign or later order use 504, 600 and 601. Changing either constant means
// checking those texts and keeping these numbers distinct.
constexpr OrderId kExit = 503;

// A CALL hedge of 2 contracts (200 shares) on AAPL; the account holds 100 AAPL of its own.
StrategyEvidence base() {
  // The baseline is a call strategy that is flat: the account's 100 shares less the 100 of its own
  // leave 0 for the strategy. It names no entry or stop-loss order and lists none, so a row must
  // add the ids and orders it needs. Fields not set here keep the defaults of StrategyEvidence.
  StrategyEvidence e;
  e.position_key = "AAPL_C_150.00_20250117";
  e.symbol = "AAPL";
  e.entry_action = "BUY";
  e.size_shares = 200;
  // Rows move this figure to say what the stock shows. With 100 of the account's own, 300 means
  // the whole entry of 200 is held, 200 means half of it, and 500 means 400 beyond the account's
  // own, which is more than the strategy's size. Resetting it makes the position unknown.
  e.account_shares = 100;
  e.account_own_shares = 100;
  return e;
}

// Builds an order as the broker's lists would show it, agreeing with the baseline in every field,
// so that a row can spoil one field and test just that. A fate of nullopt stands for an order that
// is neither open nor completed and is known from executions alone. The reference, symbol and
// action are those of the call baseline, so a put row that lists orders has to change the action
// itself.
ListedOrder listed(OrderLeg leg, OrderId id, std::optional<OrderFate> fate, double filled = 0) {
  ListedOrder o;
  o.leg = leg;
  o.order_id = id;
  // Derived from the order id, so each listed order gets its own permanent id, 9502 for the entry
  // and 9503 for the stop-loss. One row replaces it with 7777 to show that a matching reference is
  // enough to act on a fill.
  o.perm_id = 9000 + id;
  o.matched_by = MatchedBy::kReference;
  // The id carried in the reference equals the order's own id here. The adoption row that sets 601
  // on order 600 breaks this equality and expects the order to be left alone.
  o.ref_order_id = id;
  o.order_ref = "tarnwick:AAPL_C_150.00_20250117:" + std::string(leg_name(leg)) + ":" + std::to_string(id);
  o.symbol = "AAPL";
  // These are a call hedge's sides: it buys to enter and sells to stop out. A working SELL under
  // an entry reference therefore contradicts the strategy, which one adoption row relies on.
  o.action = leg == OrderLeg::kEntry ? "BUY" : "SELL";
  o.fate = fate;
  o.filled_shares = filled;
  // Matches the size in base(), so 200 filled is a complete fill and 100 is a part. Rows about
  // orders known only from executions set this to 0 afterwards, because executions do not give the
  // order's size and the decision must then go by the strategy's size.
  o.total_shares = 200;
  // A price exists only where something was filled. An order listed as kFilled with the default of
  // 0 filled shares therefore has no price, which is how the last test gets its message about a
  // fill price not reported.
  if (filled > 0) o.avg_fill_price = 150.37;
  // Marks the order as one the strategy had saved. Adoption rows set this to false, leaving the
  // reference, symbol, side and id as the grounds for taking the order as the strategy's.
  o.saved = true;
  return o;
}

// One row of the strategy table: a title for failure messages, a function that edits the baseline
// evidence, and the expected answer. The trailing members have defaults so that a row can stop
// after the kind, but the defaults are treated differently: the leg is still compared for most
// kinds, while a zero share count and an empty console text switch their comparison off.
struct Case {
  const char* name;
  std::function<void(StrategyEvidence&)> evidence;
  ActionKind kind;
  OrderLeg leg = OrderLeg::kEntry;
  // Zero means that no figure is expected. The loop compares d.shares only when this is nonzero,
  // so a 0 written out in a row, mostly to reach the console column after it, is not compared
  // either.
  long long shares = 0;
  const char* console = "";  // a part of the first console line
};

// The engine's state of a strategy that placed its entry before the connection dropped.
void entry_pending(StrategyEvidence& e) { e.entry_order_id = kEntry; }
// ... and whose entry filled and whose stop-loss was placed.
void hedged(StrategyEvidence& e) {
  // The account ends at 300, which is 100 of its own plus the 200 bought by the entry, so the
  // stock agrees with a full hedge until a row changes it. Setting entry_fill_handled also matters
  // to the loop at the end of the table: for such rows it does not demand console and log lines
  // beyond the text the row names.
  e.entry_order_id = kEntry;
  e.exit_order_id = kExit;
  e.entry_fill_handled = true;
  e.entry_price = 150.2;
  e.account_shares = 300;
}

TEST(StrategyDecisionTest, EachCaseOfEvidenceLeadsToItsAction) {
  // Neighbouring rows often differ in one field, and that field is what decides. With the entry
  // unlisted and the stock flat, the order is placed again. Setting lists_complete to false turns
  // that into a hold, because an order missing from an incomplete list may still exist. Raising
  // the account to 300 turns it into a stop-loss for 200, since a second entry would double the
  // hedge.
  const Case cases[] = {
      // ---- after a reconnection, the entry was working
      {"entry still works: linked", [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kWorking)}; },
       ActionKind::kLink},
      {"entry filled while away", [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kFilled, 200)}; },
       ActionKind::kActOnFill, OrderLeg::kEntry, 0, "FILL FOUND AFTER RECONNECTING"},
      {"entry cancelled in the platform", [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kCancelled)}; },
       ActionKind::kActOnCancel, OrderLeg::kEntry, 0, "ORDER CANCELLED AT IB WHILE AWAY"},
      {"entry part filled, rest cancelled: stop-loss for the filled shares",
       [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kCancelled, 100)}; e.account_shares = 200; },
       ActionKind::kProtectShares, OrderLeg::kEntry, 100, "PART FILLED, REST CANCELLED"},
      {"entry never reached the broker, stock flat: placed again", [](auto& e) { entry_pending(e); },
       ActionKind::kPlaceAgain, OrderLeg::kEntry, 0, "ORDER NOT AT IB AFTER RECONNECTING"},
      {"day forgotten, the stock shows the entry filled: its stop-loss, no second entry",
       [](auto& e) { entry_pending(e); e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200, "SHARES HELD, ORDER NOT AT IB"},
      {"day forgotten, 100 of 200 shares held beside the account's own: stop-loss for 100",
       [](auto& e) { entry_pending(e); e.account_shares = 200; },
       ActionKind::kProtectShares, OrderLeg::kExit, 100, "SHARES HELD"},
      // The stock is a figure for the whole account: what it shows beyond the strategy's size
      // is never sold by the strategy's stop-loss.
      {"day forgotten, the stock shows 400 beyond the account's own: stop-loss for the strategy's 200 only",
       [](auto& e) { entry_pending(e); e.account_shares = 500; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200, "SHARES HELD, ORDER NOT AT IB"},
      {"stop-loss lost, the stock shows 400 beyond the account's own: placed again for 200 only",
       [](auto& e) { hedged(e); e.account_shares = 500; },
       ActionKind::kPlaceAgain, OrderLeg::kExit, 200, "ORDER NOT AT IB AFTER RECONNECTING"},
      {"lists incomplete, stock flat: held, nothing on a guess", [](auto& e) { entry_pending(e); e.lists_complete = false; },
       ActionKind::kHold, OrderLeg::kEntry, 0, "✋ STRATEGY HELD: AAPL_C_150.00_20250117 - entry order 502 is not open"},
      {"lists incomplete, the stock shows the shares: protected",
       [](auto& e) { entry_pending(e); e.lists_complete = false; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200},
      {"shares before the entry not recorded and some held: held for the user",
       [](auto& e) { entry_pending(e); e.account_own_shares.reset(); },
       ActionKind::kHold, OrderLeg::kEntry, 0, "STRATEGY HELD"},
      {"the account's position not known: held", [](auto& e) { entry_pending(e); e.account_shares.reset(); },
       ActionKind::kHold},
      {"order sent on this connection: its reports are to come",
       [](auto& e) { entry_pending(e); e.believed_sent_on_connection = true; }, ActionKind::kNothing},
      // Neither open nor completed, only the day's executions tell of it (its size unknown there).
      {"entry only the executions tell, its whole size: taken as filled",
       [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, std::nullopt, 200)}; e.orders[0].total_shares = 0; },
       ActionKind::kActOnFill, OrderLeg::kEntry, 0, "FILL FOUND AFTER RECONNECTING"},
      {"entry only the executions tell, part of its size: over, a stop-loss for its fills",
       [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, std::nullopt, 100)}; e.orders[0].total_shares = 0; e.account_shares = 200; },
       ActionKind::kProtectShares, OrderLeg::kEntry, 100, "PART FILLED, REST CANCELLED"},
      {"entry only the executions tell, lists incomplete: not taken as over",
       [](auto& e) { entry_pending(e); e.orders = {listed(OrderLeg::kEntry, kEntry, std::nullopt, 100)}; e.orders[0].total_shares = 0; e.account_shares = 200; e.lists_complete = false; },
       ActionKind::kProtectShares, OrderLeg::kExit, 100, "SHARES HELD, ORDER NOT AT IB"},
      // ---- after a reconnection, the stop-loss was working
      {"stop-loss filled while away", [](auto& e) { hedged(e); e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kFilled, 200)}; },
       ActionKind::kActOnFill, OrderLeg::kExit},
      {"stop-loss lost, shares held: placed again for the strategy's 200", [](auto& e) { hedged(e); },
       ActionKind::kPlaceAgain, OrderLeg::kExit, 200, "ORDER NOT AT IB AFTER RECONNECTING"},
      {"stop-loss lost, shares gone: held, never a sell of shares not held",
       [](auto& e) { hedged(e); e.account_shares = 100; }, ActionKind::kHold, OrderLeg::kExit, 0, "STRATEGY HELD"},
      {"stop-loss part filled then cancelled: stop-loss for the rest",
       [](auto& e) { hedged(e); e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 50)}; },
       ActionKind::kProtectShares, OrderLeg::kExit, 150},
      {"stop-loss only the executions tell: taken as filled",
       [](auto& e) { hedged(e); e.orders = {listed(OrderLeg::kExit, kExit, std::nullopt, 200)}; e.orders[0].total_shares = 0; },
       ActionKind::kActOnFill, OrderLeg::kExit},
      {"stop-loss cancelled in the platform: shares stay held for Resume",
       [](auto& e) { hedged(e); e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled)}; },
       ActionKind::kActOnCancel, OrderLeg::kExit, 200},
      // Its status says Cancelled, its fills say it sold all 200: no shares said held, none to protect.
      {"stop-loss reported cancelled after all 200 filled, own fills known: nothing held",
       [](auto& e) { hedged(e); e.own_shares = 200; e.account_shares = 100;
                     // The ledger's 200 less the 200 the cancelled order had sold leaves 0, and
                     // the account's 100 are its own alone, so fills and stock agree. The row
                     // after this one reaches the same answer with own_shares not set.
                     e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 200)}; },
       ActionKind::kActOnCancel, OrderLeg::kExit, 0},
      {"stop-loss reported cancelled after all 200 filled, a file without the figures: nothing held",
       [](auto& e) { hedged(e); e.account_shares = 100; e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 200)}; },
       ActionKind::kActOnCancel, OrderLeg::kExit, 0},
      {"stop-loss could not be sent: placed now",
       [](auto& e) { e.entry_order_id = kEntry; e.entry_fill_handled = true; e.owed = OrderLeg::kExit; },
       ActionKind::kPlaceOwed, OrderLeg::kExit},
      // ---- the strategy's own fills known: the stock is only the cross-check
      {"own fills 200, stop-loss lost, the stock agrees: placed again for them",
       [](auto& e) { hedged(e); e.own_shares = 200; }, ActionKind::kPlaceAgain, OrderLeg::kExit, 200,
       "ORDER NOT AT IB AFTER RECONNECTING"},
      {"own fills 200, stop-loss lost, the stock down by its fill alone: taken as filled",
       [](auto& e) { hedged(e); e.own_shares = 200; e.account_shares = 100; }, ActionKind::kActOnFill, OrderLeg::kExit, 0,
       "FILL FOUND AFTER RECONNECTING"},
      {"flat by its fills, entry lost, the stock up by its fill alone: its stop-loss, no second entry",
       [](auto& e) { entry_pending(e); e.own_shares = 0; e.account_shares = 300; }, ActionKind::kProtectShares,
       OrderLeg::kExit, 200, "SHARES HELD, ORDER NOT AT IB"},
      {"another strategy's untold stop-loss explains the move as well: held",
       [](auto& e) { hedged(e); e.own_shares = 200; e.other_strategies_fills = 200; e.other_untold_moves = {-200}; },
       ActionKind::kHold, OrderLeg::kExit, 0, "STRATEGY HELD"},
      {"another call's untold entry cannot undo a fill of this one's: placed again",
       [](auto& e) { entry_pending(e); e.own_shares = 0; e.other_untold_moves = {200}; },
       ActionKind::kPlaceAgain, OrderLeg::kEntry, 0, "ORDER NOT AT IB AFTER RECONNECTING"},
      {"the stock moved by what no order explains: held, the figures named",
       [](auto& e) { hedged(e); e.own_shares = 200; e.account_shares = 250; }, ActionKind::kHold, OrderLeg::kExit, 0,
       "its own fills say 200.0 shares, the account holds 250.0 AAPL shares (100.0 its own"},
      {"the other strategies' fills not known: the stock cannot tell, held",
       [](auto& e) { hedged(e); e.own_shares = 200; e.other_strategies_fills.reset(); }, ActionKind::kHold, OrderLeg::kExit},
      {"a put short 200 by its fills, its stop-loss lost, the stock agrees: placed again for 200",
       [](auto& e) { hedged(e); e.entry_action = "SELL"; e.own_shares = -200; e.account_shares = -100; },
       ActionKind::kPlaceAgain, OrderLeg::kExit, 200},
      {"restored with 100 of its own, its stop-loss sold 50 then was cancelled: a stop-loss for 50",
       [](auto& e) { e.fresh = true; e.own_shares = 100; e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 50)}; },
       ActionKind::kProtectShares, OrderLeg::kExit, 50, "PART FILLED, REST CANCELLED"},
      {"the same without its own shares saved: the entry's listed fills tell them",
       [](auto& e) {
         // The share count comes from the listed orders: the entry bought 100 and the stop-loss
         // sold 50, which leaves 50 to protect. The account still stands at 100, all of it its
         // own, so the stock alone would say that nothing is held. The listed fills win over it.
         e.fresh = true;
         e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kCancelled, 100), listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 50)};
       },
       ActionKind::kProtectShares, OrderLeg::kExit, 50},
      // ---- paused strategies
      {"paused, its entry still works: cancelled again",
       [](auto& e) { entry_pending(e); e.paused = true; e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kWorking)}; },
       ActionKind::kCancelAgain, OrderLeg::kEntry, 0, "PAUSED STRATEGY'S ORDER STILL WORKS"},
      {"paused, its cancellation went out on this connection: linked only",
       [](auto& e) {
         // Same evidence as the row above except for cancels_sent_on_connection. With the
         // cancellation already sent on this connection, its answer is still to come, so the
         // working entry is only linked and no second cancellation goes out.
         entry_pending(e);
         e.paused = true;
         e.cancels_sent_on_connection = {kEntry};
         e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kWorking)};
       },
       ActionKind::kLink},
      // ---- adoption by reference
      {"a working order of another stock under this strategy's reference is not adopted",
       [](auto& e) { entry_pending(e); auto o = listed(OrderLeg::kEntry, 600, OrderFate::kWorking); o.symbol = "MSFT"; o.saved = false; e.orders = {o}; },
       ActionKind::kPlaceAgain},
      {"a working SELL under an entry reference is not adopted",
       [](auto& e) { entry_pending(e); auto o = listed(OrderLeg::kEntry, 600, OrderFate::kWorking); o.action = "SELL"; o.saved = false; e.orders = {o}; },
       ActionKind::kPlaceAgain},
      {"a reference whose order id is not the order's is not adopted",
       [](auto& e) { entry_pending(e); auto o = listed(OrderLeg::kEntry, 600, OrderFate::kWorking); o.ref_order_id = 601; o.saved = false; e.orders = {o}; },
       ActionKind::kPlaceAgain},
      {"an order of this strategy by its reference, never saved: adopted",
       [](auto& e) { entry_pending(e); auto o = listed(OrderLeg::kEntry, 600, OrderFate::kWorking); o.saved = false; e.orders = {o}; },
       ActionKind::kLink, OrderLeg::kEntry, 0, "ADOPTED"},
      {"a filled order by its reference, another permanent id than the saved one: acted on",
       [](auto& e) { entry_pending(e); auto o = listed(OrderLeg::kEntry, kEntry, OrderFate::kFilled, 200); o.perm_id = 7777; o.saved = false; e.orders = {o}; },
       ActionKind::kActOnFill},
      {"an earlier cycle's filled entry is not this cycle's",
       [](auto& e) { e.entry_order_id = 504; e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kFilled, 200)}; },
       ActionKind::kPlaceAgain},
      // ---- restored at start-up
      {"restored, the stop-loss filled while not running: next cycle",
       [](auto& e) { e.fresh = true; e.orders = {listed(OrderLeg::kEntry, kEntry, OrderFate::kFilled, 200), listed(OrderLeg::kExit, kExit, OrderFate::kFilled, 200)}; },
       ActionKind::kActOnFill, OrderLeg::kExit},
      {"restored, nothing listed, the stock shows the entry filled: stop-loss",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kEntry; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200},
      {"restored, nothing listed, the stop-loss was last and the shares are held: stop-loss",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kExit; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200},
      // The broker forgot the day: no strategy vanishes.
      {"restored, nothing listed, the entry was last and the stock flat: its entry placed again",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kEntry; },
       ActionKind::kPlaceAgain, OrderLeg::kEntry, 0, "🔁 ENTRY NOT AT IB AFTER RESTART: AAPL_C_150.00_20250117"},
      {"restored put, nothing listed, the stock flat: its entry placed again",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kEntry; e.entry_action = "SELL"; },
       ActionKind::kPlaceAgain, OrderLeg::kEntry, 0, "ENTRY NOT AT IB AFTER RESTART"},
      {"restored, its own fills say 200 held but the stock shows none: held, nothing placed",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kEntry; e.own_shares = 200; },
       ActionKind::kHold, OrderLeg::kEntry, 0, "its own fills say 200.0 shares"},
      {"restored, the stop-loss was last and the stock flat: held, its fate not told",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kExit; },
       ActionKind::kHold, OrderLeg::kExit, 0, "✋ STRATEGY HELD: AAPL_C_150.00_20250117 - stop-loss"},
      {"reconnected, the entry forgotten, its own fills flat: placed again under a new id",
       [](auto& e) { entry_pending(e); e.own_shares = 0; },
       ActionKind::kPlaceAgain, OrderLeg::kEntry, 0, "ORDER NOT AT IB AFTER RECONNECTING"},
      {"restored, lists incomplete, stock flat: held",
       [](auto& e) { e.fresh = true; e.saved_last_leg = OrderLeg::kEntry; e.lists_complete = false; },
       ActionKind::kHold, OrderLeg::kEntry, 0, "✋ STRATEGY HELD: AAPL_C_150.00_20250117 - its saved orders are not open"},
      // ---- Resume and Start
      {"Resume with the shares held: their stop-loss first",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.paused = true; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200, "SHARES HELD"},
      {"Resume after a part fill: stop-loss for the part",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.entry_fill_handled = true; e.held_shares_known = 100; },
       ActionKind::kProtectShares, OrderLeg::kExit, 100},
      {"Resume, nothing held: a new entry", [](auto& e) { e.moment = DecisionMoment::kResume; e.paused = true; },
       ActionKind::kPlaceEntry},
      // The strategy's own fills decide its shares; the stock's 300 would say 200.
      {"Resume after its stop-loss filled in part: a stop-loss for what its fills leave",
       [](auto& e) {
         // Three figures disagree on purpose: 100 by held_shares_known, 50 by the strategy's
         // fills, and 200 by the stock. The answer of 50 shows that the fills come first. In the
         // earlier part-fill row, which has no own_shares, the 100 of held_shares_known is used
         // although the stock is flat.
         e.moment = DecisionMoment::kResume;
         e.entry_fill_handled = true;
         e.held_shares_known = 100;
         e.own_shares = 50;
         e.account_shares = 300;
       },
       ActionKind::kProtectShares, OrderLeg::kExit, 50},
      // Its fills are its shares: a stop-loss held to its size would leave 100 of them bare.
      {"Resume with more own shares than its size (its entry enlarged in TWS): a stop-loss for all of them",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.entry_fill_handled = true; e.own_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 300},
      {"Resume with more shares in the stock than its size, its own not known: a stop-loss for its size, never more",
       [](auto& e) {
         // The stock shows 300 less 0, so 300 beyond the account's own, but the stop-loss is cut
         // to the strategy's size of 200. The row above gets 300 from the strategy's own fills and
         // is not cut. The limit applies to shares inferred from the account, which may belong to
         // something else.
         e.moment = DecisionMoment::kResume;
         e.account_own_shares = 0;
         e.account_shares = 300;
       },
       ActionKind::kProtectShares, OrderLeg::kExit, 200},
      {"Resume of a put hedge short 50 of its own: a stop-loss for 50",
       [](auto& e) {
         // Shares of a put hedge are negative, and here the two sources agree: the fills say -50,
         // and the account went from 100 to 50. The decision gives the count without its sign, so
         // the expected figure is 50.
         e.moment = DecisionMoment::kResume;
         e.entry_action = "SELL";
         e.entry_fill_handled = true;
         e.own_shares = -50;
         e.account_shares = 50;
       },
       ActionKind::kProtectShares, OrderLeg::kExit, 50},
      {"Resume of a put hedge whose own fills left it long: nothing is its to protect, a new entry",
       [](auto& e) {
         // The sign of own_shares is read against the hedge's direction. A put hedge is short when
         // it holds something, so +50 is not a position its stop-loss could close, and Resume goes
         // on to a new entry as if flat.
         e.moment = DecisionMoment::kResume;
         e.entry_action = "SELL";
         e.entry_fill_handled = true;
         e.own_shares = 50;
       },
       ActionKind::kPlaceEntry},
      {"Resume of a flat strategy whose own fills add up to nothing: the stock decides as before",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.own_shares = 0; e.account_own_shares.reset(); },
       ActionKind::kHold},
      {"Resume while the entry still works, its cancellation lost: cancelled again, nothing placed",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.paused = true; e.entry_order_id = kEntry; e.entry_order_working = true; },
       ActionKind::kCancelAgain, OrderLeg::kEntry, 0, "RESUME WAITS"},
      {"Resume while the cancellation is on its way: wait",
       [](auto& e) {
         // A new entry beside one that still works could fill twice, so Resume places nothing in
         // either of these two rows. What differs is the cancellation: the row above has none sent
         // on this connection and sends it again, while here it is already on its way and Resume
         // only waits.
         e.moment = DecisionMoment::kResume;
         e.entry_order_id = kEntry;
         e.entry_order_working = true;
         e.cancels_sent_on_connection = {kEntry};
       },
       ActionKind::kWait},
      {"Resume with shares that may be the account's own: held",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.account_own_shares.reset(); }, ActionKind::kHold},
      {"Resume over that hold: the shares in the hedge's direction, up to the size, protected",
       [](auto& e) { e.moment = DecisionMoment::kResume; e.account_own_shares.reset(); e.held_for_user = true; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200, "SHARES TAKEN AS THE STRATEGY'S"},
      {"Start over a strategy whose shares may be the account's: held, neither sold nor an entry beside them",
       [](auto& e) { e.moment = DecisionMoment::kStart; e.account_own_shares.reset(); },
       ActionKind::kHold, OrderLeg::kEntry, 0, "STRATEGY HELD"},
      {"Start over a strategy whose shares are held: their stop-loss",
       [](auto& e) { e.moment = DecisionMoment::kStart; e.account_shares = 300; },
       ActionKind::kProtectShares, OrderLeg::kExit, 200},
      {"Start All over a flat strategy: a new entry", [](auto& e) { e.moment = DecisionMoment::kStart; },
       ActionKind::kPlaceEntry},
  };
  // A fresh baseline is taken for each row before its function edits it, so nothing carries over
  // from the row before. The edited evidence is also read after the decision, to choose which of
  // the checks below apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyEvidence e = base();
    c.evidence(e);
    const StrategyDecision d = decide_strategy(e);
    // Comparing names instead of enum values makes a failure print readable words. The std::string
    // on one side makes it a comparison of text.
    EXPECT_EQ(action_name(d.kind), std::string(action_name(c.kind)));
    // For these three kinds the leg is not part of what the table promises. A row of any other
    // kind that leaves its leg out expects kEntry.
    if (c.kind != ActionKind::kNothing && c.kind != ActionKind::kPlaceEntry && c.kind != ActionKind::kLink) {
      EXPECT_EQ(d.leg, c.leg);
    }
    if (c.shares) {
      EXPECT_EQ(d.shares, c.shares);
    }
    if (*c.console) {
      // The check has to stop the test here, since front() on an empty container is undefined. A
      // failure at this point therefore also ends the loop, and the rows after it are not run.
      ASSERT_FALSE(d.console.empty());
      EXPECT_THAT(d.console.front(), HasSubstr(c.console));
    }
    // Every action the user must act on, and every order placed on the stock's word, says why.
    // (A stop-loss after a fill the engine handled itself is told by the placing's own lines.)
    if ((c.kind == ActionKind::kHold || c.kind == ActionKind::kProtectShares || c.kind == ActionKind::kPlaceAgain ||
         c.kind == ActionKind::kCancelAgain) &&
        !e.entry_fill_handled) {
      // Applies also to rows that name no console text, such as the one with incomplete lists and
      // the shares in the stock. There the wording is left open, but silence is a failure in both
      // the console and the order log.
      EXPECT_FALSE(d.console.empty());
      EXPECT_FALSE(d.order_log.empty());
    }
  }
}

TEST(StrategyDecisionTest, TheAccountsOwnSharesAreNeverCountedAsTheStrategys) {
  StrategyEvidence e = base();  // 100 of its own before the entry
  // The strategy's part is the account's figure less the 100 of its own: 300 gives 200 and 250
  // gives 150. An account at 0 gives -100, which is not in a call's direction and so counts as 0,
  // not as a short position. The first pair is spelled out so that the type of the whole list can
  // be deduced from it.
  for (const auto& [account, held] : {std::pair{100.0, 0.0}, {300.0, 200.0}, {250.0, 150.0}, {0.0, 0.0}}) {
    e.account_shares = account;
    EXPECT_EQ(strategy_shares_held(e), held) << account;
  }
  // Another strategy on the stock holds 200 of the account's 500.
  e.account_shares = 500;
  // Of the account's 500, 100 are its own and 200 belong to the other strategy, so 200 remain for
  // this one. Without this subtraction, two strategies on one stock would each claim the other's
  // shares.
  e.other_strategies_fills = 200;
  EXPECT_EQ(strategy_shares_held(e), 200.0);
  // A put hedge sells short: its shares are negative ones.
  StrategyEvidence put = base();
  put.entry_action = "SELL";
  // From 100 of its own down to -100 is a move of -200, all of it in the put hedge's direction.
  // The result is 200 because the function returns a count held, not a signed position.
  put.account_shares = -100;
  EXPECT_EQ(strategy_shares_held(put), 200.0);
  // Without what the account held before the entry, shares in the hedge's direction may be its own.
  put.account_own_shares.reset();
  EXPECT_EQ(strategy_shares_held(put), std::nullopt);
  put.account_shares = 50;  // long shares are not a put hedge's
  // Zero is a definite answer, unlike the nullopt before it, even though what the account held
  // before the entry is still unknown. Callers have to tell the two apart: not knowing leads to a
  // hold, while zero allows a new entry.
  EXPECT_EQ(strategy_shares_held(put), 0.0);
}

// What the lists show of its orders' fills, beyond what its ledger counts, becomes its shares;
// what the ledger counts already is not counted again.
TEST(StrategyDecisionTest, FillsTheListsShowAreCountedOnceIntoTheStrategysShares) {
  // The ledger holds 200 and the list shows a stop-loss that sold 200 not yet counted, so 200 less
  // 200 leaves 0. The account stays at 300 throughout, which shows that own_shares_after follows
  // the fills and not the stock.
  StrategyEvidence e = base();
  hedged(e);
  e.own_shares = 200;
  e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kFilled, 200)};
  EXPECT_EQ(decide_strategy(e).own_shares_after, 0.0);
  // A stop-loss that sold 50 as the ledger heard, 80 as the lists have it: 120 left.
  e.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kCancelled, 80)};
  // Only the difference is new to the ledger: 80 listed less 50 counted is 30, and 150 less 30 is
  // 120. Subtracting the full 80 would give 70 and leave 50 shares without a stop-loss.
  e.orders[0].counted_shares = 50;
  e.own_shares = 150;
  const StrategyDecision d = decide_strategy(e);
  EXPECT_EQ(d.shares, 120);
  EXPECT_EQ(d.own_shares_after, 120.0);
  // A working stop-loss linked for a ledger that knew no shares: it covers them.
  StrategyEvidence plain = base();
  // The stock is flat in this evidence, 100 less 100, so the 200 expected below is not read from
  // the account.
  plain.exit_order_id = kExit;
  plain.orders = {listed(OrderLeg::kExit, kExit, OrderFate::kWorking)};
  EXPECT_EQ(decide_strategy(plain).own_shares_after, 200.0);
}

TEST(StrategyDecisionTest, APartFilledEntryIsAnnouncedWithTheExecutionsAveragePrice) {
  StrategyEvidence e = base();
  entry_pending(e);
  auto o = listed(OrderLeg::kEntry, kEntry, OrderFate::kCancelled, 100);
  e.orders = {o};
  const StrategyDecision d = decide_strategy(e);
  // Stops the test on any other kind, because the lines after it read the front of the console and
  // of the order log, whose texts belong to this action.
  ASSERT_EQ(d.kind, ActionKind::kProtectShares);
  EXPECT_EQ(d.fill_price, 150.37);
  // The whole line is compared here, where the table looks only for a part of it, so this also
  // fixes the number formats: one decimal for filled shares, two for the price, none for the
  // stop-loss's count. The 100 held come from the listed fill, as the account in this evidence
  // still shows 100, all its own.
  EXPECT_EQ(d.console.front(), "🧩 PART FILLED, REST CANCELLED: AAPL_C_150.00_20250117 entry order 502 filled 100.0 of 200.0 "
                               "shares @ $150.37 - placing a stop-loss for the 100 shares held");
  EXPECT_EQ(d.order_log.front(), "Order 502 part filled (100.0 shares @ $150.37), rest cancelled - stop-loss for 100 shares");
  // A fill without an execution price is told as such, never given the limit's.
  o = listed(OrderLeg::kEntry, kEntry, OrderFate::kFilled);
  // With no filled figure given, listed() leaves the average price unset while the fate still says
  // filled. The decision has to report the fill and say that its price is missing.
  e.orders = {o};
  EXPECT_EQ(decide_strategy(e).console.front(),
            "🔁 FILL FOUND AFTER RECONNECTING: AAPL_C_150.00_20250117 entry order 502 filled (fill price not reported) "
            "while the program was away");
}

}  // namespace
}  // namespace tarnwick::engine

namespace tarnwick::engine {
namespace {

// Each row edits a default FillEvidence. The first row changes nothing and expects a stop-loss, so
// the defaults describe the plain case: the fill of a running strategy's current entry. Rows that
// set two conditions at once fix which one is answered first.
TEST(FillDecisionTest, EachFillMeetsOneAnswer) {
  struct Row {
    const char* name;
    std::function<void(FillEvidence&)> evidence;
    FillAction action;
    // The leg of the order this decision sends next, or nullopt when it sends none.
    std::optional<OrderLeg> sends;
  };
  // Two rows carry the order of precedence. A paused strategy whose position is no longer listed
  // is recorded as paused and not released. A stop-loss fill that leaves 100 shares protects them
  // even though the entry settings are missing, because those settings matter only for a new
  // entry.
  const Row rows[] = {
      {"entry fills: its stop-loss", [](auto&) {}, FillAction::kPlaceStopLoss, OrderLeg::kExit},
      {"stop-loss fills: the next entry", [](auto& e) { e.entry = false; }, FillAction::kPlaceEntry, OrderLeg::kEntry},
      {"not the current order", [](auto& e) { e.current = false; }, FillAction::kNone, std::nullopt},
      {"paused before all else", [](auto& e) { e.paused = true; e.listed = false; }, FillAction::kRecordPaused,
       std::nullopt},
      {"position gone", [](auto& e) { e.listed = false; }, FillAction::kRelease, std::nullopt},
      {"entry's fill again", [](auto& e) { e.stop_loss_held = true; }, FillAction::kRepeated, std::nullopt},
      {"no entry settings after the stop-loss", [](auto& e) { e.entry = false; e.settings_problem = "missing"; },
       FillAction::kHoldForSettings, std::nullopt},
      {"a stop-loss setting that does not convert", [](auto& e) { e.order_problem = "x"; }, FillAction::kUnplaceable,
       std::nullopt},
      {"stop-loss fills leaving shares: their stop-loss, never an entry",
       [](auto& e) { e.entry = false; e.shares_left = 100; e.settings_problem = "missing"; }, FillAction::kProtectRest,
       std::nullopt},
      {"an entry action of the other side: still its stop-loss", [](auto& e) { e.entry_action_fits = false; },
       FillAction::kPlaceStopLoss, OrderLeg::kExit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FillEvidence e;
    row.evidence(e);
    const FillDecision d = decide_fill(e);
    EXPECT_EQ(fill_action_name(d.action), std::string(fill_action_name(row.action)));
    // Compared in every row, nullopt included, so a decision that names a leg while holding or
    // releasing fails even when its action is right.
    EXPECT_EQ(d.sends, row.sends);
  }
}

}  // namespace
}  // namespace tarnwick::engine

namespace tarnwick::engine {
namespace {

// An order over without a fill, as the live reports (and the catch-up, through them) bring it.
TEST(OrderEndDecisionTest, EachEndMeetsOneAnswer) {
  using C = OrderEndCause;
  // The evidence is filled by position: the cause, the leg the order was current for (nullopt if
  // none), whether the strategy is paused, whether the program sent a cancellation itself, whether
  // its other order still works, and the shares held. The three flags in the middle share one
  // type, so reordering them in the struct would still compile and quietly change what the rows
  // mean.
  struct Row {
    const char* name;
    OrderEndEvidence e;
    bool ends_leg, holds;
    // Shares left without a stop-loss, which is not simply the share count of the evidence. Four
    // rows pass in 200, or more exactly all but the two that hold for a lost stop-loss, and still
    // expect 0 here.
    long long bare;
    bool offers_resume, cancelled_in_tws;
  };
  // The cause weighs more than the share count. With 200 held, a stop-loss cancelled in TWS or
  // ended by the broker leaves them bare and holds the strategy, while kGone or the strategy's own
  // pause does neither. Pausing does not soften an end by the broker, which holds all the same. A
  // cancellation counts as made in TWS only when the cause is kCancelled and the program sent none
  // itself.
  const Row rows[] = {
      {"entry cancelled in TWS: Resume offered, the log says the user cancelled it",
       {C::kCancelled, OrderLeg::kEntry, false, false, false, 0}, true, false, 0, true, true},
      {"stop-loss cancelled in TWS: its 200 shares bare, held naming them",
       {C::kCancelled, OrderLeg::kExit, false, false, false, 200}, true, true, 200, true, true},
      {"stop-loss cancelled in TWS while flat by its fills: nothing to name",
       {C::kCancelled, OrderLeg::kExit, false, false, false, 0}, true, false, 0, true, true},
      {"paused: its own cancellation, nothing held, the buttons as they are",
       {C::kCancelled, OrderLeg::kExit, true, true, false, 200}, true, false, 0, false, false},
      {"its other order still works: no Resume yet",
       {C::kCancelled, OrderLeg::kEntry, false, false, true, 0}, true, false, 0, false, true},
      {"a cancellation the program sent again: not the user's",
       {C::kCancelled, OrderLeg::kEntry, false, true, false, 0}, true, false, 0, true, false},
      {"an earlier order of the strategy cancelled: no leg ends, Resume offered with nothing working",
       {C::kCancelled, std::nullopt, false, false, false, 0}, false, false, 0, true, true},
      {"stop-loss refused or made inactive by the broker: held with its bare shares",
       {C::kEndedByBroker, OrderLeg::kExit, false, false, false, 200}, true, true, 200, true, false},
      {"entry ended by the broker while paused: held all the same, nothing retried",
       {C::kEndedByBroker, OrderLeg::kEntry, true, false, false, 0}, true, true, 0, true, false},
      {"an order ended by the broker that is not the strategy's current one: nothing",
       {C::kEndedByBroker, std::nullopt, false, false, false, 200}, false, false, 0, false, false},
      {"a cancellation answered 10147: the order is gone, Resume offered, nobody cancelled it in TWS",
       {C::kGone, OrderLeg::kExit, false, false, false, 200}, true, false, 0, true, false},
  };
  // All five answers are checked in each row, zeros and false included, so an unexpected hold or
  // Resume offer fails as surely as a missing one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OrderEndDecision d = decide_order_end(row.e);
    EXPECT_EQ(d.ends_leg, row.ends_leg);
    EXPECT_EQ(d.holds, row.holds);
    EXPECT_EQ(d.bare_shares, row.bare);
    EXPECT_EQ(d.offers_resume, row.offers_resume);
    EXPECT_EQ(d.cancelled_in_tws, row.cancelled_in_tws);
  }
}

}  // namespace
}  // namespace tarnwick::engine
