// The connection semantics the engine relies on, against a scripted broker on loopback.
#include "broker/eclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include "broker/encoder.h"
#include "broker/prepared_order.h"
#include "broker_test_util.h"
#include "scripted_broker.h"

namespace tarnwick::broker {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::frame_of;
using testing::joined;
using testing::RecordingWrapper;
using testing::ScriptedBroker;
using testing::stock;

// Drives an EClient over a real loopback socket against a scripted broker in the same process and
// checks both directions of the traffic. The test thread connects, which includes the handshake,
// while run() on a second thread turns incoming frames into callbacks that a recording wrapper
// keeps as text with the thread they came on. Requests leave from the calling thread and are
// compared as the fields the broker received. Waits on the wrapper or the broker put the threads
// in step before a test looks at results. A loop is ended by closing the connection first and
// joining its thread afterwards, since run() returns on the close.
ScriptedBroker::Options greeting(ScriptedBroker::Greeting g) {
  ScriptedBroker::Options o;
  o.greeting = g;
  return o;
}

ScriptedBroker::Options server_version(int version) {
  ScriptedBroker::Options o;
  o.server_version = version;
  return o;
}

ScriptedBroker::Options answer_with(std::string frames) {
  ScriptedBroker::Options o;
  o.with_answer = std::move(frames);
  return o;
}

// The third field is the value that gets delivered: this frame arrives as "nextValidId 1", and
// {"9", "1", "500"} in the reconnect test arrives as "nextValidId 500".
const Fields kNextValidId = {"9", "1", "1"};
const Fields kAccounts = {"15", "1", "DU1234567"};

Order hedge_order() { return testing::stop_limit("BUY", 150, 150.5); }

// A client with its message loop on a thread of its own, as the window runs it.
class ClientTest : public ::testing::Test {
 protected:
  // Bounds every connect of the fixture's client, so a handshake that hangs fails the test after
  // two seconds instead of blocking it.
  ClientTest() { client.setConnectTimeout(2s); }
  // Runs also after a failed ASSERT has left a test early with the loop still going. The
  // disconnect has to come before the join, because run() returns only once the connection is
  // closed, and destroying a std::thread that is still joinable would terminate the process.
  ~ClientTest() override {
    client.disconnect();
    if (reader.joinable()) reader.join();
  }

  // The thread stores its id before it enters run(), so run_thread_id() can answer while the loop
  // is still busy. The flag is set after run() has returned by itself, so an exception leaving
  // run() would never be taken for a return.
  void start_run() {
    reader = std::thread([this] {
      run_thread = std::this_thread::get_id();
      client.run();
      run_returned = true;
    });
  }
  // Blocks until the loop has ended, so something must have closed the connection first. After the
  // join the reader is no longer joinable, and the destructor skips its own join. The flag is not
  // reset for a second loop.
  bool wait_run_returned() {
    if (reader.joinable()) reader.join();
    return run_returned;
  }
  // A default-constructed id stands for "no thread", so this yields until the reader has stored
  // its own. Without a start_run() before it, the wait would not end.
  std::thread::id run_thread_id() {
    while (run_thread == std::thread::id()) std::this_thread::yield();
    return run_thread;
  }

  // Declared before the client, which is built on a reference to it: members are destroyed in
  // reverse order, so the wrapper is still there while the client goes.
  RecordingWrapper wrapper;
  EClient client{wrapper};
  std::thread reader;
  std::atomic<std::thread::id> run_thread{};
  std::atomic<bool> run_returned{false};
};

TEST_F(ClientTest, HandshakeAnnouncesTheVersionRangeAndStartsTheApi) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.serverVersion(), 151);
  EXPECT_EQ(client.twsConnectionTime(), "20250323 22:21:01 Greenwich Mean Time");
  // The explicit length is needed because the text contains null bytes; without it the string
  // would stop after "API". It adds up as 4 bytes for "API" and its null, 4 for the big-endian
  // length 9, and 9 for "v100..151", 17 in all.
  EXPECT_EQ(broker.greeting(), std::string("API\0\0\0\0\x09v100..151", 17));
  ASSERT_TRUE(broker.wait_requests(1));
  // The 0 is the client id given to connect, and the bar at the end comes from an empty last
  // field.
  EXPECT_EQ(joined(broker.requests()[0]), "71|2|0|");
  EXPECT_TRUE(wrapper.texts().empty());  // the session is announced by the broker
}

