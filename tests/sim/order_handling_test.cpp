// The simulated broker's order handling, seen on the wire by a client of id 0.
#include <gtest/gtest.h>

#include "sim/raw_client.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;

using testing::Fields;
using testing::of;
using testing::RawClient;

class OrderHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    // The arguments run last, bid, ask, which is not the order of the fields in Quote.
    broker.set_price("AAPL", 150.0, 149.99, 150.01);
    port = broker.start();
    client = std::make_unique<RawClient>(port);
    auto start = client->connect_api(0);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-open
    // connection.
    ASSERT_FALSE(start.empty());
    // The first order id comes from the nextValidId frame (message 9). From here on the fixture
    // counts by itself and does not ask the broker again.
    next_id = broker::parse_int(of(start, 9).at(0)[2]);
    // The wait for message 62, the end of the position list, keeps the initial answer out of the
    // frames that the tests examine later.
    client->send({"61", "1"});  // positions, so that their changes are seen too
    ASSERT_FALSE(client->until(62).empty());
  }

  // Sends an order for 100 AAPL shares and uses up one id. It returns without waiting for the
  // broker's answer, so a test drains the client before it relies on the order's state or looks at
  // later frames by themselves.
  int place(std::string_view action, std::string_view type, std::optional<double> lmt, std::optional<double> aux) {
    broker::FieldWriter w;
    int id = next_id++;
    testing::write_place_order(w, id, "AAPL", action, 100, type, lmt, aux);
    client->send(w);
    return id;
  }

  // Declared before the client and therefore destroyed after it: the connection closes while the
  // broker still exists.
  SimBroker broker;
  int port = 0;
  std::unique_ptr<RawClient> client;
  // An order added on the broker's side can take an id that this counter does not know about. A
  // test that does so has to reload it from broker.next_valid_id() before calling place again.
  int next_id = 0;
};

// Collects one field from the frames of one message type, in arrival order and with repeats kept,
// so that a comparison checks the sequence as well as the values. The status is field 2 of
// orderStatus (3) and field 94 of openOrder (5). A frame too short for the index throws.
std::vector<std::string> statuses(const std::vector<Fields>& frames, int msg_id, size_t status_field) {
  std::vector<std::string> out;
  for (const auto& f : of(frames, msg_id)) out.push_back(f.at(status_field));
  return out;
}

// A price as the broker writes it: the shortest text of the decimal.
std::string price_text(double price) {
  // Expected prices go through the broker's own writer, so the comparison is between texts and
  // would notice binary noise that a numeric comparison with a tolerance lets pass.
  broker::FieldWriter w;
  w.put_double(price);
  std::string text(w.payload());
  text.pop_back();  // the field's NUL
  return text;
}

// One order, the quotes that follow its placement, and everything expected from them. An empty
// quote list means that the order must reach its final status on the fixture's opening prices
// alone.
struct OrderCase {
  // Makes gtest print the case name in its messages instead of the raw bytes of the struct.
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  const char* action;
  const char* type;
  std::optional<double> lmt;
  std::optional<double> aux;
  std::vector<Quote> prices;  // {bid, ask, last} after placement, in turn
  // The full sequence expected from placement to the last quote. It is checked against orderStatus
  // and against openOrder, so it must hold for both.
  std::vector<std::string> statuses;
  std::optional<double> fill;  // avgFillPrice of the fill, none: no fill
  // Signed: 100 after a filled buy, -100 after a filled sell, since the test starts without a
  // position.
  double position;             // AAPL shares afterwards
};

