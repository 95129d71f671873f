// The simulated broker's sessions: handshake, what a session is sent unasked, positions,
// account updates, market data, orders outliving connections, faults and the record of
// requests.
#include <gtest/gtest.h>

#include <thread>

#include "sim/raw_client.h"
#include "sim/sim_broker.h"

namespace tarnwick::sim {
namespace {

using namespace std::chrono_literals;

using testing::Fields;
using testing::of;
using testing::RawClient;

// An empty frame becomes an empty string instead of being indexed, so the result keeps one entry
// per frame and can be compared with a whole expected sequence.
std::vector<std::string> ids(const std::vector<Fields>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.empty() ? "" : f[0]);
  return out;
}

// Sends a stop-limit order for 100 AAPL, with the limit in lmt and the stop in aux, and returns
// without waiting for an answer. A caller that needs the order to be in the book reads the
// client's frames first.
int place(RawClient& client, int id, std::string_view action, double lmt, double aux) {
  broker::FieldWriter w;
  testing::write_place_order(w, id, "AAPL", action, 100, "STP LMT", lmt, aux);
  client.send(w);
  return id;
}

// --- handshake

struct GreetingCase {
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
  // messages instead of the raw bytes of the struct.
  friend void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int min_version, max_version;
  // With no value here the broker answers with its own version; with one it answers that version,
  // whatever range was offered.
  std::optional<int> fault_version;
  std::optional<std::string> answer;  // none: the broker closes
};

// The offered range must contain 151: 100 to 157 is answered with 151, while 100 to 150 ends one
// short and is closed. The last row is answered with 157 although the client offered no more than
// 151.
const GreetingCase kGreetings[] = {
    {"RangeUpTo151", 100, 151, std::nullopt, "151"},
    {"RangeBeyond151", 100, 157, std::nullopt, "151"},
    {"Exactly151", 151, 151, std::nullopt, "151"},
    {"RangeBelow151", 100, 150, std::nullopt, std::nullopt},
    {"AnotherVersionInjected", 100, 151, 157, "157"},
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, IsAnsweredWithTheServerVersionAndTime) {
  const GreetingCase& c = GetParam();
  SimBroker broker({.connection_time = "20250323 22:21:01 Greenwich Mean Time"});
  // Set before the client connects, so that the fault is in force when the greeting is read.
  broker.set_faults({.server_version = c.fault_version});
  RawClient client(broker.start());
  client.send_greeting(c.min_version, c.max_version);
  if (!c.answer) {
    // A refused greeting gets no version frame at all; the closed socket is the whole answer.
    EXPECT_TRUE(client.closed());
    return;
  }
  auto answer = client.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Fields{*c.answer, "20250323 22:21:01 Greenwich Mean Time"}));
  auto greeting = broker.wait_for_request("handshake", 2s);
  ASSERT_TRUE(greeting);
  // The record keeps the greeting as text: a range of 100 and 151 gives "v100..151", and equal
  // bounds of 151 give "v151" without the dots.
  EXPECT_EQ(greeting->fields[0], "v" + std::to_string(c.min_version) +
                                     (c.min_version == c.max_version ? "" : ".." + std::to_string(c.max_version)));
}

INSTANTIATE_TEST_SUITE_P(Sim, Greeting, ::testing::ValuesIn(kGreetings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Session, StartApiBringsAccountsNextValidIdAndFarmNotices) {
  SimBroker broker({.accounts = {"DU111", "DU222"}, .next_valid_id = 40});
  RawClient client(broker.start());
  // The frames come back in the order sent, and field 0 of each is its message id. That makes the
  // id list a check of both content and order.
  auto frames = client.connect_api(0);
  EXPECT_EQ(ids(frames), (std::vector<std::string>{"15", "9", "4", "4", "4"}));
  EXPECT_EQ(frames[0], (Fields{"15", "1", "DU111,DU222"}));
  EXPECT_EQ(frames[1], (Fields{"9", "1", "40"}));
  EXPECT_EQ(frames[2], (Fields{"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm"}));
  auto start = broker.wait_for_request("startApi", 2s);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->client_id, 0);
  // The third field is the client id, which the broker also parsed into client_id above.
  EXPECT_EQ(start->fields, (Fields{"71", "2", "0", ""}));
}

