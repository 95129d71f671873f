// How fast the engine protects a filled entry: the time from the simulated broker's sending of
// an entry's "Filled" to its receipt of the stop-loss's placeOrder, over loopback, for 1000
// hedge cycles, once with the GUI thread idle and once with it blocked for the whole run (a
// modal dialog, the update check's network request). The simulated broker has no clock of
// its own for this, so the harness brackets its sending of "Filled": the broker sends a fill's
// reports (execution, commission, the order's "Filled" openOrder and orderStatus, then the
// position) from inside fill_order(), so the time from just before that call is an upper
// bound and the time from its return a lower bound. The clock stops when the broker has
// received, decoded and answered the stop-loss order and woken the harness.
//
// Inside the program it also times the engine's own part of that path: from the delivery of
// the "Filled" orderStatus to the engine (the frame read from the socket and decoded) to the
// return of the stop-loss's placeOrder (the order written to the socket).
//
// The strategy-state file lies on tmpfs when /dev/shm exists, so the figures are the engine's
// and not the disk's; a shorter run with the file on the temporary directory's disk shows what
// the store's write-through adds (the broker's "Filled" openOrder report re-saves the entry
// before the "Filled" status arrives).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/position_key.h"
#include "engine/broker_requests.h"
#include "engine/live_session.h"
#include "timed_engine.h"
#include "sim/sim_broker.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;

const std::string kKey = "AAPL_C_150.00_20250117";

