// The position panels of the whole program under Xvfb, against the simulated broker over
// loopback TCP with 200 option positions on 40 symbols:
// - the rebuild of the 200 panels (populate_positions, then the geometry pass), median of 10, and
//   of 500 and 1,000 panels on the same symbols; it fails when the 200 take more than 150 ms or
//   a panel at 1,000 more than 1.25x the time of one at 200;
// - 1,000,000 ticks over the 40 symbols sent down the socket, three times: the CPU time per tick of the
//   broker's message thread (decode, engine, hand-off) and of the GUI thread, the most price
//   updates pending at once, and the resident memory of the process afterwards.
// The process also holds the simulated broker, so the memory figure is an upper bound.
// BENCH_PANELS_SPLIT=<n> prints the three phases (tear-down, build, geometry pass) of the rebuild
// of n panels and stops.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_format.h"
#include "broker/broker_test_util.h"
#include "gui/tarnwick_gui.h"
#include "sim/sim_broker.h"
#include "support/own_display.h"
#include "verdict.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPanels = 200;
constexpr int kSymbols = 40;
constexpr int kTicks = 1'000'000;
constexpr int kChunk = 20'000;  // frames handed to the socket at once

// CPU time of every thread of this process, in nanoseconds, by thread id.
std::map<long, long long> thread_cpu_ns() {
  std::map<long, long long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) out[std::stol(entry.path().filename().string())] = ns;
  }
  return out;
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool pump_until(gui::TarnwickGUI& window, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    window.interp().do_one_event(false) || (std::this_thread::sleep_for(1ms), true);
  }
  return true;
}

// The simulated broker with the 200 option positions on the 40 symbols, all at one price.
std::unique_ptr<sim::SimBroker> start_broker(const std::filesystem::path& home) {
  auto broker = std::make_unique<sim::SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  for (int i = 0; i < kPanels; ++i) {
    const std::string symbol = "S" + std::to_string(i % kSymbols);
    broker->add_position({.contract = sim::option(symbol, i % 2 ? "C" : "P", 100 + i, "20261218"),
                          .quantity = 1.0 + i % 3, .avg_cost = 250});
  }
  for (int s = 0; s < kSymbols; ++s) broker->set_price("S" + std::to_string(s), 150.0);
  std::ofstream(home / ".config" / "Tarnwick" / "settings.json") << "{\"port\": " << broker->start() << "}";
  return broker;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One rebuild of the panels for `list` and its geometry pass, in ms; the loop then draws.
double rebuild_ms(gui::TarnwickGUI& window, const std::vector<engine::PositionRecord>& list) {
  const auto start = Clock::now();
  window.populate_positions(list);
  window.interp().update_idletasks();
  const double ms = ms_since(start);
  window.interp().update();
  return ms;
}

double median_rebuild_ms(gui::TarnwickGUI& window, const std::vector<engine::PositionRecord>& list, int rounds,
                         std::vector<double>* all = nullptr) {
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) ms.push_back(rebuild_ms(window, list));
  std::sort(ms.begin(), ms.end());
  if (all) *all = ms;
  return rounds % 2 ? ms[rounds / 2] : (ms[rounds / 2 - 1] + ms[rounds / 2]) / 2;
}

// `n` positions on the 40 symbols, as the broker lists the first 200.
std::vector<engine::PositionRecord> positions_for(const std::vector<engine::PositionRecord>& listed, int n) {
  std::vector<engine::PositionRecord> out;
  for (int i = 0; i < n; ++i) {
    engine::PositionRecord r = listed[static_cast<std::size_t>(i) % listed.size()];
    r.strikePrice += 1000.0 * (i / static_cast<int>(listed.size()));  // a position of its own
    out.push_back(r);
  }
  return out;
}

enum class Rebuild { kMet, kMissed, kStop };