// Quote fields are {bid, ask, last}.
const OrderCase kOrderCases[] = {
    {"BuyStopTriggersAtTheStopAndFillsAtTheLimit", "BUY", "STP LMT", 151.5, 151.0,
     {{150.4, 150.6, 150.5}, {150.9, 151.5, 151.0}},
     {"PreSubmitted", "Submitted", "Filled"}, 151.5, 100},
    {"SellStopTriggersAtTheStopAndFillsAtTheLimit", "SELL", "STP LMT", 148.5, 149.0,
     {{149.6, 149.8, 149.7}, {148.5, 149.1, 149.0}},
     {"PreSubmitted", "Submitted", "Filled"}, 148.5, -100},
    // Once marketable, a stop-limit order fills at the better of its limit and the quote.
    {"BuyStopPastTheLimitWorksAsALimitOrder", "BUY", "STP LMT", 151.5, 151.0,
     {{151.9, 152.1, 152.0}, {151.7, 151.9, 151.8}, {151.3, 151.45, 151.4}},
     {"PreSubmitted", "Submitted", "Filled"}, 151.45, 100},
    {"SellStopPastTheLimitWorksAsALimitOrder", "SELL", "STP LMT", 148.5, 149.0,
     {{147.9, 148.1, 148.0}, {148.6, 148.8, 148.7}},
     {"PreSubmitted", "Submitted", "Filled"}, 148.6, -100},
    {"BuyStopBelowTheLastPriceTriggersAtOnceAndFillsAtTheAsk", "BUY", "STP LMT", 150.5, 149.0, {},
     {"PreSubmitted", "Submitted", "Filled"}, 150.01, 100},
    {"SellStopGappedThroughFillsAtTheBetterBid", "SELL", "STP LMT", 148.5, 149.0,
     {{148.93, 148.97, 148.95}}, {"PreSubmitted", "Submitted", "Filled"}, 148.93, -100},
    {"BuyStopNotReachedStaysPreSubmitted", "BUY", "STP LMT", 151.5, 151.0,
     {{150.8, 151.2, 150.99}}, {"PreSubmitted"}, std::nullopt, 0},
    {"SellStopIgnoresARisingPrice", "SELL", "STP LMT", 148.5, 149.0,
     {{150.9, 151.1, 151.0}, {151.9, 152.1, 152.0}}, {"PreSubmitted"}, std::nullopt, 0},
    {"SellStopTriggeredButNeverMarketableKeepsWorking", "SELL", "STP LMT", 148.5, 149.0,
     {{147.0, 147.2, 147.1}}, {"PreSubmitted", "Submitted"}, std::nullopt, 0},
    {"MarketableLimitFillsAtOnceAtTheBetterAsk", "BUY", "LMT", 150.2, std::nullopt, {},
     {"Submitted", "Filled"}, 150.01, 100},
    {"LimitAwayFromTheMarketWorksUntilReached", "SELL", "LMT", 151.0, std::nullopt,
     {{150.5, 150.7, 150.6}, {151.0, 151.2, 151.1}}, {"Submitted", "Filled"}, 151.0, -100},
};

// Joins the fixture with the table, so a case starts from a fresh broker and no position or order
// carries over to the next one.
class OrderTable : public OrderHandling, public ::testing::WithParamInterface<OrderCase> {};

