// What a client finds out after being away: the day's executions and completed orders,
// kept across connections, a restart of the broker and fills made while no client was
// connected; and the drops planned around a fill that the engine's tests inject.
#include <gtest/gtest.h>

#include "sim/raw_client.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;

using testing::Fields;
using testing::of;
using testing::RawClient;

// Mind the order of the prices: the limit comes first, then the stop (aux). The order is only sent
// here; a caller that needs it handled must drain afterwards.
void place(RawClient& client, int id, std::string_view action, double lmt, double aux,
           std::string_view order_ref) {
  broker::FieldWriter w;
  testing::write_place_order(w, id, "AAPL", action, 100, "STP LMT", lmt, aux, order_ref);
  client.send(w);
}

// Uses at(0), so a frame without fields throws and fails the test instead of reading out of
// bounds.
std::vector<std::string> ids(const std::vector<Fields>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.at(0));
  return out;
}

// The frames of a completed order are read at these positions (the "None" delta-neutral
// group shifts everything from continuousUpdate on by four).
constexpr size_t kRef = 22, kPermId = 23, kStatus = 77, kFilledQuantity = 87,
                 kCompletedTime = 94, kCompletedStatus = 95;

TEST(DayRecord, ExecutionsAndCompletedOrdersOutliveConnectionsARestartAndAnAbsentClient) {
  SimBroker broker;
  broker.set_price("AAPL", 150.0, 149.99, 150.01);
  // This order is cancelled while no client is connected, and it shows up only in the last
  // completed-orders request, the one that includes the user's own orders.
  const int user_order = broker.add_user_order(
      {.contract = stock("MSFT"),
       .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 500.0}});
  const int port = broker.start();
  {
    RawClient first(port);
    first.connect_api(0);
    // A sell stop triggers at or below its stop price: 150 is already under 151. The bid of 149.99
    // is above the limit of 149, hence the execution price checked below.
    place(first, 11, "SELL", 149.0, 151.0, "TW:AAPL:SL1");   // fills at once at the bid
    place(first, 12, "BUY", 161.0, 160.0, "TW:AAPL:EN");     // rests, then is cancelled
    place(first, 13, "SELL", 139.5, 140.0, "TW:AAPL:SL2");   // fills while nobody is connected
    // Waits until the three orders are handled, so that the cancel finds order 12 resting.
    first.drain();
    first.send({"4", "1", "12"});
    first.drain();
  }
  broker.cancel_by_user(user_order);
  broker.stop();
  EXPECT_EQ(broker.start(port), port);
  // The old connection must be gone before the price moves, or order 13 would not fill in the
  // client's absence.
  ASSERT_TRUE(broker.wait_until([&] { return broker.connection_count() == 0; }, 2s));
  // The bid of 139.8 is still above the limit of 139.5, so the order can fill once triggered.
  broker.set_price("AAPL", 139.9, 139.8, 140.0);  // the stop at 140 triggers; the bid is better
  ASSERT_EQ(broker.order(13)->status, "Filled");

  RawClient later(port);
  later.connect_api(0);
  // Asks for executions with request id 5001, client 0 and the six other filters empty. The answer
  // pairs each execution (11) with its commission report (59) and closes with 55.
  later.send({"7", "3", "5001", "0", "", "", "", "", "", ""});
  auto answer = later.until(55);
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"11", "59", "11", "59", "55"}));
  auto executions = of(answer, 11);
  ASSERT_EQ(executions.size(), 2u);
  // In an execution frame the checks use field 1 for the request id, 20 for the price, 21 for the
  // permId and 26 for the order reference.
  EXPECT_EQ(executions[0][1], "5001");
  EXPECT_EQ(executions[0][26], "TW:AAPL:SL1");
  EXPECT_EQ(executions[0][20], "149.99");
  EXPECT_EQ(executions[1][26], "TW:AAPL:SL2");
  EXPECT_EQ(executions[1][20], "139.8");
  EXPECT_EQ(executions[1][21], std::to_string(broker.order(13)->perm_id));
  EXPECT_EQ(answer.back(), (Fields{"55", "1", "5001"}));

  later.send({"99", "1"});  // only the API's orders
  auto completed = later.until(102);
  ASSERT_EQ(ids(completed), (std::vector<std::string>{"101", "101", "101", "102"}));
  EXPECT_EQ(completed.back(), Fields{"102"});
  const struct {
    int order_id;
    const char* ref;
    const char* status;
    const char* filled;
  } expected[] = {{11, "TW:AAPL:SL1", "Filled", "100"},
                  {12, "TW:AAPL:EN", "Cancelled", "0"},
                  {13, "TW:AAPL:SL2", "Filled", "100"}};
  // Rows are matched by position, so the completed orders must also come in this sequence.
  for (size_t i = 0; i < 3; ++i) {
    const Fields& f = completed[i];
    EXPECT_EQ(f.size(), 96u);
    EXPECT_EQ(f[2], "AAPL");
    EXPECT_EQ(f[kRef], expected[i].ref);
    EXPECT_EQ(f[kPermId], std::to_string(broker.order(expected[i].order_id)->perm_id));
    EXPECT_EQ(f[kStatus], expected[i].status);
    EXPECT_EQ(f[kFilledQuantity], expected[i].filled);
    EXPECT_FALSE(f[kCompletedTime].empty());
  }
  // The text is compared exactly, including its trailing newline.
  EXPECT_EQ(completed[1][kCompletedStatus], "Cancelled by System:\n");
  EXPECT_EQ(completed[0][15], "149");  // lmtPrice
  EXPECT_EQ(completed[0][16], "151");  // auxPrice

  // The three orders of the API and the cancelled MSFT order make four.
  later.send({"99", "0"});  // the user's own orders too
  EXPECT_EQ(of(later.until(102), 101).size(), 4u);
  // With no working order left, the open-order answer is its end marker (53) alone.
  later.send({"16", "1"});  // none of them is still working
  EXPECT_EQ(ids(later.until(53)), std::vector<std::string>{"53"});
}