TEST(Session, LiveAccountAndVerbatimAccountText) {
  SimBroker broker({.accounts = {"U7654321"}});
  RawClient first(broker.start());
  EXPECT_EQ(first.connect_api(0).front(), (Fields{"15", "1", "U7654321"}));
  // The second argument replaces the joined account list as it stands, trailing comma included.
  // The connected session learns of it when it asks again with request 17.
  broker.set_accounts({"DU1", "DU2"}, "DU1,DU2,");
  first.send({"17", "1"});
  EXPECT_EQ(first.until(15).back(), (Fields{"15", "1", "DU1,DU2,"}));
}

TEST(Session, ReqIdsAnswersAboveEveryIdSeen) {
  SimBroker broker;
  RawClient client(broker.start());
  client.connect_api(0);
  // The broker's ids start at 1 by default, so an answer of 26 can come only from having seen
  // order 25. Both requests travel on one connection, which keeps them in order.
  place(client, 25, "BUY", 1.0, 2.0);
  client.send({"8", "1", "1"});
  EXPECT_EQ(client.until(9).back(), (Fields{"9", "1", "26"}));
}

TEST(Session, DuplicateClientIdIsRefusedWith326) {
  SimBroker broker;
  int port = broker.start();
  RawClient first(port);
  first.connect_api(3);
  RawClient second(port);
  // Only the handshake is done here, so that the refusal is left in the stream for the test to
  // read.
  second.handshake(3);
  auto error = second.next();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)[3], "326");
  EXPECT_TRUE(second.closed());
  // Another id is accepted while the first session is still connected, which shows that the
  // refusal concerns the id and not the number of sessions.
  RawClient other(port);
  EXPECT_FALSE(other.connect_api(4).empty());
}

TEST(Session, AStalledOrWithheldHandshakeNeverCompletes) {
  SimBroker broker;
  int port = broker.start();
  broker.set_faults({.stall_handshake = true});
  RawClient stalled(port);
  stalled.send_greeting();
  EXPECT_FALSE(stalled.next(300ms));
  // Getting no frame could also mean a closed socket, so this tells a stalled handshake from a
  // refused one.
  EXPECT_FALSE(stalled.closed(10ms));

  // The whole set of faults is replaced, so the stall ends here for new connections without being
  // switched off by name.
  broker.set_faults({.withhold_next_valid_id = true});
  RawClient withheld(port);
  withheld.handshake(0);
  auto frames = withheld.drain();
  EXPECT_EQ(ids(frames), (std::vector<std::string>{"15", "4", "4", "4"}));
  // Asking for the id outright must not get round the fault either.
  withheld.send({"8", "1", "1"});
  EXPECT_TRUE(of(withheld.drain(), 9).empty());
}

TEST(Session, OpenOrdersMayComeBeforeNextValidId) {
  SimBroker broker({.open_orders_at_connect = true});
  broker.add_user_order({.contract = stock("AAPL"),
                         .spec = {.action = "SELL", .total_quantity = 100, .order_type = "LMT", .lmt_price = 200.0}});
  RawClient client(broker.start());
  // The order and its status, messages 5 and 3, come before the account list. A client that waits
  // for the next valid id must therefore cope with orders that arrive earlier.
  EXPECT_EQ(ids(client.connect_api(0)), (std::vector<std::string>{"5", "3", "15", "9", "4", "4", "4"}));
}

// --- positions and account updates

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // The option is given its own market price, while the stock below is valued at the symbol's
    // last price. The tests index the reports in this order, option first.
    broker.add_position({.contract = option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31,
                         .market_price = 5.40});
    broker.add_position({.contract = stock("AAPL"), .quantity = 100, .avg_cost = 148.0});
    broker.set_price("AAPL", 150.0);
    client = std::make_unique<RawClient>(broker.start());
    client->connect_api(0);
  }
  // Declared before the client, so that the client is destroyed first and the broker outlives it.
  SimBroker broker;
  // A pointer, because the client can be built only once start() has returned the port.
  std::unique_ptr<RawClient> client;
};