// Places the order, plays the quotes and compares the whole exchange with the case. For example, a
// buy with stop 151.0 and limit 151.5 is triggered by a last price of 152.0, but asks of 152.1 and
// 151.9 are above its limit. It stays Submitted until the ask is 151.45 and fills there, not at
// 151.5.
TEST_P(OrderTable, StatusesFillsAndPositions) {
  const OrderCase& c = GetParam();
  int id = place(c.action, c.type, c.lmt, c.aux);
  // The order travels over a socket while set_price is called on the broker directly. The wait
  // makes sure that the order is in before the prices move.
  ASSERT_TRUE(broker.wait_for_request("placeOrder", 2s));
  std::vector<Fields> frames = client->drain();  // the answer to the placement itself
  for (const Quote& q : c.prices) {
    // The quote's fields are reordered here: the table holds bid, ask, last and set_price takes
    // last, bid, ask.
    broker.set_price("AAPL", q.last, q.bid, q.ask);
    auto more = client->drain();
    // Frames pile up over the quotes because the expected status list covers the whole life of the
    // order, not a single step.
    frames.insert(frames.end(), more.begin(), more.end());
  }

  EXPECT_EQ(statuses(frames, 3, 2), c.statuses) << "orderStatus";
  // Every status change is reported by openOrder first, with the same status.
  EXPECT_EQ(statuses(frames, 5, 94), c.statuses) << "openOrder";  // 86 + the 8 delta-neutral fields
  for (const auto& f : of(frames, 5)) {
    EXPECT_EQ(f.size(), 128u);
    EXPECT_EQ(f[1], std::to_string(id));
    EXPECT_EQ(f[13], c.action);
    EXPECT_EQ(f[15], c.type);
    EXPECT_EQ(f[24], "0");  // clientId
  }
  // Gathered before the branch, because a case without a fill must show that neither executions
  // nor position reports were sent.
  auto executions = of(frames, 11);
  auto position_reports = of(frames, 61);
  if (c.fill) {
    // The last orderStatus is the one with the final totals; earlier ones describe the order
    // before its fill.
    auto filled = of(frames, 3).back();
    EXPECT_EQ(broker::parse_double(filled[3]), 100);  // filled
    EXPECT_EQ(broker::parse_double(filled[4]), 0);    // remaining
    EXPECT_EQ(filled[5], price_text(*c.fill));  // on the tick: "151.45", never "151.45000000000002"
    // Fatal on purpose: the lines below index the first execution, which would be out of range if
    // none had arrived.
    ASSERT_EQ(executions.size(), 1u);
    // An execution reported as it happens carries -1. One that answers reqExecutions carries the
    // id of that request instead.
    EXPECT_EQ(executions[0][1], "-1");
    EXPECT_EQ(executions[0][2], std::to_string(id));
    // The execution names its side BOT or SLD, not with the BUY or SELL of the order.
    EXPECT_EQ(executions[0][18], std::string(c.action) == "BUY" ? "BOT" : "SLD");
    EXPECT_EQ(executions[0][20], price_text(*c.fill));
    EXPECT_EQ(executions[0][25], price_text(*c.fill));  // avgPrice
    EXPECT_EQ(of(frames, 59).size(), 1u);  // commissionReport
    // This report arrives only because SetUp subscribed to positions. A single fill must produce a
    // single report.
    ASSERT_EQ(position_reports.size(), 1u);
    EXPECT_EQ(position_reports[0][4], "AAPL");
    EXPECT_DOUBLE_EQ(broker::parse_double(position_reports[0][14]), c.position);
  } else {
    EXPECT_TRUE(executions.empty());
    EXPECT_TRUE(position_reports.empty());
  }
  // The broker holds no entry for a flat position, so a missing one counts as 0 shares.
  auto held = broker.position("AAPL");
  EXPECT_DOUBLE_EQ(held ? held->quantity : 0.0, c.position);
  EXPECT_EQ(broker.order(id)->status, c.statuses.back());
}

// The case name becomes part of the test name, so it must be unique within the table and use only
// characters gtest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sim, OrderTable, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop at 149.0 is below the last price of 150.00, so the order is still waiting when the
// cancel arrives. The cancel is answered by error 202 and by one orderStatus, and the whole 100
// shares remain unfilled.
TEST_F(OrderHandling, CancelReportsCancelledWith202AndTheOrderLeavesTheOpenOrders) {
  int id = place("SELL", "STP LMT", 148.5, 149.0);
  client->drain();
  // Message 4 from the client is cancelOrder, while message 4 from the broker is an error. The
  // same number means different things in the two directions.
  client->send({"4", "1", std::to_string(id)});
  auto frames = client->drain();
  auto errors = of(frames, 4);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][2], std::to_string(id));
  EXPECT_EQ(errors[0][3], "202");
  EXPECT_EQ(statuses(frames, 3, 2), std::vector<std::string>{"Cancelled"});
  EXPECT_EQ(broker::parse_double(of(frames, 3)[0][4]), 100);  // remaining

  // Asks for the open orders. Message 53 ends the list, so reading up to it proves that the order
  // is absent and not merely late.
  client->send({"16", "1"});
  EXPECT_TRUE(of(client->until(53), 5).empty());
  broker.set_price("AAPL", 140.0);  // a cancelled stop never triggers
  EXPECT_TRUE(client->drain().empty());
}

// A cancel that has to fail, and how the order got into the state that makes it fail.
struct RefusalCase {
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  // When false, the test cancels an id under which nothing was placed.
  bool place_first;
  const char* first;  // what happens to the order before the cancel
  int code;
  const char* state;  // in the text of 10148
};

const RefusalCase kRefusals[] = {
    {"UnknownOrder", false, "", 10147, ""},
    {"FilledOrder", true, "fill", 10148, "Filled"},
    {"CancelledOrder", true, "cancel", 10148, "Cancelled"},
};

// Runs the refusals on the common fixture, with a new broker for each case.
class CancelRefusal : public OrderHandling, public ::testing::WithParamInterface<RefusalCase> {};