// Both orders fill at once and give one execution per side: the sell stop at 151 is above the
// price of 150, the buy stop at 149 below it. After the message id, version and request id, a
// request holds client, account, time, symbol, type, exchange and side.
TEST(DayRecord, ExecutionFiltersSelectAsTheBrokerDoes) {
  SimBroker broker;
  broker.set_price("AAPL", 150.0, 149.99, 150.01);
  RawClient client(broker.start());
  client.connect_api(0);
  place(client, 1, "SELL", 149.0, 151.0, "TW:AAPL:SL");
  place(client, 2, "BUY", 151.0, 149.0, "TW:AAPL:EN");
  client.drain();
  ASSERT_EQ(broker.executions().size(), 2u);
  const struct {
    const char* name;
    std::initializer_list<std::string_view> request;
    size_t count;
  } cases[] = {
      {"no filter", {"7", "3", "1", "0", "", "", "", "", "", ""}, 2},
      {"the account", {"7", "3", "1", "0", "DU1234567", "", "", "", "", ""}, 2},
      {"another account", {"7", "3", "1", "0", "DU999", "", "", "", "", ""}, 0},
      {"another client", {"7", "3", "1", "9", "", "", "", "", "", ""}, 0},
      {"since midnight", {"7", "3", "1", "0", "", "20000101-00:00:00", "", "", "", ""}, 2},
      {"after now", {"7", "3", "1", "0", "", "29991231 23:59:59", "", "", "", ""}, 0},
      {"symbol and type", {"7", "3", "1", "0", "", "", "AAPL", "STK", "", ""}, 2},
      {"another symbol", {"7", "3", "1", "0", "", "", "MSFT", "", "", ""}, 0},
      {"the execution's exchange", {"7", "3", "1", "0", "", "", "", "", "ISLAND", ""}, 2},
      {"another exchange", {"7", "3", "1", "0", "", "", "", "", "NYSE", ""}, 0},
      {"side SELL", {"7", "3", "1", "0", "", "", "", "", "", "SELL"}, 1},
      {"side SLD", {"7", "3", "1", "0", "", "", "", "", "", "SLD"}, 1},
      {"side BOT", {"7", "3", "1", "0", "", "", "", "", "", "BOT"}, 1},
  };
  // Reading through the end marker (55) leaves nothing of one answer for the next case, although
  // all requests use the same id.
  for (const auto& c : cases) {
    client.send(c.request);
    EXPECT_EQ(of(client.until(55), 11).size(), c.count) << c.name;
  }
}

// --- planned drops

class PlannedDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.set_price("AAPL", 150.0, 149.99, 150.01);
    port = broker.start();
  }
  std::unique_ptr<RawClient> connect() {
    auto client = std::make_unique<RawClient>(port);
    client->connect_api(0);
    return client;
  }
  // A resting entry that fills when the price reaches 151.
  void rest_entry(RawClient& client, int id) {
    // The drain makes sure the order rests before a test plans a drop or moves the price.
    place(client, id, "BUY", 151.5, 151.0, "TW:AAPL:EN");
    client.drain();
  }
  // The last price of 151 reaches the buy stop, and the ask of 151.01 is within the limit of
  // 151.5.
  void fill_entry() { broker.set_price("AAPL", 151.0, 150.99, 151.01); }

  SimBroker broker;
  int port = 0;
};

