// How soon a reconnection carries the hedge on: the time inside the program from the new
// connection's nextValidId to the return of the first continued order's send. Each round the
// connection drops the moment the entry fills, before any of the fill's reports reach the
// program; after the reconnection the engine gathers the open orders, the day's executions and
// the completed orders, finds the fill and places the stop-loss. Over loopback against the
// simulated broker, with the reconnection made at once (the window's reconnect loop waits
// longer; that wait is not counted).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "engine/live_session.h"
#include "sim/sim_broker.h"
#include "timed_engine.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;

int run(int rounds) {
  sim::SimBroker broker(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  broker.add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  broker.set_price("AAPL", 149);
  broker.start();
  const std::filesystem::path dir =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::string file = (dir / ("tarnwick-bench-reconnect-" + std::to_string(::getpid()) + ".json")).string();
  std::filesystem::remove(file);
  std::ostream discard(nullptr);
  Stopwatch watch;
  TimedRequests requests(watch, engine::OrderLeg::kExit);
  {
    engine::test::LiveSession s(broker, file, &discard, [&](engine::WindowServices& w, engine::IBAppOptions o) {
      o.requests = &requests;
      // The rounds reconnect back to back, each with its burst of requests, far more often than
      // a trader's connection drops: the pacer counts every send and holds none, so that each
      // round starts with the fresh budget a real reconnection has.
      o.client.pacing.messages = 5000;
      auto app = std::make_unique<TimedApp>(w, o, watch, true);
      requests.attach(*app);
      return std::unique_ptr<engine::IBApp>(std::move(app));
    });
    if (!s.connect() || !s.wait_ready(1)) throw std::runtime_error("the session did not start");
    const auto config = engine::make_strategy_config("1", "150", "150.5", "145.5", "145.25");
    std::size_t mark = broker.request_count();
    s.on_gui([&] { return s.app->initialize_position_trading(0, config); });
    if (!broker.wait_for_request("placeOrder", 5s, mark)) throw std::runtime_error("no entry order");
    for (int round = 0; round < rounds; ++round) {
      broker.plan_drop({.from = sim::DropPlan::From::kFill, .order_ref_contains = ":entry:", .frames = 0});
      mark = broker.request_count();
      broker.set_price("AAPL", 150.2);  // the entry fills; the connection drops at once
      if (!engine::test::eventually([&] { return !s.app->isConnected(); })) throw std::runtime_error("no drop");
      s.join_message_thread();
      if (!s.connect()) throw std::runtime_error("no reconnection");
      if (!broker.wait_for_request(
              [](const sim::Request& r) { return r.name == "placeOrder" && r.field(16) == "SELL"; }, 10s, mark))
        throw std::runtime_error("no stop-loss after the reconnection");
      mark = broker.request_count();
      broker.set_price("AAPL", 145.4);  // the stop-loss fills: the next entry
      if (!broker.wait_for_request(
              [](const sim::Request& r) { return r.name == "placeOrder" && r.field(16) == "BUY"; }, 10s, mark))
        throw std::runtime_error("no new entry");
      broker.set_price("AAPL", 149);
    }
  }
  std::filesystem::remove(file);
  std::vector<double> v = watch.samples();
  if (v.empty()) throw std::runtime_error("nothing measured");
  std::sort(v.begin(), v.end());
  std::printf("reconnect_to_continued_order rounds=%zu\n", v.size());
  std::printf("  nextValidId to the stop-loss of a fill found after reconnecting sent: median_us=%.1f p99_us=%.1f "
              "max_us=%.1f\n",
              v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? std::atoi(argv[1]) : 100);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_reconnect: %s\n", e.what());
    return 1;
  }
}