// A cancel for an order that is unknown or already done must give one error frame and nothing
// else: 10147 for the unknown id, 10148 for a finished order, whose state is named in the text.
TEST_P(CancelRefusal, IsAnErrorForTheOrderId) {
  const RefusalCase& c = GetParam();
  int id = 999;
  if (c.place_first) {
    // A buy limit of 100.0 is far below the ask of 150.01, so the order rests until the test
    // itself fills or cancels it.
    id = place("BUY", "LMT", 100.0, std::nullopt);
    client->drain();
    if (std::string(c.first) == "fill") broker.fill_order(id, 100.0);
    if (std::string(c.first) == "cancel") client->send({"4", "1", std::to_string(id)});
    // Clears the reports of the fill or of the first cancel. Without this they would be counted
    // among the frames that answer the second cancel.
    client->drain();
  }
  client->send({"4", "1", std::to_string(id)});
  auto frames = client->drain();
  // One frame in total means that the refused cancel did not repeat the order's status.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], "4");
  EXPECT_EQ(frames[0][2], std::to_string(id));
  EXPECT_EQ(broker::parse_int(frames[0][3]), c.code);
  EXPECT_NE(frames[0][4].find("OrderId " + std::to_string(id)), std::string::npos) << frames[0][4];
  EXPECT_NE(frames[0][4].find(c.state), std::string::npos) << frames[0][4];
}

INSTANTIATE_TEST_SUITE_P(Sim, CancelRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// One change that turns an otherwise acceptable placeOrder message into one the broker must
// refuse.
struct RejectionCase {
  friend void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  // Counted from 0 at the start of the payload, so 17 is the quantity, 18 the order type and 19
  // the limit price. A change in the message layout moves these numbers.
  int field;  // placeOrder field to replace
  const char* value;
  int code;
};

const RejectionCase kRejections[] = {
    {"ETradeOnly", 53, "1", 10268},
    {"FirmQuoteOnly", 54, "1", 10269},
    {"UnsupportedOrderType", 18, "TRAIL", 201},
    {"StopLimitWithoutLimit", 19, "", 201},
    {"ZeroQuantity", 17, "0", 201},
};

// Shares the fixture, but sends its messages itself, because place cannot produce a malformed
// order.
class Rejection : public OrderHandling, public ::testing::WithParamInterface<RejectionCase> {};

// Writes a valid buy stop-limit order, then copies it field by field with one value replaced.
// Since the rest is unchanged, the error code can only be due to that field.
TEST_P(Rejection, IsAnErrorAndNoOrder) {
  const RejectionCase& c = GetParam();
  broker::FieldWriter w;
  testing::write_place_order(w, next_id, "AAPL", "BUY", 100, "STP LMT", 151.5, 151.0);
  broker::FieldReader reader(w.payload());
  broker::FieldWriter changed;
  // The loop runs to the end of the payload instead of to a fixed count, so fields after the
  // replaced one are copied too and the message keeps its full length.
  for (int i = 0; !reader.at_end(); ++i) {
    auto f = reader.raw();
    changed.put_string(i == c.field ? std::string_view(c.value) : f);
  }
  client->send(changed);
  auto frames = client->drain();
  // A rejection is a lone error: no openOrder or orderStatus comes with it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], std::to_string(next_id));
  EXPECT_EQ(broker::parse_int(frames[0][3]), c.code);
  // The refused id must not be left in the book as an order.
  EXPECT_FALSE(broker.order(next_id));
}

INSTANTIATE_TEST_SUITE_P(Sim, Rejection, ::testing::ValuesIn(kRejections),
                         [](const auto& info) { return std::string(info.param.name); });

// Placing again under the id of a working order of the same client changes that order. The new
// stop of 150.5 is above the last price of 150.00, so the sell triggers at once and fills at the
// bid of 149.99, which is better than its limit of 149.5.
TEST_F(OrderHandling, ReplacingAWorkingOrderUnderItsIdMovesItsPrices) {
  int id = place("SELL", "STP LMT", 148.5, 149.0);
  client->drain();
  broker::FieldWriter w;
  testing::write_place_order(w, id, "AAPL", "SELL", 100, "STP LMT", 149.5, 150.5);  // stop now above the market
  client->send(w);
  auto frames = client->drain();
  // The sequence starts again with PreSubmitted: the changed order is reported before its new stop
  // is tested.
  EXPECT_EQ(statuses(frames, 3, 2), (std::vector<std::string>{"PreSubmitted", "Submitted", "Filled"}));
  EXPECT_DOUBLE_EQ(broker.order(id)->avg_fill_price, 149.99);  // the bid, better than its limit
  // Still a single order, so the second message modified the first one and did not add to it.
  EXPECT_EQ(broker.orders().size(), 1u);

  // The id of an order on another instrument, or of a finished order, is a duplicate.
  int msft = broker.add_user_order({.contract = stock("MSFT"),
                                    .spec = {.action = "SELL", .total_quantity = 1, .order_type = "LMT",
                                             .lmt_price = 900.0}});
  client->drain();
  // The two ids fail for different reasons: the MSFT order is working but on another instrument,
  // and the first order is already filled. A sell limit of 1.0 would fill at once if accepted, so
  // a wrong acceptance could not go unnoticed.
  for (int taken : {msft, id}) {
    broker::FieldWriter again;
    testing::write_place_order(again, taken, "AAPL", "SELL", 100, "LMT", 1.0, std::nullopt);
    client->send(again);
    auto refused = client->drain();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0][3], "103");
  }
  // The refused message must not have touched the order that owns the id.
  EXPECT_EQ(broker.order(msft)->contract.symbol, "MSFT");
  EXPECT_EQ(broker.order(msft)->status, "Submitted");
}

