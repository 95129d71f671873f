// The client against the simulated paper broker: a whole session as the engine runs it, and
// the broker's injected faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <thread>

#include "broker/eclient.h"
#include "broker_test_util.h"
#include "sim/sim_broker.h"

namespace tarnwick::broker {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWrapper;
using testing::stock;
using testing::stop_limit;

class ClientSimTest : public ::testing::Test {
 protected:
  ClientSimTest() { client.setConnectTimeout(1s); }
  ~ClientSimTest() override {
    client.disconnect();
    if (loop.joinable()) loop.join();
  }
  void connect_and_run() {
    ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
    loop = std::thread([this] { client.run(); });
  }

  sim::SimBroker broker;
  RecordingWrapper wrapper;
  EClient client{wrapper};
  std::thread loop;
};

TEST_F(ClientSimTest, RunsTheEngineSessionAndTheHedgeOrderCycle) {
  broker.add_position({.account = "DU1234567",
                       .contract = sim::option("AAPL", "C", 150, "20250117"),
                       .quantity = 2,
                       .avg_cost = 512.3});
  broker.set_price("AAPL", 150.0, 149.9, 150.1);
  broker.start();
  connect_and_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId 1"));
  ASSERT_TRUE(wrapper.wait_for("managedAccounts DU1234567"));

  client.reqPositions();
  ASSERT_TRUE(wrapper.wait_for("positionEnd"));
  EXPECT_EQ(wrapper.count("position DU1234567"), 1u);
  EXPECT_EQ(wrapper.last_contract.right, "C");
  EXPECT_EQ(wrapper.last_contract.strike, 150.0);
  client.reqAllOpenOrders();
  ASSERT_TRUE(wrapper.wait_for("openOrderEnd"));
  client.reqAccountUpdates(true, "DU1234567");
  ASSERT_TRUE(wrapper.wait_for("accountDownloadEnd DU1234567"));
  client.reqMktData(2, stock("AAPL"), "", false, false, {});
  ASSERT_TRUE(wrapper.wait_for("tickPrice 2 4 150 "));

  // The entry: a BUY stop-limit above the market rests, then fills when the price gets there.
  client.placeOrder(3, stock("AAPL"), stop_limit("BUY", 151, 151.5));
  ASSERT_TRUE(wrapper.wait_for("openOrder 3 AAPL BUY 100 STP LMT 151.5 151 "));
  const auto request = broker.wait_for_request("placeOrder", 2s);
  ASSERT_TRUE(request);
  EXPECT_EQ(sim::expected_field_count(request->fields), request->fields.size());
  EXPECT_EQ(wrapper.last_order.triggerMethod, 4);
  EXPECT_TRUE(wrapper.last_order.outsideRth);
  EXPECT_NE(wrapper.last_order.permId, 0);
  broker.set_price("AAPL", 151.2, 151.1, 151.3);
  ASSERT_TRUE(wrapper.wait_for("orderStatus 3 Filled 100 0 "));
  ASSERT_TRUE(wrapper.wait_for("execDetails -1 3 AAPL BOT 100 "));

  // The stop-loss: placed from the message thread in the real engine; cancelled here.
  client.placeOrder(4, stock("AAPL"), stop_limit("SELL", 149, 148.5));
  ASSERT_TRUE(wrapper.wait_for("openOrder 4 AAPL SELL"));
  client.cancelOrder(4);
  ASSERT_TRUE(wrapper.wait_for("orderStatus 4 Cancelled"));
  ASSERT_TRUE(wrapper.wait_for("error 4 202 "));
  client.cancelOrder(3);  // already filled
  ASSERT_TRUE(wrapper.wait_for("error 3 10148 "));
  client.cancelOrder(77);  // unknown
  ASSERT_TRUE(wrapper.wait_for("error 77 10147 "));

  client.disconnect();
  loop.join();
  EXPECT_EQ(wrapper.count("connectionClosed"), 1u);
  EXPECT_EQ(wrapper.count("error -1 5"), 0u);  // no client-side failure on the way
}

// After a drop in the middle of a fill, a new connection learns what happened from the
// day's executions and completed orders, each naming the order by its reference.
TEST_F(ClientSimTest, LearnsAfterADropWhatFilledWhileAway) {
  broker.set_price("AAPL", 150.0, 149.9, 150.1);
  broker.start();
  connect_and_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId 1"));
  Order entry = stop_limit("BUY", 151, 151.5);
  entry.orderRef = "TW:AAPL_20250117_150_C:EN";
  ASSERT_TRUE(client.placeOrder(1, stock("AAPL"), entry));
  ASSERT_TRUE(wrapper.wait_for("openOrder 1 AAPL BUY 100 STP LMT 151.5 151 PreSubmitted"));
  EXPECT_EQ(wrapper.last_order.orderRef, entry.orderRef);
  broker.plan_drop({.from = sim::DropPlan::From::kFill, .frames = 0});
  broker.set_price("AAPL", 151.2, 151.1, 151.3);
  ASSERT_TRUE(wrapper.wait_for("connectionClosed"));
  loop.join();
  EXPECT_EQ(wrapper.count("orderStatus 1 Filled"), 0u);  // the fill never arrived
  EXPECT_EQ(wrapper.count("error 1 509"), 0u);

  connect_and_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId"));
  ASSERT_TRUE(client.reqExecutions(5001, ExecutionFilter{.acctCode = "DU1234567"}));
  ASSERT_TRUE(wrapper.wait_for("execDetailsEnd 5001"));
  EXPECT_EQ(wrapper.count("execDetails 5001 1 AAPL BOT 100 151.3"), 1u);  // at the ask
  EXPECT_EQ(wrapper.last_execution.orderRef, entry.orderRef);
  const long long perm_id = wrapper.last_execution.permId;
  EXPECT_NE(perm_id, 0);
  ASSERT_TRUE(client.reqCompletedOrders(true));
  ASSERT_TRUE(wrapper.wait_for("completedOrdersEnd"));
  EXPECT_EQ(wrapper.count("completedOrder AAPL BUY 100 STP LMT 151.5 151 " + entry.orderRef + " " +
                          std::to_string(perm_id) + " Filled 100"),
            1u);
  EXPECT_FALSE(wrapper.last_state.completedTime.empty());
}

// Tells each fill read ahead, with the sizes the order reports ahead of it give.
class FillAheadSizes : public RecordingWrapper, public FillAheadListener {
 public:
  std::unique_ptr<Hold> order_filled_ahead(OrderId order_id, double /*avg_fill_price*/,
                                           const std::vector<OrderSizeAhead>& sizes_ahead) override {
    std::string text = "filled ahead " + std::to_string(order_id) + ":";
    for (const auto& size : sizes_ahead)
      text += " " + std::to_string(size.order_id) + "=" + std::to_string(std::llround(size.total_quantity));
    record(text);
    return nullptr;
  }
};

// The user changes an order's size in the platform as it fills, in one write: the fill read
// ahead comes with the order's new size (an entry raised to 300, a stop-loss cut to 100) ahead
// of its status, and then the order's own report of it.
TEST(ClientSim, AFillReadAheadComesWithTheSizeASameReadReportGivesItsOrder) {
  struct Row {
    const char* name;
    Order order;
    double size;
    double price;
  } rows[] = {
      {"an entry raised", stop_limit("BUY", 151, 151.5), 300, 151.2},
      {"a stop-loss cut", stop_limit("SELL", 149, 148.5), 100, 148.8},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim::SimBroker broker;
    broker.set_price("AAPL", 150.0, 149.9, 150.1);
    broker.start();
    FillAheadSizes wrapper;
    EClient client(wrapper);
    client.setConnectTimeout(1s);
    client.setFillAheadListener(&wrapper);
    ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
    std::thread loop([&] { client.run(); });
    ASSERT_TRUE(wrapper.wait_for("nextValidId 1"));
    row.order.totalQuantity = 200;
    ASSERT_TRUE(client.placeOrder(1, stock("AAPL"), row.order));
    ASSERT_TRUE(wrapper.wait_for("openOrder 1 AAPL"));
    broker.set_faults({.coalesce = true});
    broker.change_size_and_fill(1, row.size, row.price);
    ASSERT_TRUE(wrapper.wait_for("orderStatus 1 Filled"));
    client.disconnect();
    loop.join();
    const std::string size = std::to_string(static_cast<int>(row.size));
    // Every report ahead of the status gives the new size: the change's and the fill's.
    EXPECT_EQ(wrapper.count("filled ahead 1: 1=" + size + " 1=" + size), 1u);
    EXPECT_EQ(wrapper.count("filled ahead"), 1u);
    for (const auto& text : wrapper.texts())
      if (text.starts_with("filled ahead")) EXPECT_EQ(text.find("=200"), std::string::npos) << text;
  }
}

// The broker closes right after the fill's "Filled" report, and the next order is sent from
// that report's callback, as the engine does: the send meets the broker's closed end and is
// reported as not sent (error 509), or, when it went out before the close reached the
// client, the broker never read it. Either way one connectionClosed.
class PlacingOnFill : public RecordingWrapper {
 public:
  EClient* client = nullptr;
  std::atomic<int> sent{-1};
  void orderStatus(OrderId id, const std::string& status, double filled, double remaining,
                   double avg, long long perm, int parent, double last, int client_id,
                   const std::string& why, double cap) override {
    RecordingWrapper::orderStatus(id, status, filled, remaining, avg, perm, parent, last,
                                  client_id, why, cap);
    if (status == "Filled" && sent.load() < 0) {
      sent = client->placeOrder(id + 1, stock("AAPL"), stop_limit("SELL", 149, 148.5)) ? 1 : 0;
    }
  }
};

TEST(ClientSim, AnOrderSentIntoTheBrokersCloseIsReportedOrNeverRead) {
  sim::SimBroker broker;
  broker.set_price("AAPL", 150.0, 149.9, 150.1);
  broker.start();
  PlacingOnFill w;
  EClient client(w);
  w.client = &client;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { client.run(); });
  ASSERT_TRUE(w.wait_for("nextValidId"));
  ASSERT_TRUE(client.placeOrder(1, stock("AAPL"), stop_limit("BUY", 151, 151.5)));
  ASSERT_TRUE(w.wait_for("openOrder 1 "));
  // execDetails, commissionReport, openOrder, orderStatus "Filled", then the close.
  broker.plan_drop({.from = sim::DropPlan::From::kFill, .frames = 4});
  broker.set_price("AAPL", 151.2, 151.1, 151.3);
  ASSERT_TRUE(w.wait_for("connectionClosed"));
  loop.join();
  ASSERT_NE(w.sent.load(), -1);
  if (w.sent.load() == 0) {
    EXPECT_EQ(w.count("error 2 509 "), 1u);
  } else {
    EXPECT_FALSE(broker.wait_for_request(
        [](const sim::Request& r) { return r.name == "placeOrder" && r.int_field(1) == 2; }, 200ms));
  }
  EXPECT_FALSE(broker.order(2).has_value());
  EXPECT_EQ(w.count("connectionClosed"), 1u);
}