class Directory {
 public:
  explicit Directory(const std::filesystem::path& base) {
    std::string pattern = (base / "tarnwick-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    path_ = pattern;
  }
  ~Directory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Waits until the engine has handled the broker's report of `order_id` with this status line.
bool acknowledged(engine::test::LiveSession& s, long order_id, const char* status_line) {
  const std::string last = "Order " + std::to_string(order_id) + ": " + status_line;
  return engine::test::eventually([&] {
    return s.with_state([&](const engine::IBApp::StateView& engine_state) {
      const auto& logs = engine_state.order_logs();
      auto it = logs.find(kKey);
      if (it == logs.end()) return false;
      // The line need not be the last one: the save's own line lands when the file is written.
      return std::any_of(it->second.rbegin(), it->second.rend(), [&](const std::string& line) {
        return line.size() >= last.size() && line.compare(line.size() - last.size(), last.size(), last) == 0;
      });
    });
  }, 10s);
}

struct Figures {
  double median_us = 0, p99_us = 0, max_us = 0;              // from just before the fill
  double low_median_us = 0, low_p99_us = 0, low_max_us = 0;  // from the fill's return
  double in_median_us = 0, in_p99_us = 0, in_max_us = 0;     // inside the program
  double pre_median_us = 0, pre_p99_us = 0, pre_max_us = 0;  // of it, before the client's send
  int cycles = 0;
};


void summarise(std::vector<double>& v, double& median, double& p99, double& max) {
  std::sort(v.begin(), v.end());
  median = v[v.size() / 2];
  p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  max = v.back();
}

Figures run(int cycles, bool block_gui, const std::string& strategy_file) {
  sim::SimBroker broker(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  broker.add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  broker.set_price("AAPL", 149);
  broker.start();
  std::ostream discard(nullptr);  // console lines are made, then dropped
  Figures out;
  std::vector<double> samples, low_samples;
  Stopwatch watch;
  TimedRequests requests(watch);
  {
    engine::test::LiveSession s(broker, strategy_file, &discard,
                                [&](engine::WindowServices& w, engine::IBAppOptions o) {
                                  o.requests = &requests;
                                  // Fills come far faster than the platform's 50 messages a
                                  // second: the pacer counts every send and holds none, so the
                                  // figures are those of an order within the budget.
                                  o.client.pacing.messages = 5000;
                                  auto app = std::make_unique<TimedApp>(w, o, watch);
                                  requests.attach(*app);
                                  return std::unique_ptr<engine::IBApp>(std::move(app));
                                });
    if (!s.connect() || !s.wait_ready(1)) throw std::runtime_error("the session did not start");
    const auto config = engine::make_strategy_config("1", "150", "150.5", "145.5", "145.25");
    std::size_t mark = broker.request_count();
    s.on_gui([&] { return s.app->initialize_position_trading(0, config); });
    auto placed = broker.wait_for_request("placeOrder", 5s, mark);
    if (!placed) throw std::runtime_error("no entry order");
    int entry_id = placed->int_field(1);
    if (block_gui) s.window.block_gui_thread();
    // Above the entry's stop but not marketable at its limit: each entry triggers as soon as it
    // is placed and works until the broker is told to fill it; each stop-loss waits untriggered.
    broker.set_price("AAPL", 150.2, 150.1, 150.6);

    for (int cycle = 0; cycle < cycles; ++cycle) {
      if (!acknowledged(s, entry_id, "SUBMITTED (waiting for trigger)"))
        throw std::runtime_error("entry not acknowledged");
      mark = broker.request_count();
      const auto t0 = Clock::now();
      broker.fill_order(entry_id, 150.5);
      const auto sent = Clock::now();
      auto stop = broker.wait_for_request("placeOrder", 5s, mark);
      const auto t1 = Clock::now();
      if (!stop) throw std::runtime_error("no stop-loss order");
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      low_samples.push_back(std::chrono::duration<double, std::micro>(t1 - sent).count());
      const int exit_id = stop->int_field(1);

      if (!acknowledged(s, exit_id, "PRE-SUBMITTED")) throw std::runtime_error("stop-loss not acknowledged");
      mark = broker.request_count();
      broker.fill_order(exit_id, 145.25);
      auto next = broker.wait_for_request("placeOrder", 5s, mark);
      if (!next) throw std::runtime_error("no new entry order");
      entry_id = next->int_field(1);
    }
    if (block_gui) s.window.unblock_gui_thread();
  }
  out.cycles = static_cast<int>(samples.size());
  summarise(samples, out.median_us, out.p99_us, out.max_us);
  summarise(low_samples, out.low_median_us, out.low_p99_us, out.low_max_us);
  std::vector<double> inside = watch.samples();
  summarise(inside, out.in_median_us, out.in_p99_us, out.in_max_us);
  std::vector<double> before = watch.before_send();
  summarise(before, out.pre_median_us, out.pre_p99_us, out.pre_max_us);
  return out;
}

void print(const char* gui, const char* file, const Figures& f, bool judge) {
  const auto verdict = [](double median, double p99) { return median < 200 && p99 < 2000 ? "met" : "MISSED"; };
  std::printf("fill_to_stoploss gui=%s file=%s cycles=%d\n", gui, file, f.cycles);
  std::printf("  from before the fill (upper bound): median_us=%.1f p99_us=%.1f max_us=%.1f%s%s\n", f.median_us,
              f.p99_us, f.max_us, judge ? " target(median<200us,p99<2000us)=" : "",
              judge ? verdict(f.median_us, f.p99_us) : "");
  std::printf("  from the fill's return (lower bound): median_us=%.1f p99_us=%.1f max_us=%.1f%s%s\n",
              f.low_median_us, f.low_p99_us, f.low_max_us, judge ? " target(median<200us,p99<2000us)=" : "",
              judge ? verdict(f.low_median_us, f.low_p99_us) : "");
  std::printf("  inside the program, \"Filled\" delivered to the stop-loss sent: median_us=%.1f p99_us=%.1f "
              "max_us=%.1f%s%s\n",
              f.in_median_us, f.in_p99_us, f.in_max_us, judge ? " target(median<20us)=" : "",
              judge ? (f.in_median_us < 20 ? "met" : "MISSED") : "");
  std::printf("    of it the engine's work before the client's send: median_us=%.1f p99_us=%.1f max_us=%.1f\n",
              f.pre_median_us, f.pre_p99_us, f.pre_max_us);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument sets the number of cycles (for a quick look under a profiler).
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool have_shm = std::filesystem::is_directory("/dev/shm");
  const std::filesystem::path fast = have_shm ? "/dev/shm" : std::filesystem::temp_directory_path();
  const char* fast_name = have_shm ? "tmpfs" : "tempdir";
  try {
    {
      Directory dir(fast);
      print("idle", fast_name, run(cycles, false, dir.file("strategy_state.json")), true);
    }
    {
      Directory dir(fast);
      print("blocked", fast_name, run(cycles, true, dir.file("strategy_state.json")), true);
    }
    {
      Directory dir(std::filesystem::temp_directory_path());
      print("idle", "tempdir-disk", run(std::max(1, cycles / 5), false, dir.file("strategy_state.json")), false);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_fill_to_stoploss: %s\n", e.what());
    return 1;
  }
  return 0;
}