// Every way a connect can fail reports 502 and then connectionClosed, on the calling thread.
TEST_F(ClientTest, FailedConnectReportsOnTheCallingThread) {
  // The probe broker takes a port, and its destructor gives it up before the number is returned,
  // so a connect to that port finds no listener.
  const auto unused_port = [] {
    ScriptedBroker probe;
    return probe.port();
  };
  const struct {
    const char* name;
    // A null function selects the case without a broker. The others are built inside the loop, so
    // each case has a fresh broker that lives until its checks are done.
    std::function<std::unique_ptr<ScriptedBroker>()> broker;
    // The silent peer has the short timeout because that case has to sit out the whole of it; the
    // other cases are decided by a refusal, a close or an answer, well before their two seconds.
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"nothing listens", nullptr, 2000ms},
      {"peer never answers",
       [] { return std::make_unique<ScriptedBroker>(
                greeting(ScriptedBroker::Greeting::kSilent)); },
       300ms},
      {"peer closes at once",
       [] { return std::make_unique<ScriptedBroker>(
                greeting(ScriptedBroker::Greeting::kClose)); },
       2000ms},
      {"older server version",
       [] { return std::make_unique<ScriptedBroker>(server_version(150)); },
       2000ms},
      {"newer server version",
       [] { return std::make_unique<ScriptedBroker>(server_version(157)); },
       2000ms},
  };
  for (const auto& c : cases) {
    RecordingWrapper w;
    EClient failing(w);
    failing.setConnectTimeout(c.timeout);
    auto broker = c.broker ? c.broker() : nullptr;
    const int port = broker ? broker->port() : unused_port();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(failing.connect("127.0.0.1", port, 0)) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    // The extra second is slack for a busy machine. The silent peer must be given up within 1.3 s,
    // the other cases within 3 s.
    EXPECT_LT(took, c.timeout + 1s) << c.name;
    // Read straight after connect returns and without waiting: no loop is running, so both
    // callbacks must have been made inside connect itself.
    const auto events = w.events();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_TRUE(events[0].text.starts_with("error -1 502 Couldn't connect to TWS")) << c.name;
    EXPECT_EQ(events[1].text, "connectionClosed") << c.name;
    for (const auto& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id()) << c.name;
    EXPECT_FALSE(failing.isConnected()) << c.name;
    failing.run();  // returns at once
    failing.disconnect();  // nothing to close: no second connectionClosed
    EXPECT_EQ(w.count("connectionClosed"), 1u) << c.name;
    if (broker) {
      // The broker sees its connection end although the client object is still alive, so a failed
      // connect does not keep the socket open until destruction.
      EXPECT_TRUE(broker->wait_ended(1)) << c.name;
    }
  }
  // The table checks just the start of the error text; here the text must also name the version
  // that was refused.
  RecordingWrapper w;
  EClient unsupported(w);
  ScriptedBroker broker(server_version(176));
  unsupported.connect("127.0.0.1", broker.port(), 0);
  EXPECT_NE(w.texts().at(0).find("unsupported server version 176"), std::string::npos);
}