// Before each send the connection looks for the broker's hang-up without taking a byte.
// While ticks stream in, the reading thread keeps taking bytes between such a look and
// its count of what waits (Winsock can only count, not peek): an open connection seen
// readable and empty that way is no hang-up, and every request goes out.
TEST_F(ClientSimTest, RequestsSentWhileTicksStreamAreNeverRefusedAsAfterAHangUp) {
  broker.set_price("AAPL", 150.0);
  broker.start();
  connect_and_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId"));
  ASSERT_TRUE(client.reqMktData(2, stock("AAPL"), "", false, false, {}));
  std::atomic<bool> streaming{true};
  std::thread ticks([&] {
    for (int i = 0; streaming.load(); ++i) {
      broker.set_price("AAPL", 150.0 + (i % 50) * 0.01);
      std::this_thread::sleep_for(200us);
    }
  });
  int refused = 0;
  for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    if (!client.reqCurrentTime()) ++refused;
    std::this_thread::sleep_for(1ms);
  }
  streaming = false;
  ticks.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(wrapper.count("connectionClosed"), 0u);
}

TEST_F(ClientSimTest, LivesThroughTheBrokersFaults) {
  const struct {
    const char* name;
    std::function<void(sim::SimBroker&)> before;  // set up before the connect
    std::function<void(sim::SimBroker&)> after;   // once the session has started
    bool stays_open;
    const char* expected;
  } cases[] = {
      {"frames split into pieces and coalesced",
       [](sim::SimBroker& b) { b.set_faults({.split_chunk = 3, .coalesce = true}); }, nullptr,
       true, "nextValidId 1"},
      {"garbage frame is passed over",
       nullptr, [](sim::SimBroker& b) { b.send_garbage_frame(); b.send_error(-1, 2104, "ok"); },
       true, "error -1 2104 ok"},
      {"dropped connection", nullptr, [](sim::SimBroker& b) { b.drop_connections(); }, false,
       "connectionClosed"},
      {"dropped after a few frames", [](sim::SimBroker& b) { b.set_faults({.drop_after_frames = 3}); },
       nullptr, false, "connectionClosed"},
      {"over-long frame", nullptr, [](sim::SimBroker& b) { b.send_oversized_frame(); }, false,
       "error -1 507 Bad message length"},
  };
  for (const auto& c : cases) {
    sim::SimBroker b;
    if (c.before) c.before(b);
    b.start();
    RecordingWrapper w;
    EClient cl(w);
    ASSERT_TRUE(cl.connect("127.0.0.1", b.port(), 0)) << c.name;
    std::thread run([&] { cl.run(); });
    ASSERT_TRUE(w.wait_for("managedAccounts") || !c.stays_open) << c.name;
    if (c.after) c.after(b);
    EXPECT_TRUE(w.wait_for(c.expected)) << c.name;
    if (c.stays_open) {
      EXPECT_TRUE(cl.isConnected()) << c.name;
      cl.disconnect();
    }
    run.join();
    EXPECT_FALSE(cl.isConnected()) << c.name;
    EXPECT_EQ(w.count("connectionClosed"), 1u) << c.name;
  }
}

