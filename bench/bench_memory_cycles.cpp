// Whether the program's memory stays flat as it runs: the program as a user runs it
// (real_program.h: its window under its own Xvfb, its session log and console, nothing trimmed
// or dropped), one armed position started from its panel's form, and hedge cycles (entry
// filled, stop-loss placed and filled, a new entry placed) against the simulated broker, each
// fill 1 ms after the reaction to the one before. After a warm-up of 500 cycles (the order log
// at its kept length by then) the resident memory is read, and again after the measured
// cycles (3000, or the number given as the argument), with a reading every 500 between.
// The target: the last reading within 1 MiB of the first; the run fails when it is missed.
//
// The simulated broker keeps every order and request it was sent, so it runs in a child of this
// process (forked before any thread exists) and takes its fills over a pipe: the resident figure
// is the program's alone.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "real_program.h"
#include "verdict.h"
#include "sim/sim_broker.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUp = 500;
constexpr int kMeasured = 3000;
constexpr int kReadingEvery = 500;
const std::map<std::string, std::string> kStrategyForm = {{"position_size", "1"},
                                                          {"entry_trigger", "150"},
                                                          {"entry_exec", "150.5"},
                                                          {"sl_trigger", "145.5"},
                                                          {"sl_exec", "145.25"}};

// ---- the child: the simulated broker, driven line by line. "first" waits for the program's
// first order and answers its id, then prices the market so that each entry triggers when placed
// and works until filled; "fill <id> <price>" fills the order and answers the id of the order
// the program places next ("none" when none came).
[[noreturn]] void serve_broker(int commands, int answers) {
  sim::SimBroker broker(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  broker.add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  broker.set_price("AAPL", 149);
  const std::string port = std::to_string(broker.start()) + "\n";
  (void)!write(answers, port.data(), port.size());
  std::string pending;
  char buf[256];
  const auto answer_next = [&](std::size_t mark) {
    const auto placed = broker.wait_for_request("placeOrder", std::chrono::seconds(10), mark);
    const std::string text = (placed ? std::to_string(placed->int_field(1)) : std::string("none")) + "\n";
    (void)!write(answers, text.data(), text.size());
  };
  while (true) {
    const ssize_t n = read(commands, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb;
      line >> verb;
      if (verb == "first") {
        answer_next(0);
        broker.set_price("AAPL", 150.2, 150.1, 150.6);
      } else if (verb == "fill") {
        int id = 0;
        double price = 0;
        line >> id >> price;
        const std::size_t mark = broker.request_count();
        broker.fill_order(id, price);
        answer_next(mark);
      }
    }
  }
  broker.stop();
  _exit(0);
}

class BrokerProcess {
 public:
  BrokerProcess() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve_broker(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
    port_ = std::stoi(answer());
  }
  ~BrokerProcess() {
    close(commands_);
    close(answers_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // Sends a command and waits for the broker's answer.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(commands_, text.data(), text.size());
    return answer();
  }

 private:
  std::string answer() {
    std::string line;
    char c = 0;
    while (read(answers_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1, port_ = 0;
};

// ---- the program
// Answers the id the broker gave, or throws.
int order_id(const std::string& answer, const char* what) {
  if (answer.empty() || answer == "none") throw std::runtime_error(std::string("no order after ") + what);
  return std::stoi(answer);
}

int drive(bench::RealProgram& app, BrokerProcess& broker, int measured) {
  std::FILE* out = app.report();
  if (!app.wait_until_ready(1)) throw std::runtime_error("the session did not start");
  app.start_strategy(0, kStrategyForm);
  int working = order_id(broker.command("first"), "the start");
  const auto cycle = [&] {
    for (const char* price : {"150.5", "145.25"}) {  // the entry, then its stop-loss
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      working = order_id(broker.command("fill " + std::to_string(working) + " " + price), "a fill");
    }
  };
  // The resident memory once the window has done the work queued for it; `behind_ms`: how long
  // that took (a window slower than the fills falls behind, its queued work growing meanwhile).
  // Beside it, what the heap has handed out and not had back (every arena): flat while the
  // resident figure rises means room the heap keeps, not memory the program holds.
  double behind_ms = 0;
  long heap_kib = 0;
  const auto settled_kib = [&] {
    const auto asked = Clock::now();
    // The work the window holds for its next frame runs now too.
    app.on_gui([](gui::TarnwickGUI& w) {
      w.run_held_window_work();
      return 0;
    });
    behind_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the window's last drawing
    const struct mallinfo2 heap = mallinfo2();
    heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
    return bench::RealProgram::resident_kib();
  };
  for (int i = 0; i < kWarmUp; ++i) cycle();
  const long first_kib = settled_kib();
  const long first_heap_kib = heap_kib;
  std::fprintf(out, "resident memory of the program (its window, console and session log) over hedge cycles at 1 ms "
                    "pacing, nothing trimmed: %.2f MiB after the %d warm-up cycles\n",
               first_kib / 1024.0, kWarmUp);
  const auto start = Clock::now();
  long last_kib = first_kib;
  for (int done = 1; done <= measured; ++done) {
    cycle();
    if (done % kReadingEvery == 0 || done == measured) {
      last_kib = settled_kib();
      std::fprintf(out, "  after %5d more: %.2f MiB (%+ld KiB), heap in use %+ld KiB, the window %.0f ms behind\n",
                   done, last_kib / 1024.0, last_kib - first_kib, heap_kib - first_heap_kib, behind_ms);
      std::fflush(out);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long growth = last_kib - first_kib;
  const bool met = growth <= 1024 && growth >= -1024;
  std::fprintf(out, "resident memory over %d hedge cycles (%.1f s): %+ld KiB (%.0f bytes per cycle; target: within "
                    "1024 KiB) %s\n",
               measured, seconds, growth, growth * 1024.0 / measured, met ? "met" : "NOT MET");
  return bench::verdict(met);
}

int run(int measured) {
  BrokerProcess broker;  // before any thread of this process
  bench::RealProgram app("tarnwick-bench-memory", broker.port());
  return app.run([&](bench::RealProgram& program) { return drive(program, broker, measured); });
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  try {
    return tarnwick::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : tarnwick::kMeasured);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_memory_cycles: %s\n", e.what());
    return 1;
  }
}