TEST_F(ClientTest, RunDeliversEveryCallbackInOrderOnItsThreadAndReturnsAtTheClose) {
  // The first frames come in the same write as the handshake answer.
  ScriptedBroker broker(answer_with(frame_of(kAccounts) + frame_of(kNextValidId)));
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  start_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId"));
  // Coalesced: a notice, an unknown message, two ticks.
  broker.send(frame_of({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm"}) +
              frame_of({"9999", "1"}) + frame_of({"1", "6", "1001", "1", "150.25", "300", "1"}) +
              frame_of({"2", "6", "1001", "8", "5000"}));
  // Split: one frame written a few bytes at a time.
  const std::string split = frame_of({"62", "1"});
  for (std::size_t i = 0; i < split.size(); i += 3) {
    broker.send(std::string_view(split).substr(i, 3));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wrapper.wait_for("positionEnd"));
  // Here the broker ends the session, so connectionClosed comes from the loop and on its thread,
  // unlike a close by disconnect(), which reports on the caller's.
  broker.close_client();
  ASSERT_TRUE(wait_run_returned());
  // Eight callbacks come from seven known frames and the close of the stream less one: the price
  // tick yields both a tickPrice and a tickSize of type 0 with its 300, and the unknown message
  // 9999 leaves no trace, so it is skipped by its length without losing the frames behind it.
  EXPECT_EQ(wrapper.texts(), (std::vector<std::string>{
                                 "managedAccounts DU1234567",
                                 "nextValidId 1",
                                 "error -1 2104 Market data farm connection is OK:usfarm",
                                 "tickPrice 1001 1 150.25 100",
                                 "tickSize 1001 0 300",
                                 "tickSize 1001 8 5000",
                                 "positionEnd",
                                 "connectionClosed",
                             }));
  for (const auto& e : wrapper.events()) EXPECT_EQ(e.thread, run_thread_id()) << e.text;
  EXPECT_FALSE(client.isConnected());
}

// Records the loop's messagesDelivered() among the callbacks it follows.
class DeliveryRecorder : public RecordingWrapper {
 public:
  void messagesDelivered() override { record("delivered"); }
};

// A client whose loop waits `gap` for the rest of a burst, at most `limit` in all.
struct BurstClient {
  // The lambda is called on the spot to fill the options, because the client needs them complete
  // in its constructor.
  BurstClient(std::chrono::microseconds gap, std::chrono::microseconds limit)
      : client(wrapper, [&] {
          EClient::Options o;
          o.burst_gap = gap;
          o.burst_limit = limit;
          return o;
        }()) {}
  // Same order as in the fixture: the disconnect makes run() return, and only then can the join
  // finish.
  ~BurstClient() {
    client.disconnect();
    if (loop.joinable()) loop.join();
  }
  void start(int port) {
    // A failed ASSERT leaves only this function, not the test. The loop is then never started, and
    // the destructor finds nothing to join.
    ASSERT_TRUE(client.connect("127.0.0.1", port, 0));
    loop = std::thread([this] { client.run(); });
  }
  DeliveryRecorder wrapper;
  EClient client;
  std::thread loop;
};

TEST(ClientBursts, MessagesDeliveredWaitsForTheRestOfABurst) {
  ScriptedBroker broker;
  // The gap is far longer than the 20 ms between the writes, so a slow scheduler does not split
  // the burst, and the 5 s limit is too long to play a part.
  BurstClient c(500ms, 5s);
  c.start(broker.port());
  // Two writes 20 ms apart are one burst for a 500 ms gap: delivered once, after both.
  broker.send_frame({"9", "1", "1"});
  std::this_thread::sleep_for(20ms);
  broker.send_frame({"62", "1"});
  ASSERT_TRUE(c.wrapper.wait_for("delivered"));
  // A write after the pause is a burst of its own.
  broker.send_frame({"53", "1"});
  ASSERT_TRUE(c.wrapper.wait_for("openOrderEnd"));
  // The first "delivered" is already recorded, so waiting for the text would prove nothing new;
  // the count is polled instead, for up to 500 times 10 ms, or 5 s.
  for (int i = 0; i < 500 && c.wrapper.count("delivered") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.wrapper.texts(), (std::vector<std::string>{"nextValidId 1", "positionEnd", "delivered",
                                                         "openOrderEnd", "delivered"}));
}

TEST(ClientBursts, AStreamWithoutAPauseIsHandedOnAtTheLimitAndWithoutAWaitWhenTheGapIsZero) {
  struct Case {
    std::chrono::microseconds gap, limit;
  };
  // In the first case a 500 ms gap is never met by writes 2 ms apart, so only the 30 ms limit can
  // end the burst. In the second the limit of 5 s is out of reach, and the zero gap must hand on
  // without waiting.
  for (const Case& k : {Case{500ms, 30ms}, Case{0us, 5s}}) {
    ScriptedBroker broker;
    BurstClient c(k.gap, k.limit);
    c.start(broker.port());
    // A write every 2 ms for 200 ms never pauses for the gap; the loop hands on all the same.
    for (int i = 0; i < 100 && c.wrapper.count("delivered") == 0; ++i) {
      broker.send_frame({"62", "1"});
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(c.wrapper.count("delivered"), 1u) << k.gap.count();
    // Fewer than 100 positionEnd callbacks means that the hand-over came while the stream was
    // still going, not in the silence after its last write.
    EXPECT_LT(c.wrapper.count("positionEnd"), 100u) << k.gap.count();
  }
}

TEST(ClientBursts, TheEndOfTheStreamEndsTheWait) {
  ScriptedBroker broker;
  BurstClient c(10s, 10s);
  c.start(broker.port());
  broker.send_frame({"62", "1"});
  ASSERT_TRUE(c.wrapper.wait_for("positionEnd"));
  broker.close_client();
  ASSERT_TRUE(c.wrapper.wait_for("delivered"));  // well before the 10 s gap
  // The close counts as part of the burst: connectionClosed is delivered first and the hand-over
  // follows it, so a wrapper that acts on messagesDelivered() has already heard of the close.
  EXPECT_EQ(c.wrapper.texts(),
            (std::vector<std::string>{"positionEnd", "connectionClosed", "delivered"}));
}

TEST_F(ClientTest, DisconnectReportsTheCloseOnTheCallingThreadBeforeItReturns) {
  for (bool with_run : {true, false}) {
    RecordingWrapper w;
    EClient c(w);
    ScriptedBroker broker;
    ASSERT_TRUE(c.connect("127.0.0.1", broker.port(), 0));
    std::thread loop;
    // The loop may not have entered run() yet when disconnect() is called. Either way there must
    // be one connectionClosed, and run() must return.
    if (with_run) loop = std::thread([&] { c.run(); });
    c.disconnect();
    // Taken without a wait: the callback has to be recorded by the time disconnect() returns, and
    // on this thread even when a loop is running on another.
    const auto events = w.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "connectionClosed");
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(c.isConnected());
    if (loop.joinable()) loop.join();  // run returns after the close
    c.disconnect();
    EXPECT_EQ(w.count("connectionClosed"), 1u);
    EXPECT_TRUE(broker.wait_ended(1));
  }
}

TEST_F(ClientTest, RequestsWhileNotConnectedAreReportedAtOnceAndNotSent) {
  const struct {
    const char* name;
    std::function<bool(EClient&)> request;
    // The id expected in the error: the request's own order, ticker or request id, or -1 for
    // requests that carry none.
    int id;
  } cases[] = {
      {"placeOrder",
       [](EClient& c) { return c.placeOrder(7, stock("AAPL"), hedge_order()); }, 7},
      {"placePreparedOrder",
       [](EClient& c) {
         const PreparedOrderRequest prepared(kMaxClientVersion, stock("AAPL"), hedge_order());
         // This call answers with an enum, so it is mapped to the bool the table uses; only kSent
         // counts as success.
         return c.placePreparedOrder(7, "TW:AAPL:SL:7", prepared) == PreparedSend::kSent;
       },
       7},
      {"cancelOrder", [](EClient& c) { return c.cancelOrder(8); }, 8},
      {"reqMktData",
       [](EClient& c) { return c.reqMktData(1001, stock("AAPL"), "", false, false, {}); },
       1001},
      {"cancelMktData", [](EClient& c) { return c.cancelMktData(1001); }, 1001},
      {"reqPositions", [](EClient& c) { return c.reqPositions(); }, -1},
      {"reqAllOpenOrders", [](EClient& c) { return c.reqAllOpenOrders(); }, -1},
      {"reqManagedAccts", [](EClient& c) { return c.reqManagedAccts(); }, -1},
      {"reqAccountUpdates", [](EClient& c) { return c.reqAccountUpdates(true, "DU1"); }, -1},
      {"reqExecutions",
       [](EClient& c) { return c.reqExecutions(5001, ExecutionFilter{}); }, 5001},
      {"reqCompletedOrders", [](EClient& c) { return c.reqCompletedOrders(true); }, -1},
  };
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  ASSERT_TRUE(broker.wait_requests(1));  // startApi
  // Leaves the fixture's client as one that was connected once, so each request is tried on both
  // kinds of unconnected client: never connected and closed again.
  client.disconnect();
  for (const auto& c : cases) {
    RecordingWrapper w;
    EClient never_connected(w);
    for (EClient* target : {&never_connected, &client}) {
      RecordingWrapper& sink = target == &client ? wrapper : w;
      // The fixture's wrapper already holds the connectionClosed of the disconnect and gains an
      // error with each case, so the check is on growth by one and not on a total.
      const std::size_t before = sink.events().size();
      EXPECT_FALSE(c.request(*target)) << c.name;
      const auto events = sink.events();
      ASSERT_EQ(events.size(), before + 1) << c.name;
      EXPECT_EQ(events.back().text, "error " + std::to_string(c.id) + " 504 Not connected")
          << c.name;
      EXPECT_EQ(events.back().thread, std::this_thread::get_id()) << c.name;
    }
  }
  // The one request is the startApi from before the disconnect; none of the table's requests
  // reached the broker.
  EXPECT_EQ(broker.requests().size(), 1u);
}

TEST_F(ClientTest, RequestsReachTheBrokerByteForByte) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  client.reqIds(1);
  client.reqManagedAccts();
  client.reqPositions();
  client.reqAllOpenOrders();
  client.reqAccountUpdates(true, "DU1234567");
  client.reqMktData(1001, stock("AAPL"), "", false, false, {});
  client.cancelMktData(1001);
  EXPECT_TRUE(client.placeOrder(10, stock("AAPL"), hedge_order()));
  EXPECT_TRUE(client.cancelOrder(10));
  client.reqCompletedOrders(true);
  // Ten requests were made above, and startApi went out in front of them during connect, which
  // makes 11.
  ASSERT_TRUE(broker.wait_requests(11));
  const auto requests = broker.requests();
  std::vector<std::string> texts;
  for (const auto& r : requests) texts.push_back(joined(r));
  FieldWriter order;
  // The expected order comes from the encoder itself, with the server version 151 the broker
  // answered. This proves that sending changes nothing; the fixed count of 110 fields below is a
  // check that does not depend on the encoder.
  encode_place_order(order, 151, 10, stock("AAPL"), hedge_order());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "71|2|0|", "8|1|1", "17|1", "61|1", "16|1", "6|2|1|DU1234567",
                       "1|11|1001|0|AAPL|STK||0|||SMART||USD|||0||0|0|", "2|2|1001",
                       joined(testing::fields_of(order.payload())), "4|1|10", "99|1"}));
  EXPECT_EQ(requests[8].size(), 110u);
  // Text that would corrupt the stream is refused before anything is sent.
  EXPECT_FALSE(client.reqAccountUpdates(true, std::string("DU1\0x", 5)));
  EXPECT_EQ(wrapper.texts().back(),
            "error -1 579 Invalid symbol in string - only printable ASCII is sent");
}