// A broker that stops reading: once the socket's buffers are full, the send that cannot go out
// gives up at its time limit, reports the request not sent and drops the connection (one
// connectionClosed, after the 509); a request made meanwhile on another thread fails as well,
// within the limit, and a new connection works once the broker reads again.
TEST(ClientSim, ASendThatCannotCompleteInTimeDropsTheConnection) {
  constexpr auto kLimit = 500ms;
  sim::SimBroker broker(sim::SimConfig{.receive_buffer_bytes = 4096});
  broker.start();
  RecordingWrapper w;
  // Unpaced, so that the flood fills the socket's buffers rather than the pacer's queue; a small
  // send buffer fills soon (under Wine the system's takes megabytes of requests).
  EClient client(w, EClient::Options{.connect_timeout = 1s, .send_timeout = kLimit, .send_buffer_bytes = 4096,
                                     .pacing = {.messages = 0}});
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { client.run(); });
  ASSERT_TRUE(w.wait_for("nextValidId"));
  broker.stop_reading();

  using Clock = std::chrono::steady_clock;
  std::atomic<long> calls{0};
  Clock::duration longest{};
  std::thread flood([&] {
    while (true) {
      const auto start = Clock::now();
      const bool sent = client.reqCurrentTime();
      longest = std::max(longest, Clock::now() - start);
      if (!sent) break;
      ++calls;
    }
  });
  // Once the flood is held up by the full buffers, an order from another thread.
  for (long seen = -1; seen != calls.load();) {
    seen = calls.load();
    std::this_thread::sleep_for(100ms);
  }
  const auto start = Clock::now();
  const bool order_sent = client.placeOrder(7, stock("AAPL"), stop_limit("SELL", 149, 148.5));
  const auto order_took = Clock::now() - start;
  flood.join();
  loop.join();

  EXPECT_FALSE(order_sent);
  EXPECT_LT(order_took, kLimit + 1s);
  // The send held up by the full buffer waited its limit out, whichever of the two it was:
  // the flood's, or the order's where it took the turn first (sends that wait a while and
  // then go out let it do so under Wine); the other ended with the dropped connection.
  EXPECT_GE(std::max(longest, order_took), kLimit);
  EXPECT_LT(longest, kLimit + 1s);
  EXPECT_EQ(w.count("error 7 509 "), 1u);
  EXPECT_EQ(w.count("connectionClosed"), 1u);
  const auto texts = w.texts();
  const auto first_failure = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find(" 509 ") != std::string::npos;
  });
  const auto closed = std::find(texts.begin(), texts.end(), "connectionClosed");
  EXPECT_LT(first_failure, closed);  // reported not sent before the close
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(broker.order(7).has_value());

  broker.resume_reading();
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 1));
  std::thread again([&] { client.run(); });
  EXPECT_TRUE(client.placeOrder(8, stock("AAPL"), stop_limit("SELL", 149, 148.5)));
  EXPECT_TRUE(broker.wait_until([&] { return broker.order(8).has_value(); }, 2s));
  client.disconnect();
  again.join();
}