TEST_F(Account, PositionsListOptionAndStockThenEnd) {
  client->send({"61", "1"});
  auto frames = client->until(62);
  ASSERT_EQ(ids(frames), (std::vector<std::string>{"61", "61", "62"}));
  // In a position frame the account is field 2 and the contract begins at field 3; quantity and
  // average cost are the last two.
  const Fields& opt = frames[0];
  EXPECT_EQ(opt.size(), 16u);
  EXPECT_EQ(opt[2], "DU1234567");
  EXPECT_EQ(opt[4], "AAPL");
  EXPECT_EQ(opt[5], "OPT");
  EXPECT_EQ(opt[6], "20250117");
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[7]), 150.0);
  EXPECT_EQ(opt[8], "C");
  EXPECT_EQ(opt[9], "100");
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[14]), 2);
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[15]), 512.31);
  EXPECT_NE(opt[3], frames[1][3]);  // each instrument has its own conId
  EXPECT_EQ(frames[1][5], "STK");

  // A quantity of zero is still reported, once, because a subscriber has no other way to learn
  // that the position is gone.
  broker.add_position({.contract = option("AAPL", "C", 150, "20250117"), .quantity = 0});
  auto change = client->drain();
  ASSERT_EQ(of(change, 61).size(), 1u);
  EXPECT_EQ(broker::parse_double(of(change, 61)[0][14]), 0);
  client->send({"64", "1"});  // cancelPositions: no more reports
  // add_position reports from the test's own thread, so the cancel has to be taken by the broker
  // before the next position is added.
  client->drain();
  broker.add_position({.contract = stock("MSFT"), .quantity = 5, .avg_cost = 1});
  EXPECT_TRUE(of(client->drain(), 61).empty());
}

TEST_F(Account, AccountUpdatesDownloadThenFollowFills) {
  // Replaces the starting value of 100000.00 before the subscription, so that the new value is
  // part of the download.
  broker.set_account_value("DU1234567", "NetLiquidation", "123456.78");
  client->send({"6", "2", "1", "DU1234567"});
  auto frames = client->until(54);
  auto values = of(frames, 6);
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], (Fields{"6", "2", "AccountCode", "DU1234567", "", "DU1234567"}));
  EXPECT_EQ(values[1], (Fields{"6", "2", "NetLiquidation", "123456.78", "USD", "DU1234567"}));
  auto portfolio = of(frames, 7);
  ASSERT_EQ(portfolio.size(), 2u);
  // Here the account is the last field, so the contract's fields stand one place earlier than in a
  // position frame: the type is field 4, not 5.
  const Fields& opt = portfolio[0];
  EXPECT_EQ(opt.size(), 20u);
  EXPECT_EQ(opt[4], "OPT");
  EXPECT_EQ(opt[7], "C");
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[13]), 2);      // position
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[14]), 5.40);   // marketPrice
  EXPECT_DOUBLE_EQ(broker::parse_double(opt[15]), 1080);   // marketValue: 2 x 5.40 x 100
  // The average cost of an option already includes its multiplier of 100, so it is multiplied by
  // the two contracts alone: 1080 - 1024.62 = 55.38.
  EXPECT_NEAR(broker::parse_double(opt[17]), 1080 - 2 * 512.31, 1e-9);  // unrealizedPNL
  EXPECT_EQ(opt[19], "DU1234567");
  const Fields& stk = portfolio[1];
  EXPECT_EQ(stk[7], "0");  // the broker's right for a stock
  EXPECT_DOUBLE_EQ(broker::parse_double(stk[14]), 150.0);  // the last price
  // 100 shares at 150 against a cost of 148 each.
  EXPECT_DOUBLE_EQ(broker::parse_double(stk[17]), 200.0);
  EXPECT_EQ(of(frames, 8).size(), 1u);
  EXPECT_EQ(frames.back(), (Fields{"54", "1", "DU1234567"}));

  place(*client, 10, "SELL", 149.0, 151.0);  // stop above the market: fills at once at the bid, 150
  auto after = of(client->drain(), 7);
  // The fill touches the stock alone, so the option's line is not sent again. The closed position
  // is reported with quantity 0, which is how its realized profit reaches the client.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][4], "STK");
  EXPECT_DOUBLE_EQ(broker::parse_double(after[0][13]), 0);
  EXPECT_DOUBLE_EQ(broker::parse_double(after[0][18]), 100 * (150.0 - 148.0));  // realizedPNL

  // The third field is the subscribe flag: 1 above started the updates and 0 ends them.
  client->send({"6", "2", "0", "DU1234567"});
  client->drain();
  broker.add_position({.contract = stock("MSFT"), .quantity = 5, .avg_cost = 1});
  EXPECT_TRUE(of(client->drain(), 7).empty());
}