TEST_F(ClientTest, APreparedOrderGoesOutAsPlaceOrderSendsItOnlyForItsServerVersion) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  const auto with_ref = [](std::string_view ref) {
    Order o = hedge_order();
    o.orderRef = ref;
    return o;
  };
  // Built from an order without a reference: the order id and the reference are supplied at the
  // send, so one prepared request can serve several orders.
  const PreparedOrderRequest prepared(client.serverVersion(), stock("AAPL"), hedge_order());
  const PreparedOrderRequest stale(kServerVersionNoDefaultOpenClose, stock("AAPL"),
                                   hedge_order());
  EXPECT_TRUE(client.placeOrder(10, stock("AAPL"), with_ref("TW:AAPL_20250117:SL:10")));
  EXPECT_EQ(client.placePreparedOrder(10, "TW:AAPL_20250117:SL:10", prepared),
            PreparedSend::kSent);
  // A request prepared for another server version is turned down with its own result and without
  // an error callback, as the empty wrapper below shows, so the caller can tell it from a failed
  // send.
  EXPECT_EQ(client.placePreparedOrder(11, "TW:AAPL_20250117:SL:11", stale), PreparedSend::kStale);
  EXPECT_TRUE(wrapper.texts().empty());
  // A reference that would corrupt the stream is refused as placeOrder refuses it.
  EXPECT_FALSE(client.placeOrder(12, stock("AAPL"), with_ref("TW:Ã©")));
  EXPECT_EQ(client.placePreparedOrder(12, "TW:Ã©", prepared), PreparedSend::kNotSent);
  const auto texts = wrapper.texts();
  ASSERT_EQ(texts.size(), 2u);
  // Both calls used order id 12 and the same reference, so the two error texts must match in full,
  // id included.
  EXPECT_EQ(texts[1], texts[0]);
  client.reqCurrentTime();  // whatever was sent before it has arrived with it
  ASSERT_TRUE(broker.wait_requests(4));
  const auto requests = broker.requests();
  // Four are startApi, the placed order, the prepared order and the time request. The stale one
  // and the two refused ones would have shown up as extra entries before the last.
  ASSERT_EQ(requests.size(), 4u);
  // Same order id, reference, contract and order by both routes, so the fields must be identical.
  EXPECT_EQ(requests[2], requests[1]);
  EXPECT_EQ(joined(requests[3]), "49|1");
}