TEST_F(OrderHandling, FillsAverageIntoThePositionAndClosingRealizesPnl) {
  broker.add_position({.account = "", .contract = stock("AAPL"), .quantity = 100, .avg_cost = 140.0});
  client->drain();
  place("BUY", "LMT", 150.2, std::nullopt);  // fills at the ask, 150.01
  client->drain();
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, 200);
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->avg_cost, 145.005);
  place("SELL", "LMT", 149.99, std::nullopt);  // fills at 149.99 against 145.005
  auto frames = client->drain();
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, 100);
  auto commission = of(frames, 59);
  ASSERT_EQ(commission.size(), 1u);
  EXPECT_EQ(commission[0][5], "498.5");  // realized P&L, without binary noise
  // Sells the last 100 shares; a position that reaches zero is removed, not kept with quantity 0.
  place("SELL", "LMT", 149.99, std::nullopt);
  client->drain();
  EXPECT_FALSE(broker.position("AAPL"));
}

// The fault adds repeats to the regular report, so a value of 2 gives three Filled statuses.
// Shares must therefore be counted from executions, of which there is still one.
TEST_F(OrderHandling, RepeatedFilledIsSentAsOftenAsAsked) {
  broker.set_faults({.repeat_filled = 2});
  place("BUY", "LMT", 150.2, std::nullopt);
  auto frames = client->drain();
  EXPECT_EQ(statuses(frames, 3, 2), (std::vector<std::string>{"Submitted", "Filled", "Filled", "Filled"}));
  EXPECT_EQ(of(frames, 11).size(), 1u);  // one execution all the same
}


// A correction is a second execution with the same shares and cumulative quantity, under an id
// whose last part is one higher: .01 becomes .02. Adding up both would count 200 shares where 100
// were bought.
TEST_F(OrderHandling, ACorrectionRepeatsTheFillUnderTheNextExecutionIdAndMovesNoShares) {
  const int id = place("BUY", "LMT", 150.2, std::nullopt);
  const auto first = of(client->drain(), 11);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(broker.correct_execution(id));
  const auto frames = client->drain();
  const auto corrected = of(frames, 11);
  ASSERT_EQ(corrected.size(), 1u);
  const std::string& was = first[0][14];
  // Checked first, because the expected id below is built by cutting off these three characters.
  ASSERT_EQ(was.substr(was.size() - 3), ".01");
  EXPECT_EQ(corrected[0][14], was.substr(0, was.size() - 3) + ".02");
  EXPECT_EQ(corrected[0][1], "-1");
  EXPECT_EQ(corrected[0][2], std::to_string(id));
  EXPECT_EQ(corrected[0][19], first[0][19]);  // shares
  EXPECT_EQ(corrected[0][24], first[0][24]);  // cumQty
  EXPECT_EQ(of(frames, 59).size(), 1u);
  EXPECT_TRUE(of(frames, 61).empty());  // no position report: the shares did not move
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, 100);
  // The broker keeps the original beside its correction, so a later reading of the executions has
  // to cope with both.
  EXPECT_EQ(broker.executions().size(), 2u);
  EXPECT_FALSE(broker.correct_execution(id + 1));  // an order with no execution
}