// --- market data

TEST(MarketData, TicksForTheSymbolFromRequestOnAndOnlyForChanges) {
  SimBroker broker;
  // The arguments are last, bid and ask, in that order.
  broker.set_price("AAPL", 150.0, 149.9, 150.1);
  broker.reject_market_data("NOPE");
  RawClient client(broker.start());
  client.connect_api(0);
  // Only the request id and the symbol vary; the remaining fields ask for a plain US stock without
  // extra tick types.
  auto subscribe = [&](std::string_view id, std::string_view symbol) {
    client.send({"1", "11", id, "0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "0", "0", ""});
  };
  subscribe("1001", "AAPL");
  auto frames = client.drain();
  // After the two introductory frames come three pairs of price and size, for bid, ask and last.
  EXPECT_EQ(ids(frames), (std::vector<std::string>{"81", "58", "1", "2", "1", "2", "1", "2"}));
  // Field 3 is the kind of tick: 1 is the bid, 2 the ask and 4 the last price. Size frames count
  // differently, with 0 for the bid size.
  EXPECT_EQ(frames[2], (Fields{"1", "6", "1001", "1", "149.9", "100", "1"}));
  EXPECT_EQ(frames[3], (Fields{"2", "6", "1001", "0", "100"}));
  EXPECT_EQ(frames[4][3], "2");
  EXPECT_EQ(frames[6], (Fields{"1", "6", "1001", "4", "150", "100", "0"}));

  broker.set_price("AAPL", 151.25, 149.9, 151.3);  // bid unchanged
  auto ticks = of(client.drain(), 1);
  // Ask and last moved, from 150.1 to 151.3 and from 150 to 151.25, so two price ticks are due and
  // none for the bid.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0][3], "2");
  EXPECT_EQ(ticks[1][3], "4");
  EXPECT_EQ(ticks[1][4], "151.25");

  // A point ends with the last price, unlike set_price, which begins with it. No interval is
  // given, so the path moves only when the test steps it.
  broker.set_price_path("AAPL", {.points = {{150, 151, 150.5}, {151, 152, 151.5}}});
  EXPECT_TRUE(broker.step_price("AAPL"));
  EXPECT_EQ(broker.quote("AAPL")->last, 150.5);
  EXPECT_TRUE(broker.step_price("AAPL"));
  // The two points are used up, so a third step reports that nothing is left.
  EXPECT_FALSE(broker.step_price("AAPL"));
  EXPECT_EQ(of(client.drain(), 1).back()[4], "151.5");

  client.send({"2", "2", "1001"});  // cancelMktData
  client.drain();
  broker.set_price("AAPL", 140.0);
  EXPECT_TRUE(client.drain().empty());

  subscribe("1002", "NOPE");
  auto refused = client.drain();
  // The error is the only frame: a refused symbol gets none of the introductory frames that AAPL
  // got.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][2], "1002");
  EXPECT_EQ(refused[0][3], "200");
}

TEST(MarketData, ATimedPathStepsByItself) {
  SimBroker broker;
  broker.set_price_path("AAPL", {.points = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, .interval = 5ms});
  broker.start();
  // There is no quote until the first step, hence the check before reading it. The condition may
  // call the broker because wait_until runs it without holding the broker's mutex.
  EXPECT_TRUE(broker.wait_until([&] { return broker.quote("AAPL") && broker.quote("AAPL")->last == 3; }, 2s));
}

// --- orders outlive connections

TEST(Persistence, OrdersKeepTheirIdsAcrossConnectionsAndARestart) {
  SimBroker broker;
  broker.set_price("AAPL", 150.0);
  // Belongs to no client connection and has a fixed permanent id, so its entry in the lists below
  // is known in advance.
  int user_order = broker.add_user_order(
      {.contract = stock("MSFT"),
       .spec = {.action = "SELL", .total_quantity = 10, .order_type = "LMT", .lmt_price = 500.0},
       .perm_id = 555000111});
  int port = broker.start();
  std::string perm_id;
  {
    // The inner scope closes this connection while its order is still working: the stop of 149
    // lies below the market of 150, so a sell is not triggered.
    RawClient first(port);
    first.connect_api(0);
    place(first, 7, "SELL", 148.5, 149.0);
    auto placed = of(first.drain(), 5);
    ASSERT_EQ(placed.size(), 1u);
    perm_id = placed[0][25];
  }
  auto list_orders = [&](RawClient& client) {
    // Asks for the open orders of every client, since the second and third sessions must also see
    // the one placed in the platform.
    client.send({"16", "1"});
    auto frames = client.until(53);
    std::vector<std::pair<std::string, std::string>> out;  // orderId, permId
    for (const auto& f : of(frames, 5)) out.emplace_back(f[1], f[25]);
    // Every open order is listed together with one status frame, so the two counts must agree.
    EXPECT_EQ(of(frames, 3).size(), out.size());
    return out;
  };
  std::vector<std::pair<std::string, std::string>> expected{{std::to_string(user_order), "555000111"},
                                                            {"7", perm_id}};
  {
    RawClient second(port);
    second.connect_api(0);
    EXPECT_EQ(list_orders(second), expected);
    // Stopping closes the sockets but leaves the order book in the broker object, which is what
    // the restart relies on.
    broker.stop();
    EXPECT_TRUE(second.closed());
  }
  // The listener must be gone too, not just the sessions.
  EXPECT_THROW(RawClient refused(port), std::runtime_error);
  // The old port is asked for again, as a client that reconnects would expect.
  EXPECT_EQ(broker.start(port), port);
  RawClient third(port);
  third.connect_api(0);
  EXPECT_EQ(list_orders(third), expected);
  // The broker's next valid id stays above the ids it has seen.
  EXPECT_GT(broker.next_valid_id(), 7);
}

TEST(Persistence, ClientZeroSeesEveryOrderOthersOnlyTheirOwn) {
  SimBroker broker;
  broker.set_price("AAPL", 150.0);
  int port = broker.start();
  RawClient zero(port), five(port), seven(port);
  zero.connect_api(0);
  five.connect_api(5);
  seven.connect_api(7);
  // With the market at 150 the stop of 149 is not reached, so the order rests and the sessions can
  // be compared.
  place(five, 3, "SELL", 148.5, 149.0);
  five.drain();
  EXPECT_EQ(of(zero.drain(), 5).size(), 1u);
  EXPECT_TRUE(seven.drain().empty());

  seven.send({"5", "1"});  // reqOpenOrders: its own, none
  EXPECT_TRUE(of(seven.until(53), 5).empty());
  seven.send({"4", "1", "3"});  // not its order
  auto refused = seven.drain();
  // The order exists, but for this session it is answered as one that cannot be found.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][3], "10147");

  // 148.9 is below the stop of 149 and still above the limit of 148.5, so the order is triggered
  // and can fill.
  broker.set_price("AAPL", 148.9);  // fills
  EXPECT_EQ(of(five.drain(), 11).size(), 1u);
  auto seen_by_zero = zero.drain();
  EXPECT_EQ(of(seen_by_zero, 11).size(), 1u);
  EXPECT_EQ(of(seen_by_zero, 3).back()[2], "Filled");
  // The status names the client that placed the order, not the session that receives it.
  EXPECT_EQ(of(seen_by_zero, 3).back()[9], "5");  // clientId
  EXPECT_TRUE(seven.drain().empty());
}

TEST(Persistence, UserCancelInThePlatformIsReportedWith202) {
  SimBroker broker;
  RawClient client(broker.start());
  client.connect_api(0);
  // No price is set for AAPL, so nothing can trigger the stop and the order stays open until it is
  // cancelled.
  place(client, 4, "BUY", 200.0, 199.0);
  client.drain();
  broker.cancel_by_user(4);
  auto frames = client.drain();
  // The error comes before the status, so a client sees the reason first.
  EXPECT_EQ(ids(frames), (std::vector<std::string>{"4", "3"}));
  EXPECT_EQ(frames[0][3], "202");
  EXPECT_EQ(frames[1][2], "Cancelled");
}

// --- faults

TEST(Faults, DropAtOnceOrAfterFrames) {
  SimBroker broker;
  int port = broker.start();
  // With a count of zero the connection is closed as it is accepted, before any greeting is read.
  broker.set_faults({.drop_after_frames = 0});
  RawClient at_once(port);
  EXPECT_TRUE(at_once.closed());

  broker.set_faults({.drop_after_frames = 3});  // version, managedAccounts, nextValidId
  RawClient after_three(port);
  auto frames = after_three.connect_api(0);
  EXPECT_EQ(ids(frames), (std::vector<std::string>{"15", "9"}));  // no farm notices, no currentTime
  EXPECT_TRUE(after_three.closed());

  // Clearing the faults affects connections accepted from now on, as the frame limit is copied to
  // a connection when it is accepted.
  broker.set_faults({});
  RawClient live(port), later(port);
  live.connect_api(0);
  later.connect_api(5);
  // Dropped connections are not counted, so the two that remain are the ones just opened.
  EXPECT_TRUE(broker.wait_until([&] { return broker.connection_count() == 2; }, 2s));
  broker.drop_connections();
  EXPECT_TRUE(live.closed());
  EXPECT_TRUE(later.closed());

  RawClient mid_session(port);
  mid_session.connect_api(0);
  // The count starts here, whatever the session was sent before: two of the three errors below go
  // out and the third is discarded.
  broker.drop_connections_after(2);
  broker.send_error(-1, 2104, "one");
  broker.send_error(-1, 2104, "two");
  broker.send_error(-1, 2104, "three");
  EXPECT_EQ((*mid_session.next())[4], "one");
  EXPECT_EQ((*mid_session.next())[4], "two");
  EXPECT_TRUE(mid_session.closed());
  // Dropped connections still count here: at_once, after_three, live, later and mid_session.
  EXPECT_EQ(broker.connections_accepted(), 5);
}

TEST(Faults, SplitFramesArriveInPiecesAndStillWhole) {
  SimBroker broker;
  broker.set_faults({.split_chunk = 3});
  RawClient client(broker.start());
  auto frames = client.connect_api(0);
  ASSERT_EQ(ids(frames), (std::vector<std::string>{"15", "9", "4", "4", "4"}));
  EXPECT_EQ(frames[1], (Fields{"9", "1", "1"}));
  // Some 300 bytes in 3-byte pieces 1 ms apart: far more reads than frames, however the
  // reader's timing merges neighbouring pieces.
  EXPECT_GT(client.reads(), 20u);
}

TEST(Faults, CoalescedFramesArriveInOneRead) {
  SimBroker broker;
  for (int i = 0; i < 3; ++i)
    broker.add_user_order({.contract = stock("AAPL"),
                           .spec = {.action = "BUY", .total_quantity = 1, .order_type = "LMT", .lmt_price = 1.0}});
  RawClient client(broker.start());
  client.connect_api(0);
  client.drain();
  // Switched on after the connection has been drained, so that the reads counted below belong to
  // the answer alone.
  broker.set_faults({.coalesce = true});
  size_t reads = client.reads();
  client.send({"16", "1"});
  EXPECT_EQ(of(client.until(53), 5).size(), 3u);
  // Three orders, their statuses and the end marker are handed to the socket as one piece.
  EXPECT_EQ(client.reads(), reads + 1);
}

TEST(Faults, GarbageOversizedAndErrorsReachTheClient) {
  SimBroker broker;
  RawClient client(broker.start());
  client.connect_api(0);
  client.drain();
  broker.send_error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
  EXPECT_EQ((*client.next())[3], "1100");
  // The length header is correct and only the content is nonsense, so the frame passes the
  // splitter and must be dealt with by the message parser.
  broker.send_garbage_frame();
  EXPECT_EQ((*client.next())[0], "garbage");
  broker.send_oversized_frame();
  EXPECT_FALSE(client.next(500ms));  // the splitter refuses the length
}

TEST(Faults, ConnectivityLostAndRestoredWithTheSocketKept) {
  // Each pass has a broker of its own, so the first outcome leaves no subscriptions behind for the
  // second.
  for (const bool data_lost : {true, false}) {
    SCOPED_TRACE(data_lost ? "data lost (1101)" : "data kept (1102)");
    SimBroker broker;
    broker.set_price("AAPL", 150.0);
    RawClient client(broker.start());
    client.connect_api(0);
    auto subscribe = [&](std::string_view id) {
      client.send({"1", "11", id, "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "0", "0", ""});
    };
    subscribe("1001");
    client.drain();

    broker.lose_connectivity();
    EXPECT_EQ((*client.next())[3], "1100");
    broker.set_price("AAPL", 151.0);  // no ticks while the link is broken
    EXPECT_TRUE(of(client.drain(), 1).empty());

    broker.restore_connectivity(data_lost);
    EXPECT_EQ((*client.next())[3], data_lost ? "1101" : "1102");
    broker.set_price("AAPL", 152.0);
    const auto ticks = of(client.drain(), 1);
    // Lost: the old stream is dead; kept: it goes on.
    EXPECT_EQ(ticks.empty(), data_lost);
    subscribe("1002");  // a new request is served either way
    const auto fresh = of(client.drain(), 1);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back()[2], "1002");
    // The price has not moved since the new request, so this tick comes from the quote sent at
    // subscription.
    EXPECT_EQ(fresh.back()[4], "152");
    // The client must recover without a reconnect, so the socket has to be open after either
    // outcome.
    EXPECT_FALSE(client.closed(100ms));
  }
}

TEST(Faults, ASilentConnectionStaysOpenUnansweredWhileANewOneIsServed) {
  SimBroker broker;
  broker.set_price("AAPL", 150.0);
  const int port = broker.start();
  RawClient silent(port);
  silent.connect_api(0);
  // Marks the connections that exist now; one accepted afterwards is answered as usual.
  broker.go_silent();
  silent.send({"49", "1"});  // reqCurrentTime
  EXPECT_FALSE(silent.next(300ms));
  // The broker still counts the connection as live, so the client sees silence and not a
  // disconnect.
  EXPECT_EQ(broker.connection_count(), 1);
  // The request is read and recorded even though no answer leaves.
  EXPECT_TRUE(broker.wait_for_request("reqCurrentTime", 1s));

  RawClient fresh(port);
  // Uses client id 1 because the silent session still holds id 0 and a duplicate would be refused.
  const auto start = fresh.connect_api(1);
  EXPECT_FALSE(of(start, 9).empty());  // nextValidId
  fresh.send({"49", "1"});
  EXPECT_FALSE(of(fresh.until(49), 49).empty());
}

TEST(Faults, MoreThanTheMessageRateBringsError100AndTheDrop) {
  SimBroker broker({.max_messages_per_second = 50});
  RawClient client(broker.start());
  client.connect_api(0);  // startApi and a reqCurrentTime: 2 of the second's 50
  // These 48 and the two sent while connecting make exactly 50, which is still allowed.
  for (int i = 0; i < 48; ++i) client.send({"49", "1"});
  for (int i = 0; i < 48; ++i) {
    const auto answer = client.next();
    // Reading the answers first proves that the limit itself brings no refusal.
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)[0], "49");
  }
  client.send({"49", "1"});  // the 51st
  const auto refused = client.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[0], "4");
  EXPECT_EQ((*refused)[3], "100");
  EXPECT_TRUE(client.closed());
}