TEST_F(ClientTest, AFrameOverTheLimitGivesBadLengthAndACloseOnce) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  start_run();
  broker.send_frame(kNextValidId);
  char header[4];
  // One above the limit: the error text shows 16777216, so the longest frame allowed is 16777215
  // bytes.
  store_u32_be(header, kMaxFrameLength + 1);
  // Only the four length bytes are sent. The client must reject the frame on its length alone; if
  // it waited for the body, the loop would not end.
  broker.send(std::string_view(header, 4));
  ASSERT_TRUE(wait_run_returned());
  EXPECT_EQ(wrapper.texts(), (std::vector<std::string>{"nextValidId 1",
                                                       "error -1 507 Bad message length 16777216",
                                                       "connectionClosed"}));
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(broker.wait_ended(1));
}

// A wrapper whose callbacks throw or make requests of their own.
class ReactingWrapper : public RecordingWrapper {
 public:
  // Set after construction, since the client needs the wrapper first. It must be set before a
  // callback that makes a request, because those use it without a check.
  EClient* client = nullptr;
  void nextValidId(OrderId id) override {
    RecordingWrapper::nextValidId(id);
    // Requests from inside a callback: the send lock is not held while callbacks run.
    client->reqManagedAccts();
    // The id is one above the one received, so after "nextValidId 1" the broker should see order
    // 2.
    client->placeOrder(id + 1, stock("AAPL"), hedge_order());
  }
  void tickPrice(TickerId, TickType, double, const TickAttrib&) override {
    throw std::runtime_error("boom");
  }
  void error(int id, int code, const std::string& text) override {
    RecordingWrapper::error(id, code, text);
    // The id check ends the recursion: the cancel of 100 fails in turn and calls this again with
    // id 100, which makes no further request.
    if (code == client_error::NOT_CONNECTED && id == 99) client->cancelOrder(100);
  }
};

