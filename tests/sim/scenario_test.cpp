// Scenario files: parsing with errors that name the member, the starting state they
// install, the timeline, and the executable that runs them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/raw_client.h"
#include "sim/scenario.h"

// Turns JSON into a scenario, builds a broker from its config, installs the starting state and
// plays the timeline, then checks the broker directly or through the frames a raw client receives.
// A table of faulty documents checks that parsing fails with a message naming the culprit. The
// last test instead spawns the broker executable with a shipped scenario and talks to it over its
// port. In each broker test the order is parse, construct, apply, run, and a client has to connect
// before any step that acts on its connection.
extern char** environ;

namespace tarnwick::sim {
namespace {

using nlohmann::json;
using testing::of;
using testing::RawClient;

TEST(Scenario, InstallsAccountsPositionsOrdersPricesAndFaults) {
  // The document leaves things out and in the wrong order on purpose: the position names no
  // account and no multiplier, yet U555 and 100 are expected below, and the 20 ms step is written
  // before the 0 ms one.
  Scenario s = parse_scenario(json::parse(R"({
    "accounts": ["U555"], "nextValidId": 70, "firstPermId": 4000,
    "accountValues": [{"key": "NetLiquidation", "value": "5.00"}],
    "positions": [{"symbol": "AAPL", "secType": "OPT", "right": "P", "strike": 145.5, "expiry": "20250117",
                   "position": -2, "avgCost": 300}],
    "orders": [{"symbol": "AAPL", "action": "BUY", "totalQuantity": 100, "lmtPrice": 152, "auxPrice": 151.5,
                "orderId": 5, "permId": 777}],
    "prices": {"AAPL": [150, 149.9, 150.1]},
    "paths": {"MSFT": {"points": [400, {"last": 401, "bid": 400.5}]}},
    "faults": {"repeatFilled": 1, "splitChunk": 2},
    "timeline": [{"atMs": 20, "do": "stepPrice", "symbol": "MSFT"},
                 {"atMs": 0, "do": "setPrice", "symbol": "AAPL", "last": 151.6, "bid": 151.5, "ask": 151.7}]
  })"));
  SimBroker broker(s.config);
  apply_scenario(s, broker);

  ASSERT_EQ(broker.positions().size(), 1u);
  Position p = broker.positions()[0];
  EXPECT_EQ(p.account, "U555");
  EXPECT_EQ(p.contract.right, "P");
  EXPECT_EQ(p.contract.strike, 145.5);
  EXPECT_EQ(p.contract.last_trade_date, "20250117");
  EXPECT_EQ(p.contract.multiplier, "100");
  EXPECT_EQ(p.quantity, -2);
  // Stops the test here if the order is absent, because the next lines dereference the result.
  ASSERT_TRUE(broker.order(5));
  EXPECT_EQ(broker.order(5)->perm_id, 777);
  // The buy stop at 151.5 is still waiting, since AAPL starts at 150.
  EXPECT_EQ(broker.order(5)->status, "PreSubmitted");
  EXPECT_EQ(broker.next_valid_id(), 70);
  EXPECT_EQ(broker.quote("AAPL")->bid, 149.9);
  EXPECT_EQ(broker.quote("MSFT")->last, 400);  // a stepped path starts at its first point
  EXPECT_EQ(broker.faults().repeat_filled, 1);
  EXPECT_EQ(broker.faults().split_chunk, 2u);

  ASSERT_EQ(s.timeline.size(), 2u);
  EXPECT_EQ(s.timeline[0].description, "setPrice AAPL 151.600000");  // in time order
  std::ostringstream log;
  // The step at 0 ms lifts AAPL to 151.6, past the 151.5 stop, and the ask of 151.7 is within the
  // 152 limit, so the order fills. The step at 20 ms then moves MSFT to its second point, whose
  // bid is 400.5. The callback never asks to stop, so both steps run.
  run_timeline(s, broker, [] { return false; }, log);
  EXPECT_EQ(broker.quote("MSFT")->bid, 400.5);
  EXPECT_EQ(broker.order(5)->status, "Filled");  // the stop at 151.5 was reached
  EXPECT_EQ(broker.order(5)->avg_fill_price, 151.7);  // the ask, better than the limit
  EXPECT_NE(log.str().find("at 20 ms: stepPrice MSFT"), std::string::npos);
}

struct BadCase {
  // GoogleTest finds this friend by argument-dependent lookup when it prints a parameter; without
  // it, a failure would show the struct's raw bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* doc;
  // Looked for as a substring of the exception's text, so a row may give just the member's path.
  const char* message;
};

// Paths use zero-based indexes, as in scenario.positions[0].right. The option row also lacks a
// strike and an expiry, but the message must name the right. The refused order must fail while
// parsing, as these cases never apply the scenario to a broker.
const BadCase kBad[] = {
    {"UnknownTopMember", R"({"acounts": []})", "scenario: unknown member \"acounts\""},
    {"OptionWithoutRight", R"({"positions": [{"symbol": "A", "secType": "OPT", "position": 1}]})",
     "scenario.positions[0].right"},
    {"PositionWithoutSize", R"({"positions": [{"symbol": "A"}]})", "scenario.positions[0].position"},
    {"OrderTheBrokerRefuses", R"({"orders": [{"symbol": "A", "orderType": "STP LMT", "totalQuantity": 1}]})",
     "scenario.orders[0]: Order rejected"},
    {"BadPricePoint", R"({"paths": {"A": {"points": [[1, 2]]}}})", "scenario.paths.A.points[0]"},
    {"UnknownAction", R"({"timeline": [{"do": "explode"}]})", "unknown action \"explode\""},
    {"WrongType", R"({"nextValidId": "ten"})", "scenario.nextValidId: has the wrong type"},
    {"DropFromAnUnknownMoment", R"({"timeline": [{"do": "planDrop", "from": "later"}]})",
     "scenario.timeline[0].from"},
    {"WithholdAnUnknownList", R"({"withholdEnds": {"trades": "forGood"}})", "unknown member \"trades\""},
    {"WithholdHowUnknown", R"({"timeline": [{"do": "withholdEnd", "list": "executions", "how": "soon"}]})",
     "scenario.timeline[0].how"},
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesTheMember) {
  try {
    parse_scenario(json::parse(GetParam().doc));
    // Reached only if parsing did not throw. An exception of another type passes the handler below
    // and fails the test as well.
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The generator replaces numeric suffixes with the row's name, giving for example
// Sim/BadScenario.NamesTheMember/WrongType.
INSTANTIATE_TEST_SUITE_P(Sim, BadScenario, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scenario, APlannedDropInTheTimelineDropsTheConnection) {
  Scenario s = parse_scenario(json::parse(R"({"timeline": [
    {"atMs": 0, "do": "planDrop", "from": "now", "count": "received", "frames": 0}]})"));
  EXPECT_EQ(s.timeline.at(0).description, "planDrop from now, 0 received");
  SimBroker broker(s.config);
  apply_scenario(s, broker);
  RawClient client(broker.start());
  // The connection has to be up before the timeline runs: the drop counts from now and is due
  // after 0 frames, so a later client would miss it.
  client.connect_api(0);
  std::ostringstream log;
  run_timeline(s, broker, [] { return false; }, log);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(broker.planned_drops_done(), 1);
}

TEST(Scenario, AUserCancellationBySymbolCancelsEveryOrderWorkingOnIt) {
  Scenario s = parse_scenario(json::parse(R"({
    "orders": [{"symbol": "MSFT", "action": "SELL", "orderType": "LMT", "totalQuantity": 1, "lmtPrice": 460},
               {"symbol": "MSFT", "action": "BUY", "orderType": "LMT", "totalQuantity": 1, "lmtPrice": 300},
               {"symbol": "AAPL", "action": "BUY", "orderType": "LMT", "totalQuantity": 1, "lmtPrice": 100}],
    "timeline": [{"atMs": 0, "do": "cancelByUser", "symbol": "MSFT"}]})"));
  EXPECT_EQ(s.timeline.at(0).description, "cancelByUser MSFT");
  SimBroker broker(s.config);
  apply_scenario(s, broker);
  std::ostringstream log;
  run_timeline(s, broker, [] { return false; }, log);
  // The two MSFT orders are on opposite sides, so the symbol alone must select them, while the
  // AAPL order has to stay working.
  for (const OrderRecord& o : broker.orders())
    EXPECT_EQ(o.working(), o.contract.symbol == "AAPL") << o.contract.symbol << " " << o.order_id;
}

TEST(Scenario, TheShippedScenariosLoad) {
  // The macro must expand to a string literal, because it is joined to the file name at compile
  // time.
  Scenario pictures = load_scenario_file(TARNWICK_SIM_SCENARIOS "/pictures.json");
  EXPECT_EQ(pictures.positions.size(), 4u);
  EXPECT_EQ(pictures.timeline.size(), 2u);
}

// Partial fills, withheld end markers, a broker that stops reading and a new day, each
// reached from a scenario.
TEST(Scenario, DrivesTheFaultsOfADay) {
  Scenario s = parse_scenario(json::parse(R"({
    "receiveBufferBytes": 4096,
    "positions": [{"symbol": "AAPL", "position": 100, "avgCost": 148}],
    "orders": [{"symbol": "AAPL", "action": "SELL", "orderType": "LMT", "totalQuantity": 100, "lmtPrice": 160,
                "orderId": 7, "fromApi": true}],
    "faults": {"fillPart": 25},
    "withholdEnds": {"executions": "firstRequest", "completedOrders": "forGood"},
    "timeline": [{"atMs": 0, "do": "fillOrder", "orderId": 7, "price": 160.5, "quantity": 30},
                 {"atMs": 0, "do": "stopReading"},
                 {"atMs": 0, "do": "resumeReading"},
                 {"atMs": 0, "do": "withholdEnd", "list": "openOrders", "how": "connection"},
                 {"atMs": 0, "do": "newDay", "downMs": 0}]
  })"));
  EXPECT_EQ(s.config.receive_buffer_bytes, 4096);
  SimBroker broker(s.config);
  apply_scenario(s, broker);
  EXPECT_EQ(broker.faults().fill_part, 25);
  RawClient client(broker.start());
  client.connect_api(0);
  client.send({"7", "3", "1", "0", "", "", "", "", "", ""});
  EXPECT_TRUE(of(client.drain(), 55).empty());  // the first request's end withheld
  std::ostringstream log;
  // All five steps share 0 ms, so removing the last one takes out the new day only because steps
  // with equal times keep their document order.
  s.timeline.pop_back();  // the new day comes after a look at the fill
  run_timeline(s, broker, [] { return false; }, log);
  // The step's own quantity of 30 decides the fill, not the fillPart of 25. With 70 of 100 left,
  // the order stays Submitted.
  EXPECT_EQ(broker.order(7)->filled, 30);
  EXPECT_EQ(broker.order(7)->status, "Submitted");
  EXPECT_TRUE(broker.reading());
  client.send({"99", "0"});
  EXPECT_TRUE(of(client.drain(), 102).empty());
  client.send({"16", "1"});
  EXPECT_TRUE(of(client.drain(), 53).empty());
  // The step comes from a second scenario but acts on this broker, since a step is handed its
  // broker when run. The temporary scenario lives until the end of the statement, long enough for
  // the call.
  parse_scenario(json::parse(R"({"timeline": [{"do": "newDay"}]})")).timeline.at(0).run(broker);
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(broker.orders().empty());
  // The new day clears the orders but keeps the position: 100 held less the 30 sold.
  EXPECT_EQ(broker.position("AAPL")->quantity, 70);
}

TEST(Scenario, CorrectsForgetsRefusesAndHoldsAsTold) {
  Scenario s = parse_scenario(json::parse(R"({
    "orders": [{"symbol": "AAPL", "action": "BUY", "orderType": "LMT", "totalQuantity": 100, "lmtPrice": 150,
                "orderId": 7, "fromApi": true},
               {"symbol": "AAPL", "action": "SELL", "orderType": "LMT", "totalQuantity": 100, "lmtPrice": 170,
                "orderId": 8, "fromApi": true}],
    "faults": {"apiCancelled": true},
    "timeline": [{"atMs": 0, "do": "fillOrder", "orderId": 7, "price": 150},
                 {"atMs": 0, "do": "correctExecution", "orderId": 7},
                 {"atMs": 0, "do": "forgetOrder", "orderId": 7},
                 {"atMs": 0, "do": "makeInactive", "orderId": 8},
                 {"atMs": 0, "do": "refuseOrders", "how": "error110", "orderRef": ":exit:", "times": 2},
                 {"atMs": 0, "do": "holdRequests", "request": "reqExecutions"},
                 {"atMs": 0, "do": "releaseRequests"}]
  })"));
  SimBroker broker(s.config);
  apply_scenario(s, broker);
  EXPECT_TRUE(broker.faults().api_cancelled);
  std::ostringstream log;
  // Removes releaseRequests, so the hold is still in force when the client sends its request
  // below.
  s.timeline.pop_back();
  run_timeline(s, broker, [] { return false; }, log);
  EXPECT_FALSE(broker.order(7));
  // The fill and its correction are separate entries, and both outlive the forgotten order.
  EXPECT_EQ(broker.executions().size(), 2u);
  EXPECT_EQ(broker.order(8)->status, "Inactive");
  RawClient client(broker.start());
  client.connect_api(0);
  client.send({"7", "3", "1", "0", "", "", "", "", "", ""});
  // A second request, not of the held kind, serves as a marker: once its reply arrives, the
  // missing 55 shows that the first request is being held and not merely slow.
  client.send({"49", "1"});
  EXPECT_TRUE(of(client.until(49), 55).empty());
  EXPECT_EQ(broker.held_request_count(), 1u);
  EXPECT_THROW(parse_scenario(json::parse(R"({"timeline": [{"do": "refuseOrders", "how": "never"}]})")),
               ScenarioError);
}

TEST(Scenario, TheShippedExampleLoads) {
  // These counts mirror the shipped file, which the executable test below also runs, so a change
  // to its orders can affect both tests.
  Scenario s = load_scenario_file(TARNWICK_SIM_SCENARIOS "/paper_hedge.json");
  EXPECT_EQ(s.positions.size(), 4u);
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.paths.at("AAPL").interval, std::chrono::milliseconds(1000));
  EXPECT_EQ(s.timeline.size(), 2u);
}

TEST(Executable, ListensAndServesTheScenarioUntilTerminated) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output into the pipe, the only way the test learns which port was
  // chosen.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = TARNWICK_SIM_BROKER_EXE;
  std::string scenario = TARNWICK_SIM_SCENARIOS "/paper_hedge.json";
  // posix_spawn wants mutable, null-terminated arguments, so the two strings must outlive the
  // call. Port 0 lets the system pick a free port, which avoids clashes between parallel runs.
  std::vector<char*> argv{exe.data(), scenario.data(), const_cast<char*>("--port"), const_cast<char*>("0"),
                          const_cast<char*>("--quiet"), nullptr};
  pid_t pid = 0;
  // The call returns an error number directly, with 0 for success.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  // The line may arrive in pieces, so reading goes on until a newline. Each wait is limited to 5
  // seconds; a timeout, error or end of file leaves the loop, and the prefix check then reports
  // whatever was read.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "listening on 127.0.0.1:";
  // Searching backwards from position 0 can match only at the start, which makes this a
  // starts-with test.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::stoi(line.substr(prefix.size()));
  {
    // The inner block destroys the client before the broker is told to terminate.
    RawClient client(port);
    auto start = client.connect_api(0);
    ASSERT_GE(start.size(), 2u);
    EXPECT_EQ(start[0][2], "DU1234567");
    EXPECT_EQ(start[1][2], "101");  // the scenario's order took id 100
    client.send({"16", "1"});
    auto orders = of(client.until(53), 5);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0][25], "900000001");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // True only if the process handled SIGTERM and exited by itself; death by the signal's default
  // action would fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace tarnwick::sim