// A flood of price requests against a broker that drops a client at its 51st message in a
// second: held back and sent in their order within the limit, those cancelled while held never
// sent, and an order made behind them goes out at once, ahead of them.
TEST(ClientSim, PacesAFloodOfRequestsToTheBrokersRateWithOrdersAhead) {
  sim::SimBroker broker({.max_messages_per_second = 50});
  broker.set_price("AAPL", 150.0);
  broker.start();
  RecordingWrapper w;
  EClient client(w, EClient::Options{.connect_timeout = 1s});
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { client.run(); });
  ASSERT_TRUE(w.wait_for("nextValidId"));

  constexpr int kStreams = 100;
  for (int id = 1000; id < 1000 + kStreams; ++id)
    ASSERT_TRUE(client.reqMktData(id, stock("AAPL"), "", false, false, {}));  // on its way
  // The last half replaced before they could go: neither they nor their cancellations go out.
  for (int id = 1000 + kStreams / 2; id < 1000 + kStreams; ++id) ASSERT_TRUE(client.cancelMktData(id));
  const auto order_made = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.placeOrder(7, stock("AAPL"), stop_limit("SELL", 140, 139.5)));
  ASSERT_TRUE(broker.wait_for_request("placeOrder", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - order_made, 500ms);  // not behind the queue

  ASSERT_TRUE(broker.wait_until(
      [&] {
        const auto requests = broker.requests_received();
        return std::count_if(requests.begin(), requests.end(),
                             [](const sim::Request& r) { return r.name == "reqMktData"; }) == kStreams / 2;
      },
      10s));
  std::this_thread::sleep_for(1500ms);  // a held request would have gone by now
  std::vector<int> ids;
  std::size_t order_at = 0;
  for (const auto& r : broker.requests_received()) {
    if (r.name == "reqMktData") ids.push_back(r.int_field(2));
    if (r.name == "placeOrder") order_at = ids.size();
  }
  ASSERT_EQ(ids.size(), std::size_t{kStreams / 2});
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.back(), 1000 + kStreams / 2 - 1);
  EXPECT_FALSE(broker.wait_for_request("cancelMktData", 0ms));
  EXPECT_LT(order_at, 50u);  // it went with the first second's requests
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(w.count("error -1 100 "), 0u);
  client.disconnect();
  loop.join();
}