TEST(ClientCallbacks, MayMakeRequestsAndAnEscapingErrorClosesTheConnection) {
  ReactingWrapper w;
  EClient c(w);
  w.client = &c;
  c.cancelOrder(99);  // its error callback makes another request while not connected
  EXPECT_EQ(w.texts(), (std::vector<std::string>{"error 99 504 Not connected",
                                                 "error 100 504 Not connected"}));
  ScriptedBroker broker;
  ASSERT_TRUE(c.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { c.run(); });
  broker.send_frame(kNextValidId);
  // startApi, then the two requests made inside nextValidId, in the order they were made there.
  ASSERT_TRUE(broker.wait_requests(3));
  EXPECT_EQ(joined(broker.requests()[1]), "17|1");
  EXPECT_EQ(broker.requests()[2][1], "2");
  // A price tick, whose callback throws. The exception must not leave the loop's thread, where it
  // would terminate the process; the loop closes the connection and returns instead.
  broker.send_frame({"1", "6", "1001", "1", "150.25", "300", "1"});
  loop.join();  // the exception ended the loop
  EXPECT_EQ(w.texts().back(), "connectionClosed");
  EXPECT_EQ(w.count("connectionClosed"), 1u);
  EXPECT_FALSE(c.isConnected());
  EXPECT_TRUE(broker.wait_ended(1));
}

// Records, among the callbacks, when a fill found ahead was told and when what was kept for
// it went; its execDetails may throw.
class FillAheadRecorder : public RecordingWrapper, public FillAheadListener {
 public:
  bool throw_on_execution = false;
  std::function<void()> on_execution;  // runs in each execDetails, before it returns
  // The client owns the returned object and destroys it when it no longer needs what was kept. Its
  // destructor records "released", so that moment appears in the same list as the callbacks and
  // its order can be checked.
  std::unique_ptr<Hold> order_filled_ahead(OrderId order_id, double avg_fill_price,
                                           const std::vector<OrderSizeAhead>& sizes_ahead) override {
    std::string sizes;
    for (const auto& size : sizes_ahead)
      sizes += " (order " + std::to_string(size.order_id) + " size " + testing::num(size.total_quantity) + ")";
    record("filled ahead " + std::to_string(order_id) + " " + testing::num(avg_fill_price) + sizes);
    return std::make_unique<Kept>(*this);
  }
  void execDetails(int reqId, const Contract& contract, const Execution& execution) override {
    RecordingWrapper::execDetails(reqId, contract, execution);
    // The hook is taken out before it is called, so it runs once for each time it is set: a second
    // execDetails finds it empty. The execution is recorded before the hook runs and before any
    // throw, so it is in the list in both cases.
    if (on_execution) std::exchange(on_execution, nullptr)();
    if (throw_on_execution) throw std::runtime_error("boom");
  }

 private:
  struct Kept : Hold {
    explicit Kept(FillAheadRecorder& r) : recorder(r) {}
    ~Kept() override { recorder.record("released"); }
    // A reference, so the recorder has to outlive each hold. The tests declare it before the
    // client for that reason.
    FillAheadRecorder& recorder;
  };
};

// An execution of order 10 and the order's "Filled" status.
const Fields kExecution = {"11", "-1", "10", "76792991", "TSLA", "STK", "", "0.0", "", "", "ISLAND", "USD",
                           "TSLA", "NMS", "00025b46.63f8f39c.01.01", "20230224  12:04:56", "DU1236109",
                           "ISLAND", "BOT", "100", "196.52", "1376327563", "100", "0", "100", "196.52",
                           "", "", "", "", "2"};
// Order id 10 in the second field matches the third field of the execution above; that ties the
// two reports to one order.
const Fields kFilled = {"3", "10", "Filled", "100", "0", "196.52", "1376327563", "0", "196.52", "0", "", "0"};

TEST(ClientFillAhead, AFillInOneReadIsToldFirstAndWhatWasKeptGoesOnceItsStatusIsDelivered) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a callback before the status fails" : "delivered");
    FillAheadRecorder w;
    w.throw_on_execution = failing;
    EClient c(w);
    c.setFillAheadListener(&w);
    ScriptedBroker broker;
    ASSERT_TRUE(c.connect("127.0.0.1", broker.port(), 0));
    std::thread loop([&] { c.run(); });
    // A tick ahead of a fill: nothing is told.
    broker.send(frame_of({"2", "6", "1001", "8", "5000"}) + frame_of(kFilled));
    // Waits until this status is delivered before the next write, so the two groups cannot run
    // together in one read and blur which fill was told ahead.
    ASSERT_TRUE(w.wait_for("orderStatus"));
    broker.send(frame_of(kExecution) + frame_of(kFilled) + frame_of({"62", "1"}));
    // In the failing case the exception ends the loop by itself: positionEnd never comes, so
    // waiting for it would be in vain, and the join below needs no disconnect.
    if (!failing) {
      ASSERT_TRUE(w.wait_for("positionEnd"));
      c.disconnect();
    }
    loop.join();
    std::vector<std::string> expected = {"tickSize 1001 8 5000", "orderStatus 10 Filled 100 0 196.52 1376327563 0 196.52 0  0",
                                         "filled ahead 10 196.52", "execDetails -1 10 TSLA BOT 100 196.52"};
    if (!failing) {
      expected.push_back("orderStatus 10 Filled 100 0 196.52 1376327563 0 196.52 0  0");
      expected.push_back("released");
      expected.push_back("positionEnd");
    } else {
      expected.push_back("released");  // before the close, on the loop's way out
    }
    expected.push_back("connectionClosed");
    EXPECT_EQ(w.texts(), expected);
  }
}