// Cuts the connection after 0, 1, 2, 3 and 4 frames of the fill step, with a new client and order
// id each time, and checks that the client saw exactly that many.
TEST_F(PlannedDrop, AfterEveryFrameOfAFillTheListenerStayingUp) {
  // The fill step: execDetails, commissionReport, openOrder and orderStatus "Filled".
  const std::vector<std::string> fill_step{"11", "59", "5", "3"};
  for (int n = 0; n <= 4; ++n) {
    auto client = connect();
    rest_entry(*client, 10 + n);
    broker.plan_drop({.from = DropPlan::From::kFill, .order_ref_contains = ":EN", .frames = n});
    fill_entry();
    std::vector<std::string> seen;
    while (auto f = client->next(1s)) seen.push_back(f->at(0));
    // The trigger's Submitted reports come before the fill's moment.
    std::vector<std::string> expected{"5", "3"};
    // For n = 2 the client should see 5, 3, 11, 59 and then the close.
    expected.insert(expected.end(), fill_step.begin(), fill_step.begin() + n);
    EXPECT_EQ(seen, expected) << n;
    EXPECT_EQ(broker.planned_drops_done(), n + 1);
    // The fill stands in the broker however little of it the client was told.
    EXPECT_EQ(broker.order(10 + n)->status, "Filled") << n;
    // Back under the stop price of 151, so that the next round's entry rests instead of triggering
    // on arrival.
    broker.set_price("AAPL", 150.0, 149.99, 150.01);
  }
  auto again = connect();  // the listener stayed up; the plan served its one fill
  rest_entry(*again, 20);
  fill_entry();
  EXPECT_EQ(of(again->drain(), 11).size(), 1u);
  EXPECT_EQ(broker.planned_drops_done(), 5);
}

// In both runs the client sees the same thing, a closed connection and no answer, but the order
// exists only in the second. The differing ids keep the runs apart.
TEST_F(PlannedDrop, ARequestLostOnTheWayOrHandledWithoutAnAnswer) {
  for (bool lost : {true, false}) {
    auto client = connect();
    const int id = lost ? 30 : 31;
    broker.plan_drop({.from = DropPlan::From::kNow,
                      .count = DropPlan::Count::kReceived,
                      .frames = 1,
                      .request_name = "placeOrder",
                      .discard_last = lost});
    client->send({"49", "1"});  // not counted: answered
    EXPECT_EQ(client->until(49).size(), 1u);
    // With the price at 150 a buy stop at 161 rests, so no fill gets mixed in.
    place(*client, id, "BUY", 160.0, 161.0, "TW:AAPL:EN");
    EXPECT_TRUE(client->closed());
    // The request is on record even when it was discarded, so the order's presence is what tells
    // the two cases apart.
    EXPECT_TRUE(broker.wait_for_request(
        [&](const Request& r) { return r.name == "placeOrder" && r.int_field(1) == id; }, 1s));
    EXPECT_EQ(broker.order(id).has_value(), !lost) << lost;
  }
}

TEST_F(PlannedDrop, TheBrokerGoesDownWithTheDropAndComesBackWithItsDay) {
  auto client = connect();
  rest_entry(*client, 40);
  broker.plan_drop({.from = DropPlan::From::kFill, .frames = 2, .listener_down = 300ms});
  fill_entry();
  EXPECT_TRUE(client->closed());
  // The listener may close a little after the connection, so the test waits before it expects a
  // refusal.
  EXPECT_TRUE(broker.wait_until([&] { return !broker.listening(); }, 1s));
  EXPECT_THROW(RawClient refused(port), std::runtime_error);
  EXPECT_TRUE(broker.wait_until([&] { return broker.listening(); }, 2s));
  auto back = connect();
  back->send({"7", "3", "1", "0", "", "", "", "", "", ""});
  // The drop cut the fill short after two frames, yet its execution can still be requested after
  // the outage.
  EXPECT_EQ(of(back->until(55), 11).size(), 1u);

  broker.restart_listener(200ms);  // from the control API: closed by the time it returns
  EXPECT_FALSE(broker.listening());
  EXPECT_TRUE(back->closed());
  EXPECT_THROW(RawClient refused(port), std::runtime_error);
  EXPECT_TRUE(broker.wait_until([&] { return broker.listening(); }, 2s));
  EXPECT_NO_THROW(connect());
}

// Ids counted again from 30 lie below the resting order 40, so a client that trusts the next valid
// id could run into an id still in use. The test covers both outcomes of reusing it.
TEST_F(PlannedDrop, ARestartWhoseIdsRollBackKeepsItsOrdersAndHandsOutTheirIdsAgain) {
  auto client = connect();
  rest_entry(*client, 40);
  broker.restart_rolling_back_ids(30, 100ms);
  EXPECT_TRUE(client->closed());
  EXPECT_TRUE(broker.wait_until([&] { return broker.listening(); }, 2s));
  RawClient back(port);
  const auto session = back.connect_api(0);
  const auto valid = of(session, 9);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0][2], "30");  // below the order it still works
  ASSERT_TRUE(broker.order(40));
  EXPECT_EQ(broker.order(40)->status, "PreSubmitted");
  // Under the working order's id: the other side is refused, the same side changes it.
  place(back, 40, "SELL", 140.0, 141.0, "TW:AAPL:SL");
  // Field 3 of an error frame holds the code; 103 is the API's duplicate order id.
  const auto refused = of(back.drain(), 4);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][3], "103");
  place(back, 40, "BUY", 152.5, 152.0, "TW:AAPL:EN2");
  back.drain();
  // The second order under id 40 changed the first one: it has the new limit of 152.5, and there
  // is still a single order.
  EXPECT_EQ(broker.order(40)->spec.lmt_price, 152.5);
  EXPECT_EQ(broker.orders().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::sim