// The rebuild of the 200 panels and its geometry pass, ten times, and of 500 and 1,000 panels
// on the same symbols, five times each; prints the medians and the time per panel. Targets: the
// 200 within 150 ms, and the time per panel at 1,000 within 1.25x of that at 200 (linear). With
// BENCH_PANELS_SPLIT=<n>, prints the three phases of the rebuild of n panels instead and stops.
Rebuild measure_rebuild(gui::TarnwickGUI& window) {
  const std::vector<engine::PositionRecord> listed = window.positions();
  const char* split = getenv("BENCH_PANELS_SPLIT");
  if (split) {
    const std::vector<engine::PositionRecord> list = positions_for(listed, std::max(1, std::atoi(split)));
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      window.populate_positions({});
      const double destroy = ms_since(t0);
      const auto t1 = Clock::now();
      window.populate_positions(list);
      const double build = ms_since(t1);
      const auto t2 = Clock::now();
      window.interp().update_idletasks();
      std::printf("split: destroy %.1f build %.1f idle %.1f ms\n", destroy, build, ms_since(t2));
    }
    return Rebuild::kStop;
  }
  const std::vector<engine::PositionRecord>& list = listed;
  std::vector<double> rounds;
  const double ms200 = median_rebuild_ms(window, list, 10, &rounds);
  std::printf("rebuild of %d panels on %d symbols: median %.1f ms (min %.1f, max %.1f) over 10; target 150 ms: %s\n",
              kPanels, kSymbols, ms200, rounds.front(), rounds.back(), ms200 <= 150 ? "met" : "MISSED");
  const double per200 = ms200 / kPanels;
  bool linear = true;
  for (const int n : {500, 1000}) {
    const double ms = median_rebuild_ms(window, positions_for(list, n), 5);
    const double per = ms / n;
    std::printf("  rebuild of %4d panels: median %.1f ms over 5, %.3f ms a panel (%.2fx that of 200)\n", n, ms, per,
                per / per200);
    if (n == 1000) linear = per <= 1.25 * per200;
  }
  std::printf("  linear to 1,000 panels (a panel at 1,000 within 1.25x of one at 200): %s\n", linear ? "met" : "MISSED");
  rebuild_ms(window, list);  // the broker's 200 again, for the flood
  return ms200 <= 150 && linear ? Rebuild::kMet : Rebuild::kMissed;
}

// Prices as the wire carries them (the run in the third decimal, so that no run's prices
// repeat an earlier one's); the engine reads the same double back.
std::string price_text(int run, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%02d%d", 100 + n % 1000, n % 100, run);
  return std::string(buf);
}

double price_of(int run, int n) { return std::strtod(price_text(run, n).c_str(), nullptr); }

using Streams = std::vector<std::pair<std::string, broker::TickerId>>;

// The run's tickPrice frames, kChunk to a chunk, made before its clock starts, so that the figure
// is the program's and not the making of the frames.
std::vector<std::string> make_chunks(const Streams& streams, int run) {
  std::vector<std::string> chunks;
  for (int first = 0; first < kTicks; first += kChunk) {
    std::string bytes;
    for (int n = first; n < first + kChunk; ++n) {
      const auto& [symbol, id] = streams[static_cast<std::size_t>(n % kSymbols)];
      const int type = (n / kSymbols) % 3 == 0 ? 1 : (n / kSymbols) % 3 == 1 ? 2 : 4;
      bytes += broker::testing::frame_of(
          {"1", "6", std::to_string(id), std::to_string(type), price_text(run, n), "300", "1"});
    }
    chunks.push_back(std::move(bytes));
  }
  return chunks;
}

struct FloodRun {
  double broker_ns_per_tick = 0;
  double gui_ns_per_tick = 0;
  double rate = 0;
  long broker_tid = 0;
};