struct SilenceCase {
  const char* name;
  std::chrono::milliseconds late;  // every frame of the broker this late
  bool silent;                     // the broker falls silent with the socket open
  bool lost;
};

// With nothing from the broker for 300 ms the client asks for its time; with still nothing
// 700 ms later the connection is taken as lost, said (509) before the close.
TEST(ClientSim, ASilentBrokerIsAskedForItsTimeAndThenGivenUpALateOneIsNot) {
  const SilenceCase cases[] = {
      {"silent", 0ms, true, true},
      {"answering late", 400ms, false, false},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBroker broker;
    broker.set_faults({.hold_frames = c.late});
    broker.start();
    RecordingWrapper w;
    EClient client(w, EClient::Options{
                          .connect_timeout = 2s,
                          .silence = {.probe_after = 300ms, .answer_within = 700ms, .look_every = 20ms}});
    ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
    std::thread loop([&] { client.run(); });
    ASSERT_TRUE(w.wait_for("nextValidId"));
    if (c.silent) broker.go_silent();
    const auto quiet_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(broker.wait_for_request("reqCurrentTime", 2s));
    const bool closed = w.wait_for("connectionClosed", 2500);
    EXPECT_EQ(closed, c.lost);
    if (c.lost) {
      EXPECT_LT(std::chrono::steady_clock::now() - quiet_from, 2s);
      EXPECT_EQ(w.count("error -1 509 Nothing came from the broker"), 1u);
      EXPECT_FALSE(client.isConnected());
    } else {
      EXPECT_GE(w.count("currentTime"), 2u);  // asked and answered again and again
      EXPECT_TRUE(client.isConnected());
    }
    client.disconnect();
    loop.join();
    EXPECT_EQ(w.count("connectionClosed"), 1u);
  }
}

TEST(ClientSim, GivesUpAStalledHandshake) {
  sim::SimBroker broker;
  broker.set_faults({.stall_handshake = true});
  broker.start();
  RecordingWrapper w;
  EClient client(w);
  client.setConnectTimeout(200ms);
  EXPECT_FALSE(client.connect("127.0.0.1", broker.port(), 0));
  EXPECT_EQ(w.count("error -1 502 "), 1u);
  EXPECT_EQ(w.count("connectionClosed"), 1u);
}

}  // namespace
}  // namespace tarnwick::broker
