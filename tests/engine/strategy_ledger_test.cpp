// A strategy's ledger: its orders entered before they go out, its shares from its own fills
// counted once by execution id, its phase from its own orders and fills.
#include <gtest/gtest.h>

#include "engine/away_report.h"
#include "engine/strategy_ledger.h"

namespace tarnwick::engine::test {
namespace {

LedgerOrder sent(OrderId id, OrderLeg leg, const char* action, long long shares) {
  LedgerOrder order;
  order.id = id;
  order.leg = leg;
  order.action = action;
  order.shares = shares;
  return order;
}

TEST(StrategyLedger, SharesAreTheSumOfItsOwnFillsEachExecutionOnce) {
  struct Case {
    const char* name;
    const char* entry_action;  // the stop-loss goes the other way
    std::vector<std::tuple<const char*, OrderId, double>> fills;  // exec id, order, shares
    double shares;
    LedgerPhase phase;
  };
  const Case cases[] = {
      {"a call's entry filled in two parts", "BUY", {{"e1", 1, 120}, {"e2", 1, 80}}, 200, LedgerPhase::kHedged},
      {"the same execution reported twice", "BUY", {{"e1", 1, 200}, {"e1", 1, 200}}, 200, LedgerPhase::kHedged},
      {"a put's entry sells", "SELL", {{"e1", 1, 200}}, -200, LedgerPhase::kHedged},
      {"part of the stop-loss filled", "BUY", {{"e1", 1, 100}, {"x1", 2, 50}}, 50, LedgerPhase::kHedged},
      {"another's order is not counted", "BUY", {{"e1", 1, 200}, {"o1", 77, 200}}, 200, LedgerPhase::kHedged},
      {"the stop-loss filled whole", "BUY", {{"e1", 1, 200}, {"x1", 2, 200}}, 0, LedgerPhase::kHedged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyLedger ledger;
    const std::string entry = c.entry_action;
    ledger.order_sending(sent(1, OrderLeg::kEntry, c.entry_action, 200));
    EXPECT_EQ(ledger.phase(), LedgerPhase::kEntryWorking);
    ledger.order_sending(sent(2, OrderLeg::kExit, entry == "BUY" ? "SELL" : "BUY", 200));
    for (const auto& [exec, id, shares] : c.fills) ledger.fill(exec, id, shares, 150.0);
    EXPECT_DOUBLE_EQ(ledger.shares(), c.shares);
    EXPECT_EQ(ledger.phase(), c.phase);
  }
}

TEST(StrategyLedger, EachOrdersFilledSharesAreTheBrokersCumulativeFigureNeverAboveItsSize) {
  struct Fill {
    const char* exec_id;
    double shares;
    double cumulative;  // the execution's running total for the order, 0 when not given
  };
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    double status_filled;  // the order's status report's count, 0 when none came
    double filled;
  };
  const Case cases[] = {
      {"two parts", {{"0000e0d5.00000001.01.01", 100, 100}, {"0000e0d5.00000002.01.01", 100, 200}}, 0, 200},
      {"a repeated report", {{"0000e0d5.00000001.01.01", 200, 200}, {"0000e0d5.00000001.01.01", 200, 200}}, 0, 200},
      {"a correction replaces", {{"0000e0d5.00000001.01.01", 200, 200}, {"0000e0d5.00000001.01.02", 200, 200}}, 0, 200},
      {"a correction to fewer", {{"0000e0d5.00000001.01.01", 200, 0}, {"0000e0d5.00000001.01.02", 150, 0}}, 0, 150},
      {"a correction reported twice", {{"0000e0d5.00000001.01.01", 120, 0}, {"0000e0d5.00000001.01.02", 120, 0},
                                       {"0000e0d5.00000001.01.02", 120, 0}}, 0, 120},
      {"a running total beyond the executions", {{"0000e0d5.00000002.01.01", 50, 150}}, 0, 150},
      {"a status count beyond the executions", {{"0000e0d5.00000001.01.01", 50, 50}}, 120, 120},
      {"executions beyond the size", {{"e1", 200, 0}, {"e2", 200, 0}}, 0, 200},
      {"a running total beyond the size", {{"0000e0d5.00000001.01.01", 200, 400}}, 0, 200},
      {"a status count beyond the size", {}, 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyLedger ledger;
    ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
    for (const auto& f : c.fills) ledger.fill(f.exec_id, 1, f.shares, 150.0, f.cumulative);
    if (c.status_filled > 0) ledger.order_reported(1, "Submitted", c.status_filled);
    EXPECT_DOUBLE_EQ(ledger.filled_shares(1), c.filled);
    EXPECT_DOUBLE_EQ(ledger.shares(), c.filled);
    EXPECT_TRUE(ledger.has_fill(c.fills.empty() ? "" : c.fills.back().exec_id) || c.fills.empty());
  }
  // Its size raised in TWS: the cap follows the size the broker reports.
  StrategyLedger ledger;
  ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
  ledger.fill("e1", 1, 300, 150.0);
  EXPECT_DOUBLE_EQ(ledger.filled_shares(1), 200);
  ledger.size_reported(1, 300);
  EXPECT_DOUBLE_EQ(ledger.filled_shares(1), 300);
}

TEST(StrategyLedger, AnOrderFoundAtTheBrokerCountsOnlyTheFillsBeyondWhatTheFileCarries) {
  // An earlier run's part-filled entry (100 of 200 saved with the strategy's 100) and a
  // stop-loss (nothing of it filled when saved): linked, then filled while linked.
  struct Case {
    const char* name;
    OrderLeg leg;
    std::optional<double> counted_before;  // the saved record's filled shares, none in a file without them
    double filled_since;                   // the order's cumulative figure once its fills come
    double shares;                         // the strategy's, from 100 carried
    bool knows;
  };
  const Case cases[] = {
      {"entry, its rest filled", OrderLeg::kEntry, 100, 200, 200, true},
      {"stop-loss, filled whole", OrderLeg::kExit, 0, 200, -100, true},
      {"entry, without the saved figure: counted once the lists settle it", OrderLeg::kEntry, std::nullopt, 200, 100,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrategyLedger ledger;
    ledger.carry_shares(100);
    ledger.order_found(sent(7, c.leg, c.leg == OrderLeg::kEntry ? "BUY" : "SELL", 200), c.counted_before);
    EXPECT_EQ(ledger.may_be_working_ids(), std::vector<OrderId>{7});
    ledger.order_reported(7, "Submitted", c.counted_before.value_or(0));
    EXPECT_DOUBLE_EQ(ledger.shares(), 100);
    ledger.fill("0000e0d5.00000009.01.01", 7, c.filled_since - c.counted_before.value_or(0), 150.0, c.filled_since);
    EXPECT_DOUBLE_EQ(ledger.shares(), c.shares);
    EXPECT_EQ(ledger.knows_shares(), c.knows);
    EXPECT_EQ(ledger.counts_fills_of(7), c.counted_before.has_value());
  }
  // Found with no figure carried: its fills are not the strategy's word until the lists settle.
  StrategyLedger ledger;
  ledger.order_found(sent(7, OrderLeg::kExit, "SELL", 200), std::nullopt);
  EXPECT_FALSE(ledger.knows_shares());
  ledger.found_fills_settled(7);
  EXPECT_TRUE(ledger.knows_shares());
  EXPECT_TRUE(ledger.counts_fills_of(7));
}

TEST(StrategyLedger, AnOrderChangedInTwsIsMeasuredAgainstTheStrategysOwnFills) {
  // A call's 200 bought, the stop-loss's size then changed by the user: what a whole fill of
  // it leaves, or sells beyond the strategy's.
  for (const auto& [size, left, beyond] : {std::tuple{200LL, 0LL, 0LL}, {100LL, 100LL, 0LL}, {300LL, 0LL, 100LL}}) {
    SCOPED_TRACE(size);
    StrategyLedger ledger;
    ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
    ledger.fill("e1", 1, 200, 150.0);
    ledger.order_reported(1, "Filled", 200);
    ledger.order_sending(sent(2, OrderLeg::kExit, "SELL", 200));
    ledger.size_reported(2, static_cast<double>(size));
    EXPECT_EQ(ledger.shares_left_after(2), left);
    EXPECT_EQ(ledger.shares_beyond(2), beyond);
    ledger.fill("x1", 2, static_cast<double>(size), 145.0);  // its executions come first: the same figures
    EXPECT_EQ(ledger.shares_left_after(2), left);
    EXPECT_EQ(ledger.shares_beyond(2), beyond);
    ledger.order_reported(2, "Filled", static_cast<double>(size));
    EXPECT_EQ(ledger.let_go_shares_beyond(2), beyond);
    // Past flat, the shares were the account's: the strategy is flat and its cycle closed.
    EXPECT_DOUBLE_EQ(ledger.shares(), static_cast<double>(left));
    EXPECT_EQ(ledger.phase(), left > 0 ? LedgerPhase::kExposed : LedgerPhase::kFlat);
  }
  // The entry resized: its whole fill gives the strategy the broker's size; prices follow the
  // reports, an unset one keeps the known.
  StrategyLedger ledger;
  ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
  ledger.size_reported(1, 300);
  EXPECT_EQ(ledger.shares_after_entry_fill(1), 300);
  ledger.fill("e1", 1, 120, 150.0);
  EXPECT_EQ(ledger.shares_after_entry_fill(1), 300);
  ledger.prices_reported(1, 151.0, 151.5);
  ledger.prices_reported(1, 1.7976931348623157e308, 152.0);
  EXPECT_EQ(ledger.order(1)->trigger, 151.0);
  EXPECT_EQ(ledger.order(1)->limit, 152.0);
  EXPECT_FALSE(ledger.shares_after_entry_fill(7));
}

// The cycle's current stop-loss, filled, keeps its orders until the strategy takes the fill, so
// that each report of it still finds its ledger; the orders sent on a connection are known by
// it until the broker reports them over.
TEST(StrategyLedger, TheCurrentStopLossKeepsItsCycleUntilTheStrategyClosesIt) {
  StrategyLedger ledger;
  LedgerOrder entry = sent(1, OrderLeg::kEntry, "BUY", 200);
  entry.connection = 4;
  ledger.order_sending(entry);
  ledger.current_order_is(OrderLeg::kEntry, 1);
  EXPECT_TRUE(ledger.sent_on_connection(1, 4));
  EXPECT_FALSE(ledger.sent_on_connection(1, 5));  // a later connection
  ledger.order_reported(1, "Filled", 200);
  EXPECT_FALSE(ledger.sent_on_connection(1, 4));  // over: its reports have come
  ledger.order_sending(sent(2, OrderLeg::kExit, "SELL", 200));
  ledger.current_order_is(OrderLeg::kExit, 2);
  EXPECT_EQ(ledger.current_leg_of(2), OrderLeg::kExit);
  EXPECT_EQ(ledger.held_shares(200), std::nullopt);
  EXPECT_EQ(ledger.held_shares(100), 200);
  ledger.order_reported(2, "Filled", 200);
  ASSERT_NE(ledger.order(2), nullptr);  // still there for the reports of it
  EXPECT_EQ(ledger.phase(), LedgerPhase::kFlat);
  // Its execution, reported after its status, is its own and counts once.
  EXPECT_TRUE(ledger.fill("e.2.01", 2, 200, 145.3, 200));
  EXPECT_EQ(ledger.shares(), 0.0);
  ledger.current_order_over(OrderLeg::kExit);
  ledger.cycle_over();
  EXPECT_TRUE(ledger.orders().empty());
  EXPECT_EQ(ledger.shares(), 0.0);
  EXPECT_TRUE(ledger.knows_shares());
  // A stop-loss that is not the cycle's current one closes it as it fills.
  ledger.order_sending(sent(3, OrderLeg::kEntry, "BUY", 200));
  ledger.order_reported(3, "Filled", 200);
  ledger.order_sending(sent(4, OrderLeg::kExit, "SELL", 200));
  ledger.order_reported(4, "Filled", 200);
  EXPECT_TRUE(ledger.orders().empty());
}

TEST(StrategyLedger, PhaseFollowsTheBrokersWordOnEachOrder) {
  StrategyLedger ledger;
  ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
  // Sent and not reported yet: it may fill, so it is among those a pause cancels.
  EXPECT_EQ(ledger.may_be_working_ids(), std::vector<OrderId>{1});
  ledger.order_reported(1, "Submitted");
  ledger.order_reported(1, "Filled", 200);  // before its executions
  EXPECT_DOUBLE_EQ(ledger.shares(), 200);
  EXPECT_EQ(ledger.phase(), LedgerPhase::kExposed);
  ledger.fill("e1", 1, 200, 150.2);  // its execution adds nothing to the broker's count
  EXPECT_DOUBLE_EQ(ledger.shares(), 200);
  ledger.order_sending(sent(2, OrderLeg::kExit, "SELL", 200));
  EXPECT_EQ(ledger.phase(), LedgerPhase::kHedged);
  EXPECT_EQ(ledger.may_be_working_ids(), std::vector<OrderId>{2});
  ledger.order_ended_by_broker(2, LedgerOrderState::kRejected, "Order rejected - reason:no shares");
  EXPECT_EQ(ledger.phase(), LedgerPhase::kExposed);
  EXPECT_EQ(ledger.order(2)->end_reason, "Order rejected - reason:no shares");
  // A late status does not bring a finished order back.
  ledger.order_reported(2, "Submitted");
  EXPECT_EQ(ledger.order(2)->state, LedgerOrderState::kRejected);
  ledger.order_sending(sent(3, OrderLeg::kExit, "SELL", 200));
  ledger.order_reported(3, "Inactive");
  EXPECT_EQ(ledger.phase(), LedgerPhase::kExposed);
  ledger.order_sending(sent(4, OrderLeg::kExit, "SELL", 200));
  ledger.cancel_requested(4);
  ledger.cancel_answered_filled(4);  // 10148: it could not be cancelled, it filled
  EXPECT_DOUBLE_EQ(ledger.shares(), 0);
  EXPECT_EQ(ledger.phase(), LedgerPhase::kFlat);
  // A new entry over no shares starts a new cycle: the last one's orders are let go.
  ledger.order_sending(sent(5, OrderLeg::kEntry, "BUY", 200));
  EXPECT_EQ(ledger.orders().size(), 1u);
  EXPECT_EQ(ledger.phase(), LedgerPhase::kEntryWorking);
  ledger.order_not_sent(5);
  EXPECT_EQ(ledger.phase(), LedgerPhase::kFlat);
  EXPECT_TRUE(ledger.orders().empty());
}

TEST(StrategyLedger, ACancellationTheBrokerCannotFindEndsTheOrderWithoutAFill) {
  StrategyLedger ledger;
  ledger.order_sending(sent(1, OrderLeg::kEntry, "BUY", 200));
  ledger.cancel_requested(1);
  ledger.cancel_answered_gone(1);  // 10147
  EXPECT_EQ(ledger.order(1)->state, LedgerOrderState::kCancelled);
  EXPECT_TRUE(ledger.may_be_working_ids().empty());
  EXPECT_DOUBLE_EQ(ledger.shares(), 0);
}

// The lists after a connection count each execution of an order once too: a repeat adds
// nothing, a correction replaces the execution it corrects, where no running total is given.
TEST(AwayReport, ExecutionsOfAnOrderCountOnceWithCorrectionsInPlace) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> executions;  // id, shares
    double executed;
  };
  const Case cases[] = {
      {"two parts", {{"0000e0d5.00000001.01.01", 100}, {"0000e0d5.00000002.01.01", 50}}, 150},
      {"a repeat", {{"0000e0d5.00000001.01.01", 100}, {"0000e0d5.00000001.01.01", 100}}, 100},
      {"a part corrected", {{"0000e0d5.00000001.01.01", 100}, {"0000e0d5.00000001.01.02", 100}}, 100},
      {"a part corrected to fewer, then repeated",
       {{"0000e0d5.00000001.01.01", 100}, {"0000e0d5.00000001.01.02", 80}, {"0000e0d5.00000001.01.02", 80}}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AwayReport report;
    report.begin(7);
    for (const auto& [id, shares] : c.executions) {
      broker::Execution x;
      x.execId = id;
      x.orderId = 502;
      x.permId = 9001;
      x.shares = shares;
      x.price = 150.0;
      report.add_execution(broker::Contract{}, x);
    }
    ASSERT_NE(report.by_perm_id(9001), nullptr);
    EXPECT_DOUBLE_EQ(report.by_perm_id(9001)->executed_shares, c.executed);
  }
}

}  // namespace
}  // namespace tarnwick::engine::test