// One run of the flood through the socket, until the engine has every last price and the GUI
// thread has shown them.
FloodRun flood_once(gui::TarnwickGUI& window, sim::SimBroker& broker, const Streams& streams, int run,
                    const std::map<long, long long>& before_window) {
  std::vector<std::string> chunks = make_chunks(streams, run);
  // True once the engine has the prices of the chunk's last ticks.
  const auto chunk_done = [&](int chunk) {
    const int last = (chunk + 1) * kChunk - 1;
    const auto engine_state = window.ib_app->read_state();
    for (int n = last - kSymbols + 1; n <= last; ++n) {
      const auto& symbol = streams[static_cast<std::size_t>(n % kSymbols)].first;
      const engine::LivePrice& p = engine_state.live_prices().at(symbol);
      const int type = (n / kSymbols) % 3;
      if ((type == 0 ? p.bid : type == 1 ? p.ask : p.last) != price_of(run, n)) return false;
    }
    return true;
  };
  std::atomic<bool> sent_all{false};
  const auto cpu_before = thread_cpu_ns();
  const auto flood_start = Clock::now();
  std::thread sender([&] {
    for (int chunk = 0; chunk < static_cast<int>(chunks.size()); ++chunk) {
      broker.send_raw(std::move(chunks[static_cast<std::size_t>(chunk)]));
      // One chunk ahead of the engine at most: the socket never holds more than two. (The
      // engine may be through this chunk too by the time the one before is looked at.)
      while (chunk > 0 && !chunk_done(chunk - 1) && !chunk_done(chunk)) std::this_thread::sleep_for(50us);
    }
    while (!chunk_done(static_cast<int>(chunks.size()) - 1)) std::this_thread::sleep_for(50us);
    sent_all = true;
  });
  pump_until(window, [&] { return sent_all.load(); }, 600s);
  sender.join();
  pump_until(window, [&] { return window.ib_app->price_outbox().pending() == 0; });
  window.interp().update();
  const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const auto cpu_after = thread_cpu_ns();
  const long gui_tid = static_cast<long>(getpid());
  FloodRun out;
  long long broker_ns = 0;
  for (const auto& [tid, ns] : cpu_after) {
    // Not the GUI thread, not the simulated broker's (there before the window), not the sender.
    if (tid == gui_tid || before_window.contains(tid) || !cpu_before.contains(tid)) continue;
    const long long spent = ns - cpu_before.at(tid);
    if (spent > broker_ns) {
      broker_ns = spent;
      out.broker_tid = tid;
    }
  }
  out.broker_ns_per_tick = static_cast<double>(broker_ns) / kTicks;
  out.gui_ns_per_tick = static_cast<double>(cpu_after.at(gui_tid) - cpu_before.at(gui_tid)) / kTicks;
  out.rate = kTicks / flood_s;
  return out;
}

