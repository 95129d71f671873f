// The simulated broker's faults of a trading day: orders that fill in parts, a restart into
// a new day, list end markers withheld, and a broker that stops reading its socket.
#include <gtest/gtest.h>

#include "sim/raw_client.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;

using testing::Fields;
using testing::of;
using testing::RawClient;

// Positions in the frames read here.
constexpr size_t kStatusStatus = 2, kStatusFilled = 3, kStatusRemaining = 4, kStatusAvg = 5;
// Index 0 is the message id. In an execution report the request and order ids follow, then eleven
// contract fields at 3 to 13, the execution id at 14 and four more texts, which puts the shares at
// 19.
constexpr size_t kExecShares = 19, kExecPrice = 20, kExecCum = 24, kExecAvg = 25;
// These count through the long completed order message, so a field added or removed before them
// there shifts both.
constexpr size_t kCompletedStatus = 77, kCompletedFilled = 87;

// Sends an order for 100 AAPL shares, the total behind the remaining quantities in the tests. A
// price given as nullopt is left to the writer as unset.
void place(RawClient& client, int id, std::string_view action, std::string_view type,
           std::optional<double> lmt, std::optional<double> aux, std::string_view ref = "") {
  broker::FieldWriter w;
  testing::write_place_order(w, id, "AAPL", action, 100, type, lmt, aux, ref);
  client.send(w);
}

// Gives each test its own broker on a free port, with AAPL quoted at 149.99 to 150.01, and one
// client connected with id 0. Tests place orders through the client, cause faults on the broker
// directly and then read the frames that result.
class DayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.set_price("AAPL", 150.0, 149.99, 150.01);
    port = broker.start();
    client = std::make_unique<RawClient>(port);
    ASSERT_FALSE(client->connect_api(0).empty());
  }
  std::vector<Fields> executions(RawClient& c) {
    // The six empty fields are filters left open, so nothing is narrowed by account, time, symbol,
    // type, exchange or side. The frames up to the end marker 55 come back, and callers pick the
    // executions out of them by id 11.
    c.send({"7", "3", "1", "0", "", "", "", "", "", ""});
    return c.until(55);
  }
  std::vector<Fields> completed(RawClient& c) {
    c.send({"99", "0"});
    return c.until(102);
  }

  SimBroker broker;
  int port = 0;
  std::unique_ptr<RawClient> client;
};

TEST_F(DayFaults, AnOrderFillsInPartsThenTheRestIsCancelled) {
  place(*client, 20, "BUY", "LMT", 140.0, std::nullopt, "TW:AAPL:EN");  // rests below the market
  // Throws away the frames of the placing, so that the next drain holds nothing but the two fills.
  client->drain();
  broker.fill_order(20, 139.5, 30);
  broker.fill_order(20, 139.8, 20);
  auto frames = client->drain();
  auto statuses = of(frames, 3);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0][kStatusStatus], "Submitted");
  EXPECT_EQ(statuses[0][kStatusFilled], "30");
  EXPECT_EQ(statuses[0][kStatusRemaining], "70");
  EXPECT_EQ(statuses[1][kStatusFilled], "50");
  EXPECT_EQ(statuses[1][kStatusRemaining], "50");
  EXPECT_EQ(statuses[1][kStatusAvg], "139.62");  // (30 * 139.5 + 20 * 139.8) / 50
  auto parts = of(frames, 11);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1][kExecShares], "20");
  EXPECT_EQ(parts[1][kExecPrice], "139.8");
  EXPECT_EQ(parts[1][kExecCum], "50");
  EXPECT_EQ(parts[1][kExecAvg], "139.62");
  EXPECT_NE(parts[0][14], parts[1][14]);  // each part its own execution id
  EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, 50);

  broker.cancel_by_user(20);
  frames = client->drain();
  // The cancel sends one more status and leaves the 50 filled shares standing, both in that status
  // and in the completed order. The two executions also stay listed.
  ASSERT_EQ(of(frames, 3).size(), 1u);
  EXPECT_EQ(of(frames, 3)[0][kStatusStatus], "Cancelled");
  EXPECT_EQ(of(frames, 3)[0][kStatusFilled], "50");
  auto done = of(completed(*client), 101);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][kCompletedStatus], "Cancelled");
  EXPECT_EQ(done[0][kCompletedFilled], "50");
  EXPECT_EQ(of(executions(*client), 11).size(), 2u);
}

TEST_F(DayFaults, TheRestOfAPartlyFilledOrderFillsLater) {
  // The limit lies above the market, so the order rests until fill_order is called.
  place(*client, 21, "SELL", "LMT", 160.0, std::nullopt);
  client->drain();
  broker.fill_order(21, 160.0, 40);
  broker.fill_order(21, 161.0, 500);  // more than is left: only the 60 left
  auto statuses = of(client->drain(), 3);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1][kStatusStatus], "Filled");
  EXPECT_EQ(statuses[1][kStatusFilled], "100");
  EXPECT_EQ(statuses[1][kStatusRemaining], "0");
  // The second fill is cut to 60 shares, so the average is (40 * 160 + 60 * 161) / 100 = 160.6.
  EXPECT_EQ(statuses[1][kStatusAvg], "160.6");
  auto done = of(completed(*client), 101);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][kCompletedStatus], "Filled");
  EXPECT_EQ(done[0][kCompletedFilled], "100");
}

