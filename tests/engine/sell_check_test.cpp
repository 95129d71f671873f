// The last look before a stop-loss goes out, and the account's stock as it stands now.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "engine/sell_check.h"
#include "engine/stock_catch_up.h"

namespace tarnwick::engine {
namespace {

using ::testing::HasSubstr;

// One row of the table below: a sale and the verdict expected for it. The name becomes part of the
// generated test's name, so it must be unique and hold only letters and digits.
struct SaleCase {
  const char* name;
  StopLossSale sale;
  // Empty: sent; else a part of the line that holds it.
  std::string refused_with;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const SaleCase& c, std::ostream* os) { *os << c.name; }
};

class StopLossRefusal : public ::testing::TestWithParam<SaleCase> {};

// Runs once per row. A refusal must carry both the row's own reason and the instruction to the
// user, so rewording either one breaks the matching rows.
TEST_P(StopLossRefusal, SendsOnlyWhatTheStrategyAndTheAccountHold) {
  const SaleCase& c = GetParam();
  const auto refusal = stop_loss_refusal(c.sale);
  if (c.refused_with.empty()) {
    // The message is evaluated only when the check fails, which is when the refusal holds a value
    // to read.
    EXPECT_FALSE(refusal) << *refusal;
    return;
  }
  // An assertion that ends the test here, since the lines after it dereference the optional.
  ASSERT_TRUE(refusal);
  EXPECT_THAT(*refusal, HasSubstr(c.refused_with));
  EXPECT_THAT(*refusal, HasSubstr("check the account, then Resume"));
}

// The last two parameters are in the opposite order to the struct's fields: others comes first
// here because more rows need it, and the initializer swaps them back.
StopLossSale call(long long shares, std::optional<double> own, std::optional<double> stock,
                  double others = 0.0, std::optional<double> account_own = std::nullopt) {
  return {"AAPL", true, shares, own, stock, account_own, others};
}
// Short holdings are negative, so a covered put for 200 shares has own and stock at -200, while
// shares itself stays positive.
StopLossSale put(long long shares, std::optional<double> own, std::optional<double> stock,
                 double others = 0.0, std::optional<double> account_own = std::nullopt) {
  return {"AAPL", false, shares, own, stock, account_own, others};
}

// The signs carry the arithmetic. In others, a further sale is negative: 200 here and -200 there
// sell 400 together, more than a stock of 200, while +200 nets the sale to 0, so even a stock of 0
// passes. The account's own shares come off the stock first: 300 less 100 leaves the 200 a call
// sells, and -100 less 100 leaves the -200 a put buys back.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopLossRefusal,
    ::testing::Values(
        SaleCase{"CallCoveredByItsFillsAndTheStock", call(200, 200, 200), ""},
        SaleCase{"CallOnAFlatAccount", call(200, 200, 0),
                 "stop-loss SELL 200 AAPL not sent: the account holds 0 AAPL shares and the stop-losses on it would sell 200"},
        SaleCase{"CallForMoreThanItsOwnFills", call(400, 200, 400),
                 "stop-loss SELL 400 AAPL not sent: the strategy's own fills hold 200 shares"},
        SaleCase{"CallWhoseFillsAreUnknownJudgedOnTheStock", call(200, std::nullopt, 200), ""},
        SaleCase{"CallWhoseFillsAreUnknownOnAFlatAccount", call(200, std::nullopt, 0), "the account holds 0"},
        SaleCase{"CallWithNoStockFigureJudgedOnItsFills", call(200, 200, std::nullopt), ""},
        SaleCase{"CallWithTheAccountsOwnSharesBeside", call(200, 200, 300, 0, 100), ""},
        SaleCase{"CallWhoseSharesLeftAreNotInTheAccount", call(100, 100, 0),
                 "the account holds 0 AAPL shares and the stop-losses on it would sell 100"},
        // Another call's stop-loss for 200 on the stock: together they would sell 400.
        SaleCase{"TwoCallsWhoseStopLossesTheStockCannotCover", call(200, 200, 200, -200),
                 "the account holds 200 AAPL shares and the stop-losses on it would sell 400"},
        SaleCase{"TwoCallsBothCovered", call(200, 200, 400, -200), ""},
        // A put's short beside the call's long: its stop-loss buys back what the call's sells.
        SaleCase{"CallBesideAPutHedgeOnTheStock", call(200, 200, 0, 200), ""},
        SaleCase{"CallBesideTheUsersOwnShort", call(200, 200, 100, 0, -100), ""},
        SaleCase{"PutCovered", put(200, -200, -200), ""},
        SaleCase{"PutOnAFlatAccount", put(200, -200, 0),
                 "stop-loss BUY 200 AAPL not sent: the account holds 0 AAPL shares and the stop-losses on it would buy back 200"},
        SaleCase{"PutForMoreThanItsShort", put(300, -200, -300), "the strategy's own fills are short 200 shares"},
        // The account's own 100 long beside the put's 200 short: buying back 200 leaves its own.
        SaleCase{"PutBesideTheAccountsOwnLong", put(200, -200, -100, 0, 100), ""},
        SaleCase{"PutShortLessThanItBuysBack", put(200, -200, -100),
                 "the account holds -100 AAPL shares and the stop-losses on it would buy back 200"},
        SaleCase{"PartSharesCovered", call(150, 150, 150), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the stock now

TEST(StockCatchUp, UnknownUntilAFigureOrTheEndOfThePositionList) {
  StockCatchUp heard;
  EXPECT_FALSE(heard.stock("AAPL"));
  heard.position_list_ended();
  // Once the list has ended, a symbol it never named counts as zero rather than unknown.
  EXPECT_EQ(heard.stock("AAPL"), 0.0);
  // A new connection makes the earlier list worthless, so the answer goes back to unknown instead
  // of staying 0.
  heard.connection_began();
  EXPECT_FALSE(heard.stock("AAPL"));
}

TEST(StockCatchUp, AFillHeardCountsUntilTheStockShowsIt) {
  StockCatchUp heard;
  heard.stock_reported("AAPL", 100);
  heard.order_seen(7, "AAPL", true);
  // The status says Filled before its execution comes: counted once.
  heard.status(7, 200, true, false);
  // 100 reported plus the 200 filled since.
  EXPECT_EQ(heard.stock("AAPL"), 300.0);
  // The same 200 shares of order 7, now as an execution; adding them again would give 500.
  heard.execution(7, "AAPL", true, "0001.aa.01.01", 200);
  EXPECT_EQ(heard.stock("AAPL"), 300.0);
  EXPECT_EQ(heard.stock("MSFT"), std::nullopt);
  // The broker's figure shows it now.
  heard.stock_reported("AAPL", 300);
  // The new figure already includes the fill, so the 200 must no longer be added on top.
  EXPECT_EQ(heard.stock("AAPL"), 300.0);
  // A sale is subtracted, 300 - 200, even though order 8 was never announced through order_seen.
  heard.execution(8, "AAPL", false, "0002.aa.01.01", 200);
  EXPECT_EQ(heard.stock("AAPL"), 100.0);
}

// The two ids differ only after the last dot, which marks the second as a correction of the first.
// Summing them would give 400.
TEST(StockCatchUp, ACorrectedExecutionReplacesTheOneItCorrects) {
  StockCatchUp heard;
  heard.stock_reported("AAPL", 0);
  heard.execution(7, "AAPL", true, "0001.aa.01.01", 200);
  heard.execution(7, "AAPL", true, "0001.aa.01.02", 200);
  EXPECT_EQ(heard.stock("AAPL"), 200.0);
}

TEST(StockCatchUp, AnOrderFirstReportedPartFilledCountsOnlyWhatFillsAfter) {
  StockCatchUp heard;
  heard.stock_reported("AAPL", 100);  // its 100 filled are in the figure
  heard.order_seen(9, "AAPL", true);
  heard.status(9, 100, false, true);
  EXPECT_EQ(heard.stock("AAPL"), 100.0);
  // The filled quantity is cumulative: of the 200, the first 100 were the starting point, so only
  // 100 are added to the reported 100. Counting them all would give 300.
  heard.status(9, 200, true, false);
  EXPECT_EQ(heard.stock("AAPL"), 200.0);
}

}  // namespace
}  // namespace tarnwick::engine