// The fault changes only how a cancel from the API ends. The error is still 202 and the order
// still counts as done, but its status reads ApiCancelled.
TEST_F(OrderHandling, WithTheFaultACancelFromTheApiEndsTheOrderApiCancelled) {
  broker.set_faults({.api_cancelled = true});
  const int id = place("SELL", "STP LMT", 148.5, 149.0);
  client->drain();
  client->send({"4", "1", std::to_string(id)});
  const auto frames = client->drain();
  EXPECT_EQ(of(frames, 4).at(0)[3], "202");
  EXPECT_EQ(statuses(frames, 3, 2), std::vector<std::string>{"ApiCancelled"});
  EXPECT_FALSE(broker.order(id)->working());
  // Asks for completed orders placed through the API; message 101 is one such order and 102 ends
  // the list.
  client->send({"99", "1"});
  EXPECT_EQ(of(client->until(102), 101).size(), 1u);  // among the completed orders
  const int users_cancel = place("SELL", "STP LMT", 148.5, 149.0);
  client->drain();
  broker.cancel_by_user(users_cancel);  // the user's cancel stays Cancelled
  EXPECT_EQ(statuses(client->drain(), 3, 2).back(), "Cancelled");
}

// Covers two refusals that come without an openOrder. With kInactive the client sees a lone
// orderStatus and the broker keeps the order; with kError110 it sees a lone error and no order
// exists.
TEST_F(OrderHandling, AnOrderRefusedBeforeAnyReportGetsOnlyItsStatusOrError110) {
  // The text limits the refusal to an order whose reference matches it, here k:exit:1.
  broker.refuse_orders(Refusal::kInactive, ":exit:");
  int refused = next_id++;
  broker::FieldWriter w;
  testing::write_place_order(w, refused, "AAPL", "SELL", 100, "STP LMT", 148.5, 149.0, "k:exit:1");
  client->send(w);
  auto frames = client->drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], "3");
  EXPECT_EQ(frames[0][2], "Inactive");
  EXPECT_EQ(broker.order(refused)->status, "Inactive");
  // Used up: the next order of the kind is taken.
  const int taken = next_id++;
  broker::FieldWriter again;
  testing::write_place_order(again, taken, "AAPL", "SELL", 100, "STP LMT", 148.5, 149.0, "k:exit:2");
  client->send(again);
  EXPECT_EQ(statuses(client->drain(), 3, 2), std::vector<std::string>{"PreSubmitted"});

  // Given without a text, so it applies to an order sent by place, which sets no reference.
  broker.refuse_orders(Refusal::kError110);
  refused = place("SELL", "STP LMT", 148.5, 149.0);
  frames = client->drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], "4");
  EXPECT_EQ(frames[0][2], std::to_string(refused));
  EXPECT_EQ(frames[0][3], "110");
  EXPECT_FALSE(broker.order(refused));
}

// The buy fills at once, so there is an execution to outlive the order. After forgetting, the
// order is in neither the open nor the completed list, and only reqExecutions still mentions its
// id.
TEST_F(OrderHandling, AForgottenOrderIsToldOnlyByItsExecutions) {
  const int id = place("BUY", "LMT", 150.2, std::nullopt);
  client->drain();
  broker.forget_order(id);
  client->send({"16", "1"});
  EXPECT_TRUE(of(client->until(53), 5).empty());
  client->send({"99", "1"});
  EXPECT_TRUE(of(client->until(102), 101).empty());
  // Message 7 is reqExecutions, and the third field is the request id that its answer carries.
  client->send({"7", "3", "7", "0", "", "", "", "", "", ""});
  const auto executions = of(client->until(55), 11);
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0][2], std::to_string(id));
}