// The broker writes a fill's reports one by one: a status that arrives while an earlier report
// of the same read is being handled is found ahead of the reports still to be delivered.
TEST(ClientFillAhead, AFillThatArrivesWhileAReportIsHandledIsToldBeforeTheRest) {
  FillAheadRecorder w;
  EClient c(w);
  c.setFillAheadListener(&w);
  ScriptedBroker broker;
  ASSERT_TRUE(c.connect("127.0.0.1", broker.port(), 0));
  // Set before the loop starts, so the two threads do not touch the hook at once. It runs on the
  // loop's thread during the first execDetails, while the second execution of the same write is
  // still undelivered.
  w.on_execution = [&] {
    broker.send(frame_of(kFilled) + frame_of({"62", "1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in the client's socket by now
  };
  std::thread loop([&] { c.run(); });
  broker.send(frame_of(kExecution) + frame_of(kExecution));
  ASSERT_TRUE(w.wait_for("positionEnd"));
  c.disconnect();
  loop.join();
  const std::string execution = "execDetails -1 10 TSLA BOT 100 196.52";
  const std::string status = "orderStatus 10 Filled 100 0 196.52 1376327563 0 196.52 0  0";
  // "filled ahead" stands between the two executions: the client looks for new data again after a
  // callback, not just once per read, and the hold lasts until the status has been delivered.
  EXPECT_EQ(w.texts(), (std::vector<std::string>{execution, "filled ahead 10 196.52", execution, status, "released",
                                                 "positionEnd", "connectionClosed"}));
}

TEST_F(ClientTest, TwoThreadsSendingAtOnceNeverInterleave) {
  ScriptedBroker broker;
  // A fast pacer: some sends go at once from the senders' threads, others are held and go from
  // the pacer's own, between them.
  EClient paced(wrapper, EClient::Options{.connect_timeout = 2s,
                                          .pacing = {.messages = 100, .kept_for_orders = 5, .window = 5ms}});
  ASSERT_TRUE(paced.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { paced.run(); });
  constexpr int kPerThread = 500;
  auto sender = [&](int first) {
    for (int i = 0; i < kPerThread; ++i) paced.placeOrder(first + i, stock("AAPL"), hedge_order());
  };
  std::thread a(sender, 1000);
  std::thread b(sender, 5000);
  a.join();
  b.join();
  // Kept in a variable and asserted after the join: an ASSERT here would leave the test with the
  // loop's thread still joinable, and that would terminate the process.
  const bool all_came = broker.wait_requests(1 + 2 * kPerThread, 20000);
  paced.disconnect();
  loop.join();
  ASSERT_TRUE(all_came);
  std::set<std::string> ids;
  int last_a = 0, last_b = 0;  // each thread's orders arrive in the order it made them
  const auto requests = broker.requests();
  // Starts at 1 to pass over startApi. Mixed bytes of two orders would show as a wrong field
  // count, a wrong message type or a wrong symbol.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    ASSERT_EQ(requests[i].size(), 110u);
    ASSERT_EQ(requests[i][0], "3");
    ASSERT_EQ(requests[i][3], "AAPL");
    ids.insert(requests[i][1]);
    const int id = std::stoi(requests[i][1]);
    // Ids run from 1000 to 1499 on one thread and from 5000 to 5499 on the other, so 5000 tells
    // the senders apart. An order held by the pacer must not be overtaken by a later one of its
    // own thread.
    int& last = id < 5000 ? last_a : last_b;
    EXPECT_GT(id, last);
    last = id;
  }
  EXPECT_EQ(ids.size(), 2u * kPerThread);
}

TEST_F(ClientTest, ASendToAClosedPeerFailsIsReportedAndClosesOnce) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  broker.close_client();
  // Makes sure the broker's side has ended before the send; otherwise the order might still go out
  // and the result would depend on timing.
  ASSERT_TRUE(broker.wait_ended(1));
  // Without a reader the client learns of the close only by sending: the order is not counted
  // as sent, the failure is reported and SIGPIPE never kills the process.
  EXPECT_FALSE(client.placeOrder(7, stock("AAPL"), hedge_order()));
  EXPECT_FALSE(client.isConnected());
  const auto events = wrapper.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text,
            "error 7 509 Exception caught while sending to the socket - the broker has closed "
            "the connection - the request was not sent");
  EXPECT_EQ(events[1].text, "connectionClosed");
  for (const auto& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
  // The failed send has already closed the connection, so this one is refused with 504 before it
  // gets to a socket, and there is no second connectionClosed.
  EXPECT_FALSE(client.placeOrder(8, stock("AAPL"), hedge_order()));
  EXPECT_EQ(wrapper.texts().back(), "error 8 504 Not connected");
  start_run();  // run after the close returns at once
  EXPECT_TRUE(wait_run_returned());
  EXPECT_EQ(wrapper.count("connectionClosed"), 1u);
}

// The broker's close behind reports it sent and nobody read yet: the send still learns of it.
TEST_F(ClientTest, ASendAfterTheBrokersCloseBehindUnreadReportsIsRefused) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  // Nobody calls run(), so this notice stays unread in front of the end of the stream. A look at
  // just the next byte would find data there and miss the close behind it.
  broker.send_frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
  broker.close_client();
  ASSERT_TRUE(broker.wait_ended(1));
  EXPECT_FALSE(client.placeOrder(7, stock("AAPL"), hedge_order()));
  EXPECT_EQ(wrapper.texts().front(),
            "error 7 509 Exception caught while sending to the socket - the broker has closed "
            "the connection - the request was not sent");
}