// Whether every panel's price box shows its symbol's last prices as the engine has them (a panel
// not opened yet makes its box now, as an opening would); the first wrong one is printed.
bool prices_shown(gui::TarnwickGUI& window, bool report) {
  bool shown = true;
  const auto engine_state = window.ib_app->read_state();
  for (const int index : window.panels().indexes()) {
    const tk::Widget& label = window.panel_details(index).price_label;
    const auto& p = engine_state.live_prices().at(window.positions()[static_cast<std::size_t>(index)].symbol);
    const std::string want =
        "Last: $" + text::fixed(p.last) + " | Bid: $" + text::fixed(p.bid) + " | Ask: $" + text::fixed(p.ask);
    if (label.cget("-text").str() == want) continue;
    if (report && shown)
      std::printf("  panel %d shows \"%s\", its symbol's prices are \"%s\"\n", index,
                  label.cget("-text").str().c_str(), want.c_str());
    shown = false;
  }
  return shown;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The 1,000,000-tick flood, three times; prints the figures and returns whether every price box
// shows its symbol's last prices afterwards.
bool measure_tick_flood(gui::TarnwickGUI& window, sim::SimBroker& broker,
                        const std::map<long, long long>& before_window) {
  Streams streams;
  {
    const auto engine_state = window.ib_app->read_state();
    for (const auto& [symbol, id] : engine_state.symbol_reqids()) streams.emplace_back(symbol, id);
  }
  // The program keeps to the broker's message rate: the flood waits until the broker has been
  // asked for every stream the engine holds, whose first ticks would otherwise come in the middle.
  pump_until(window, [&] {
    std::set<long> asked;
    for (const auto& r : broker.requests_received())
      if (r.name == "reqMktData") asked.insert(r.int_field(2));
    for (const auto& [symbol, id] : streams)
      if (!asked.count(id)) return false;
    return true;
  });
  pump_until(window, [] { return false; }, 1s);  // the broker's first ticks are in
  constexpr int kRuns = 3;
  std::vector<double> broker_per_tick, gui_per_tick, rates;
  long broker_tid = 0;
  for (int run = 1; run <= kRuns; ++run) {
    const FloodRun r = flood_once(window, broker, streams, run, before_window);
    broker_per_tick.push_back(r.broker_ns_per_tick);
    gui_per_tick.push_back(r.gui_ns_per_tick);
    rates.push_back(r.rate);
    broker_tid = r.broker_tid;
  }
  std::printf("%d ticks over %d symbols into %d panels through the socket, median of %d runs (%.0f ticks/s)\n",
              kTicks, kSymbols, kPanels, kRuns, median(rates));
  std::printf("  broker message thread (tid %ld): %.0f ns per tick (decode, engine, hand-off; runs %.0f to %.0f)\n",
              broker_tid, median(broker_per_tick), *std::min_element(broker_per_tick.begin(), broker_per_tick.end()),
              *std::max_element(broker_per_tick.begin(), broker_per_tick.end()));
  std::printf("  GUI thread: %.0f ns per tick (runs %.0f to %.0f)\n", median(gui_per_tick),
              *std::min_element(gui_per_tick.begin(), gui_per_tick.end()),
              *std::max_element(gui_per_tick.begin(), gui_per_tick.end()));
  std::printf("  peak pending price updates: %zu (symbols: %d)\n", window.ib_app->price_outbox().peak_pending(),
              kSymbols);
  // The runs' frames, made before each run, are freed by now: give their pages back first.
  malloc_trim(0);
  std::printf("  resident memory after the flood: %.1f MiB (the simulated broker included)\n",
              resident_kib() / 1024.0);
  // The last ticks' price boxes may still be on their way to the GUI thread: give them a
  // moment before a box that still shows other prices counts as wrong.
  pump_until(window, [&] { return prices_shown(window, false); }, 2s);
  const bool shown = prices_shown(window, true);
  std::printf("  every price box shows its symbol's last prices: %s\n", shown ? "yes" : "NO");
  return shown;
}

int run() {
  std::string error;
  auto display = testing::OwnDisplay::start(error);
  if (!display) {
    std::printf("bench_panels: no X server (%s)\n", error.c_str());
    return 1;
  }
  setenv("DISPLAY", display->name().c_str(), 1);
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".config" / "Tarnwick");
  setenv("HOME", home.c_str(), 1);
  const std::unique_ptr<sim::SimBroker> broker = start_broker(home);

  const auto before_window = thread_cpu_ns();
  std::ostringstream console;
  gui::TarnwickGUIOptions options;
  options.console = &console;
  gui::TarnwickGUI window(std::move(options));
  if (!pump_until(window, [&] { return window.panels().size() == kPanels; })) {
    std::printf("bench_panels: the panels did not come up\n");
    return 1;
  }
  pump_until(window, [] { return false; }, 0s);
  window.interp().update();

  const Rebuild rebuild = measure_rebuild(window);
  if (rebuild == Rebuild::kStop) return 0;
  const bool shown = measure_tick_flood(window, *broker, before_window);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!shown) return 1;
  return bench::verdict(rebuild == Rebuild::kMet);
}

}  // namespace
}  // namespace tarnwick

int main() { return tarnwick::run(); }