// Holds back one kind of request, lets a fill happen, then releases it. The answer must be drawn
// up at release: it contains the fill that did not exist when the request was sent.
TEST_F(OrderHandling, AHeldRequestIsAnsweredAtReleaseWithWhatHappenedMeanwhile) {
  const int id = place("SELL", "STP LMT", 148.5, 149.0);
  client->drain();
  broker.hold_requests("reqExecutions");
  client->send({"7", "3", "7", "0", "", "", "", "", "", ""});
  // A request for the current time serves as a marker. Its answer arrives although it was sent
  // second, which shows that the hold does not block the connection.
  client->send({"49", "1"});
  const auto before = client->until(49);  // later requests are answered meanwhile
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(of(before, 55).empty());
  EXPECT_EQ(broker.held_request_count(), 1u);
  broker.fill_order(id, 148.5);
  // Removes the execution reported live under -1, so that the one found below can only belong to
  // the held answer.
  client->drain();
  broker.release_requests();
  const auto answer = client->until(55);
  ASSERT_EQ(of(answer, 11).size(), 1u);
  EXPECT_EQ(of(answer, 11)[0][1], "7");
  EXPECT_EQ(broker.held_request_count(), 0u);
  client->send({"7", "3", "8", "0", "", "", "", "", "", ""});  // not held any more
  EXPECT_FALSE(client->until(55).empty());
}

// The program's stock is counted from its own fills, whatever the account holds in total. The buy
// and the sell take the count to 100 and back to 0. The second pair sells first and takes it to
// -100, which is a breach while only a call is held.
TEST_F(OrderHandling, TheProgramsFillsAreCountedApartFromTheUsersOwnShares) {
  broker.add_position({.contract = option("AAPL", "C", 150, "20261218"), .quantity = 2, .avg_cost = 500});
  broker.add_position({.contract = stock("AAPL"), .quantity = 300, .avg_cost = 140});
  const int users = broker.add_user_order(
      {.contract = stock("AAPL"), .spec = {.action = "SELL", .total_quantity = 50, .order_type = "LMT", .lmt_price = 200}});
  broker.fill_order(users, 200);  // the user's own order: moves the user's shares only
  // The user's order took an id from the broker, so the fixture's counter is behind and has to be
  // reloaded.
  next_id = broker.next_valid_id();
  place("BUY", "LMT", 150.2, std::nullopt);
  place("SELL", "LMT", 149.9, std::nullopt);
  client->drain();
  // This variable hides the stock() helper for the rest of the test, so later positions here
  // cannot be built with it.
  auto stock = broker.program_stock();
  ASSERT_EQ(stock.size(), 1u);
  EXPECT_EQ(stock[0].now, 0);
  EXPECT_EQ(stock[0].highest, 100);
  EXPECT_EQ(stock[0].lowest, 0);
  EXPECT_TRUE(stock[0].calls);
  EXPECT_FALSE(stock[0].puts);
  EXPECT_TRUE(broker.hedge_side_breaches().empty());

  // Sold again with nothing of its own left: below the user's 250 shares at that moment, even
  // once bought back.
  place("SELL", "LMT", 149.9, std::nullopt);
  place("BUY", "LMT", 150.2, std::nullopt);
  client->drain();
  // 300 shares less the user's sale of 50. The program's four fills cancel out, so the total alone
  // would not show the breach.
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, 250);
  stock = broker.program_stock();
  EXPECT_EQ(stock[0].lowest, -100);
  const auto breaches = broker.hedge_side_breaches();
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_NE(breaches[0].find("100 shares below the user's own under a call hedge"), std::string::npos) << breaches[0];

  // Under a put the same fills broke the other side; with both rights the side is not told.
  broker.add_position({.contract = option("AAPL", "P", 140, "20261218"), .quantity = 1, .avg_cost = 300});
  EXPECT_TRUE(broker.hedge_side_breaches().empty());
}