// The broker going away while orders are being sent and the message thread reads: every
// request reports whether it went out, and the close is reported once, by whichever thread
// met it first.
TEST_F(ClientTest, SendsRacingTheBrokersCloseReportOneClose) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  ASSERT_TRUE(broker.wait_requests(1));
  start_run();
  std::atomic<int> sent{0};
  std::thread sender([&] {
    // The connection is checked before each order, so once one has failed the loop ends. That is
    // why at most one error is expected below, whichever thread meets the close first.
    for (int i = 1; i < 100000 && client.isConnected(); ++i) {
      if (client.placeOrder(i, stock("AAPL"), hedge_order())) ++sent;
    }
  });
  while (sent.load() < 5) std::this_thread::yield();
  broker.close_client();
  sender.join();
  ASSERT_TRUE(wait_run_returned());
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(wrapper.count("connectionClosed"), 1u);
  EXPECT_LE(wrapper.count("error"), 1u);  // 509 when the sender met the close first
  EXPECT_FALSE(client.placeOrder(0, stock("AAPL"), hedge_order()));
}

TEST_F(ClientTest, SocketsAreCloseOnExec) {
  ScriptedBroker broker;
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code form is used because a descriptor can vanish between the listing and the
    // read; such an entry is skipped instead of throwing.
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  // Guards against a loop that matched nothing and so passed without a check. The broker lives in
  // this process, so its sockets are listed too.
  EXPECT_GE(sockets, 3);  // the client's, the broker's listening and accepted sockets
}

TEST_F(ClientTest, ReconnectsAfterADisconnect) {
  ScriptedBroker broker(answer_with(frame_of(kNextValidId)));
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  // The second connect succeeds without a new connection, as the count of two accepted connections
  // at the end confirms: one here and one after the disconnect.
  EXPECT_TRUE(client.connect("127.0.0.1", broker.port(), 0));  // already connected: kept
  EXPECT_EQ(wrapper.texts().back(), "error -1 501 Already connected.");
  start_run();
  ASSERT_TRUE(wrapper.wait_for("nextValidId"));
  client.disconnect();
  // The first loop must be gone before the client connects again, so that only one thread reads
  // the new session.
  ASSERT_TRUE(wait_run_returned());
  ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 0));
  std::thread loop([&] { client.run(); });
  ASSERT_TRUE(broker.wait_requests(2));
  // A different id from the 1 in the handshake answer, which is already recorded: only the new
  // session's loop can deliver 500.
  broker.send_frame({"9", "1", "500"});
  ASSERT_TRUE(wrapper.wait_for("nextValidId 500"));
  client.disconnect();
  loop.join();
  EXPECT_EQ(wrapper.count("connectionClosed"), 2u);
  EXPECT_EQ(broker.accepted(), 2);
}

TEST(ClientLifetime, DestroyingTheClientEndsItsLoopWithoutCallbacks) {
  RecordingWrapper w;
  ScriptedBroker broker;
  // Declared outside the block because the thread is joined after the client is gone.
  std::thread loop;
  {
    EClient c(w);
    ASSERT_TRUE(c.connect("127.0.0.1", broker.port(), 0));
    loop = std::thread([&] { c.run(); });
    // Gives the loop time to get into run(), so that the destructor meets it while it waits for
    // data.
    std::this_thread::sleep_for(20ms);
  }  // the destructor waits for run() to leave
  loop.join();
  // Unlike disconnect(), destruction reports no connectionClosed, so an owner that needs to hear
  // of the close has to disconnect first.
  EXPECT_TRUE(w.texts().empty());
}

}  // namespace
}  // namespace tarnwick::broker