TEST(Faults, WellPacedRequestsReadTogetherByABrokerKeptFromItsTurnAreNoBurstButABurstIs) {
  SimBroker broker({.max_messages_per_second = 50});
  RawClient client(broker.start());
  client.connect_api(0);
  // 90 requests at 35 a second; the broker's thread is kept from its turn for 800 ms among
  // them and then reads some 28 of them at once.
  for (int i = 0; i < 90; ++i) {
    // The nap begins in the middle of the stream, so there are well-paced requests both before and
    // after the pile-up.
    if (i == 20) broker.keep_from_its_turn(std::chrono::milliseconds(800));
    client.send({"49", "1"});
    // Integer division makes this 28 ms, so about 800 / 28 = 28 requests gather during the nap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 35));
  }
  // Answers are read after the last request has gone out, so that waiting for them cannot slow the
  // pace being tested.
  for (int i = 0; i < 90; ++i) {
    const auto answer = client.next();
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ((*answer)[0], "49") << i;
  }
  EXPECT_FALSE(client.closed());

  // 60 at once after a quiet while are a burst, however long the broker had been waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // 60 exceeds the limit of 50 by itself; after the pause the earlier requests are more than a
  // second old.
  for (int i = 0; i < 60; ++i) client.send({"49", "1"});
  bool refused = false;
  // The requests within the limit are answered first, so the loop reads on until no frame comes
  // and remembers whether the refusal was among them.
  while (const auto answer = client.next()) {
    if ((*answer)[0] == "4" && (*answer)[3] == "100") refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(client.closed());
}

// --- the record of requests

TEST(Requests, EveryRequestIsKeptWithItsFieldsAndMalformedOnesAreRefused) {
  SimBroker broker;
  RawClient client(broker.start());
  client.connect_api(0);
  // Taken before the order is sent, so that the wait below looks only at requests recorded from
  // here on.
  size_t mark = broker.request_count();
  // Sent from a second thread so that the wait can begin before the request exists and has to be
  // woken by it.
  std::thread later([&] { place(client, 12, "BUY", 151.5, 151.0); });
  auto placed = broker.wait_for_request("placeOrder", 2s, mark);
  later.join();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->fields.size(), 110u);
  // The expected count is worked out from the fields themselves and must agree with what was sent.
  EXPECT_EQ(expected_field_count(placed->fields), 110u);
  EXPECT_EQ(placed->client_id, 0);
  EXPECT_EQ(placed->int_field(1), 12);
  EXPECT_EQ(placed->field(18), "STP LMT");
  EXPECT_EQ(placed->double_field(19), 151.5);
  EXPECT_EQ(placed->field(32), "4");
  client.drain();

  client.send({"3", "13", "0", "AAPL"});  // far too short
  auto frames = client.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], "13");
  EXPECT_EQ(frames[0][3], "320");
  // The refusal leaves no trace in the order book, although the id could be read well enough to
  // name it in the error.
  EXPECT_FALSE(broker.order(13));

  client.send({"9999", "1"});  // unknown: kept, not answered
  EXPECT_TRUE(client.drain().empty());
  auto names = broker.requests_received();
  // The record starts with the greeting, before any framed request.
  EXPECT_EQ(names.front().name, "handshake");
  EXPECT_EQ(names[1].name, "startApi");
  // No time is needed: the record is searched before any waiting, and the request is already in
  // it.
  EXPECT_TRUE(broker.wait_for_request("unknown", 0ms));
  broker.clear_requests();
  EXPECT_EQ(broker.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::sim