// With named hedges, the order's reference decides whose count a fill moves and which direction
// comes first, so a call and a put on the same stock can be judged separately.
TEST_F(OrderHandling, NamedHedgesAreEachHeldToTheirOwnFills) {
  // A call and a put on one stock: the symbol as a whole cannot say which way is wrong, each
  // hedge can.
  broker.add_position({.contract = option("AAPL", "C", 150, "20261218"), .quantity = 2, .avg_cost = 500});
  broker.add_position({.contract = option("AAPL", "P", 150, "20261218"), .quantity = 2, .avg_cost = 400});
  broker.add_position({.contract = stock("AAPL"), .quantity = 300, .avg_cost = 140});
  // Takes the first four characters as the hedge's name and treats a leading c as a hedge that
  // buys first: call:entry belongs to call, and put1:exit to put1, which sells first.
  broker.set_hedge_of([](const std::string& ref) -> std::optional<HedgeOf> {
    if (ref.empty()) return std::nullopt;
    return HedgeOf{ref.substr(0, 4), ref[0] == 'c'};
  });
  // The limits used below cross the opening quote, so an order of 100 shares fills at once and the
  // count has moved when the call returns.
  const auto order = [&](const char* action, double limit, const char* ref) {
    broker::FieldWriter w;
    testing::write_place_order(w, next_id++, "AAPL", action, 100, "LMT", limit, std::nullopt, ref);
    client->send(w);
    client->drain();
  };
  // The put's hedge goes to -100 and back to 0, the call's to 100 and back to 0. Each moves only
  // to its permitted side, although the fills are interleaved.
  order("SELL", 149.9, "put1:entry");
  order("BUY", 150.2, "call:entry");
  order("SELL", 149.9, "call:exit");
  order("BUY", 150.2, "put1:exit");
  EXPECT_TRUE(broker.hedge_side_breaches().empty());
  // The call's hedge sells what the put's sold short: short beyond its own, whatever the sum.
  order("BUY", 150.2, "put1:entry");  // the put's hedge buying first is its own fault too
  order("SELL", 149.9, "call:exit");
  const auto breaches = broker.hedge_side_breaches();
  // The call's breach is expected first although the put's hedge went wrong first: the list does
  // not follow the order of the fills.
  ASSERT_EQ(breaches.size(), 2u);
  EXPECT_NE(breaches[0].find("hedge call: its fills sold 100 shares more than it had bought"), std::string::npos)
      << breaches[0];
  EXPECT_NE(breaches[1].find("hedge put1: its fills bought back 100 shares more than it had sold"), std::string::npos)
      << breaches[1];

  // Shares of the user's that a hedge took as its own may be sold by it.
  order("BUY", 150.2, "cal2:entry");
  // Raises the count of cal2 from 100 to 200, so the two sales end at 0. Without it the second
  // sale would end at -100 and add a third breach.
  broker.count_as_programs("AAPL", 100, "cal2");
  order("SELL", 149.9, "cal2:exit");
  order("SELL", 149.9, "cal2:exit");
  EXPECT_EQ(broker.hedge_side_breaches().size(), 2u);
}

// Extra shares from the user's change of size count as the program's when they open the hedge and
// as the user's when they close it. Only a call is held, so buying is the way in.
TEST_F(OrderHandling, WhatTheUsersEnlargementOfTheProgramsOrderTradesIsTheUsersOnlyOnTheWayOut) {
  broker.add_position({.contract = option("AAPL", "C", 150, "20261218"), .quantity = 2, .avg_cost = 500});
  broker.add_position({.contract = stock("AAPL"), .quantity = 100, .avg_cost = 140});
  // An entry raised from 100 to 300: the strategy hedges all it bought.
  const int entry = place("BUY", "STP LMT", 152.0, 151.0);
  client->drain();
  // Done while the order still waits: its stop of 151.0 is above the last price of 150.00.
  broker.change_size_by_user(entry, 300);
  broker.fill_order(entry, 151.0);
  // Its stop-loss, placed for 300 and raised to 400 by the user, sells the user's 100 too.
  const int stop_loss = place("SELL", "STP LMT", 148.0, 148.5);
  client->drain();
  broker.change_size_by_user(stop_loss, 400);
  broker.fill_order(stop_loss, 148.5);
  client->drain();
  // 100 shares held plus 300 bought less 400 sold leaves nothing, so the position is gone.
  EXPECT_FALSE(broker.position("AAPL"));
  const auto stock = broker.program_stock();
  ASSERT_EQ(stock.size(), 1u);
  // The 200 added shares are included on the way in, which makes 300.
  EXPECT_EQ(stock[0].highest, 300);
  // Had the whole sale of 400 been charged to the program, the count would have ended at -100 and
  // been reported as a breach.
  EXPECT_EQ(stock[0].lowest, 0);
  EXPECT_TRUE(broker.hedge_side_breaches().empty());
}

}  // namespace
}  // namespace tarnwick::sim