TEST_F(DayFaults, WithAPartSizeTheMarketFillsAPartPerPriceChange) {
  broker.set_faults({.fill_part = 40});
  // The stop at 151 is above the market, so the order waits. The limit of 151.5 is above all three
  // asks that follow, so the part size alone decides how much fills.
  place(*client, 22, "BUY", "STP LMT", 151.5, 151.0);
  client->drain();
  broker.set_price("AAPL", 151.0, 150.9, 151.2);  // triggers: 40 at the ask
  broker.set_price("AAPL", 151.1, 151.0, 151.3);  // 40 more
  broker.set_price("AAPL", 151.0, 150.9, 151.1);  // the last 20
  auto frames = client->drain();
  auto parts = of(frames, 11);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0][kExecShares], "40");
  EXPECT_EQ(parts[0][kExecPrice], "151.2");
  EXPECT_EQ(parts[1][kExecPrice], "151.3");
  EXPECT_EQ(parts[2][kExecShares], "20");
  EXPECT_EQ(broker.order(22)->status, "Filled");
  // The average weighs each part by its size: (40 * 151.2 + 40 * 151.3 + 20 * 151.1) / 100 =
  // 151.22.
  EXPECT_DOUBLE_EQ(broker.order(22)->avg_fill_price, 151.22);
}

// A restart into a new day forgets orders, executions and completed orders, keeps the
// positions and never reuses a permanent id, with the listener down or staying up.
TEST_F(DayFaults, ANewDayForgetsTheDayAndKeepsThePositions) {
  // Besides the short stock position made below, this gives a second position that has to survive
  // the restart.
  broker.add_position({.contract = option("AAPL", "C", 150, "20261218"), .quantity = 2, .avg_cost = 512.0});
  // An order that did not come through the client; it must be forgotten like the client's own.
  const int user = broker.add_user_order(
      {.contract = stock("MSFT"), .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 500.0}});
  place(*client, 30, "SELL", "LMT", 149.0, std::nullopt);  // fills: 100 short
  place(*client, 31, "BUY", "STP LMT", 161.0, 160.0);      // works
  client->drain();
  // Read before the first restart, since the order is gone afterwards. Both rounds compare with
  // this value.
  const int last_perm = broker.order(31)->perm_id;
  ASSERT_TRUE(broker.order(user));

  for (auto down : {0ms, 300ms}) {
    SCOPED_TRACE(down.count());
    broker.restart_new_day(down);
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(broker.orders().empty());
    EXPECT_TRUE(broker.executions().empty());
    EXPECT_DOUBLE_EQ(broker.position("AAPL")->quantity, -100);
    EXPECT_DOUBLE_EQ(broker.position("AAPL", "OPT")->quantity, 2);
    if (down.count() > 0) {
      EXPECT_FALSE(broker.listening());
    }
    // After a 300 ms pause the port has to be open again before the client connects. In the round
    // without a pause this holds at once.
    ASSERT_TRUE(broker.wait_until([&] { return broker.listening(); }, 2s));

    client = std::make_unique<RawClient>(port);
    auto start = client->connect_api(0);
    // The highest order id used was 31, so the next valid id must be at least 32 although the
    // orders themselves are forgotten.
    EXPECT_GE(broker::parse_int(of(start, 9).at(0)[2]), 32);  // ids go on
    client->send({"16", "1"});
    EXPECT_EQ(of(client->until(53), 5).size(), 0u);
    EXPECT_EQ(of(executions(*client), 11).size(), 0u);
    EXPECT_EQ(of(completed(*client), 101).size(), 0u);
    client->send({"61", "1"});
    // The stock and the option position, still there in both rounds.
    EXPECT_EQ(of(client->until(62), 61).size(), 2u);

    // Gives 40 in the first round and 340 in the second, so the order ids differ between rounds.
    const int id = 40 + static_cast<int>(down.count());
    place(*client, id, "BUY", "STP LMT", 161.0, 160.0);
    client->drain();
    EXPECT_GT(broker.order(id)->perm_id, last_perm);
  }
}

struct EndCase {
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  ListEnd list;
  Withhold how;
  std::vector<bool> sent;  // end marker sent to each of two requests, then after reconnecting
};

// The four flags are rounds 0 to 3, with a new connection before round 2. Withholding the first
// request's marker starts over with the connection, hence false, true, false, true. Withholding
// for a connection ends with it, and withholding for good outlasts the reconnect.
const EndCase kEndCases[] = {
    {"OpenOrdersFirstRequest", ListEnd::kOpenOrders, Withhold::kFirstRequest, {false, true, false, true}},
    {"ExecutionsFirstRequest", ListEnd::kExecutions, Withhold::kFirstRequest, {false, true, false, true}},
    {"CompletedFirstRequest", ListEnd::kCompletedOrders, Withhold::kFirstRequest, {false, true, false, true}},
    {"OpenOrdersThisConnection", ListEnd::kOpenOrders, Withhold::kConnection, {false, false, true, true}},
    {"ExecutionsForGood", ListEnd::kExecutions, Withhold::kForGood, {false, false, false, false}},
    {"CompletedForGood", ListEnd::kCompletedOrders, Withhold::kForGood, {false, false, false, false}},
};

class WithheldEnd : public DayFaults, public ::testing::WithParamInterface<EndCase> {};

// Asks for the same list four times and notes whether its end marker came. The list's single item
// must arrive in each round, because only the marker is withheld.
TEST_P(WithheldEnd, IsLeftOutAsAskedWhileTheListIsSent) {
  const EndCase& c = GetParam();
  // Below the bid, so it fills at once, while the next order rests. Each of the three lists then
  // holds exactly one item.
  place(*client, 50, "SELL", "LMT", 149.0, std::nullopt);  // an execution and a completed order
  place(*client, 51, "BUY", "LMT", 140.0, std::nullopt);   // an open order
  client->drain();
  broker.withhold_end(c.list, c.how);
  const Fields request = c.list == ListEnd::kOpenOrders  ? Fields{"16", "1"}
                         : c.list == ListEnd::kExecutions ? Fields{"7", "3", "9", "0", "", "", "", "", "", ""}
                                                          : Fields{"99", "0"};
  const int item = c.list == ListEnd::kOpenOrders ? 5 : c.list == ListEnd::kExecutions ? 11 : 101;
  const int end = c.list == ListEnd::kOpenOrders ? 53 : c.list == ListEnd::kExecutions ? 55 : 102;
  std::vector<bool> sent;
  for (int round = 0; round < 4; ++round) {
    if (round == 2) {
      // The assignment destroys the old client before connect_api asks for id 0 again.
      client = std::make_unique<RawClient>(port);
      client->connect_api(0);
    }
    broker::FieldWriter w;
    for (const auto& f : request) w.put_string(f);
    client->send(w);
    // Reads what is there instead of waiting for the end marker, which in some rounds never comes.
    auto frames = client->drain();
    EXPECT_EQ(of(frames, item).size(), 1u) << "round " << round;
    sent.push_back(!of(frames, end).empty());
  }
  EXPECT_EQ(sent, c.sent);
  // Lifts the fault, even one set for good; the request after it must get its marker.
  broker.withhold_end(c.list, Withhold::kNone);
  broker::FieldWriter w;
  for (const auto& f : request) w.put_string(f);
  client->send(w);
  EXPECT_FALSE(of(client->drain(), end).empty());
}

INSTANTIATE_TEST_SUITE_P(Sim, WithheldEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StopReading, TheClientsSendsFillTheBuffersUntilTheBrokerReadsOnOrDrops) {
  // A small receive buffer lets the client's sends block after little data.
  SimBroker broker(SimConfig{.receive_buffer_bytes = 4096});
  const int port = broker.start();
  // Runs both ways out of the stall on the same broker. The drop comes last, and reading is
  // resumed after it as well.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "resume");
    RawClient client(port);
    client.connect_api(0);
    // The broker counts requests over all connections, so the second round cannot start from zero.
    const size_t before = broker.request_count();
    broker.stop_reading();
    EXPECT_FALSE(broker.reading());
    broker::FieldWriter w;
    w.put_int(49).put_int(1);  // reqCurrentTime
    const size_t sent = client.send_until_blocked(w.frame());
    EXPECT_GT(sent, 0u);
    // Bytes sent are frames times frame size, and must stay under 8 MiB. Without a bound the sends
    // would not be blocking on a broker that has stopped reading.
    EXPECT_LT(sent * w.frame().size(), 8u << 20);  // the buffers hold a bounded amount
    EXPECT_EQ(broker.request_count(), before);      // none of it read
    broker.send_error(-1, 2104, "Market data farm connection is OK:usfarm");  // sending goes on
    EXPECT_EQ(client.until(4).size(), 1u);
    if (drop) {
      // Dropped while still not reading, so the client sees the close with its requests unread.
      broker.drop_connections();
      EXPECT_TRUE(client.closed());
      broker.resume_reading();
    } else {
      broker.resume_reading();
      // The requests held in the buffers are not lost: once reading goes on, all of them are
      // counted and the time request is answered.
      EXPECT_TRUE(broker.wait_until([&] { return broker.request_count() >= before + sent; }, 5s));
      EXPECT_FALSE(client.until(49, 5s).empty());
    }
  }
}

}  // namespace
}  // namespace tarnwick::sim
