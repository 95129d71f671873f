// Whether the program's memory stays flat over a day of hedge cycles: the whole window under
// its own Xvfb, one armed position, 1000 cycles (entry filled, stop-loss placed and filled, a
// new entry placed) against the simulated broker, and the resident memory after 100 cycles and
// after 1000. The target: the two within 1 MiB.
//
// The simulated broker keeps every order and request it was sent, so it runs in a child of this
// process (forked before any thread exists) and takes its fills over a pipe: the resident figure
// is the program's alone. Freed heap is handed back (malloc_trim) before each reading.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "gui/tarnwick_gui.h"
#include "sim/sim_broker.h"
#include "support/own_display.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFirstReading = 100;
constexpr int kCycles = 1000;
const engine::PositionKey kKey = "AAPL_C_150.00_20250117";

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// ---- the child: the simulated broker, driven line by line ("fill <id> <price>", "price <p>")
[[noreturn]] void serve_broker(int commands, int answers) {
  sim::SimBroker broker(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  broker.add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  broker.set_price("AAPL", 149);
  const std::string port = std::to_string(broker.start()) + "\n";
  (void)!write(answers, port.data(), port.size());
  std::string pending;
  char buf[256];
  while (true) {
    const ssize_t n = read(commands, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb;
      line >> verb;
      if (verb == "fill") {
        int id = 0;
        double price = 0;
        line >> id >> price;
        broker.fill_order(id, price);
      } else if (verb == "price") {
        broker.set_price("AAPL", 150.2, 150.1, 150.6);
      }
      (void)!write(answers, "ok\n", 3);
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
  // Sends a command and waits until the broker has carried it out.
  void command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(commands_, text.data(), text.size());
    answer();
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
bool pump_until(gui::TarnwickGUI& window, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    window.interp().do_one_event(false) || (std::this_thread::sleep_for(100us), true);
  }
  return true;
}

// The engine has handled the broker's report of the order with this status line.
bool acknowledged(gui::TarnwickGUI& window, engine::OrderId id, const char* status) {
  const std::string last = "Order " + std::to_string(id) + ": " + status;
  return pump_until(window, [&] {
    const auto engine_state = window.ib_app->read_state();
    const auto found = engine_state.order_logs().find(kKey);
    return found != engine_state.order_logs().end() && !found->second.empty() &&
           found->second.back().ends_with(last);
  });
}

long settled_resident_kib(gui::TarnwickGUI& window) {
  pump_until(window, [] { return false; }, 1s);
  window.interp().update();
  malloc_trim(0);
  return resident_kib();
}

int run() {
  BrokerProcess broker;  // before any thread of this process
  std::string error;
  auto display = testing::OwnDisplay::start(error);
  if (!display) {
    std::printf("bench_memory_cycles: no X server (%s)\n", error.c_str());
    return 1;
  }
  setenv("DISPLAY", display->name().c_str(), 1);
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarnwick-bench-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".config" / "Tarnwick");
  setenv("HOME", home.c_str(), 1);
  std::ofstream(home / ".config" / "Tarnwick" / "settings.json") << "{\"port\": " << broker.port() << "}";

  std::ostream discard(nullptr);  // console lines are made, then dropped
  gui::TarnwickGUIOptions options;
  options.console = &discard;
  auto window = std::make_unique<gui::TarnwickGUI>(std::move(options));
  if (!pump_until(*window, [&] {
        return window->panels().size() == 1 && window->ib_app->app_fully_initialized();
      })) {
    std::printf("bench_memory_cycles: the session did not start\n");
    return 1;
  }
  const auto config = engine::make_strategy_config("1", "150", "150.5", "145.5", "145.25");
  if (window->ib_app->initialize_position_trading(0, config) != engine::PlacementOutcome::kPlaced) {
    std::printf("bench_memory_cycles: the strategy did not start\n");
    return 1;
  }
  // Above the entry's stop but not marketable at its limit: each entry works until filled.
  broker.command("price");
  long first_kib = 0;
  const auto start = Clock::now();
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    const auto state = window->ib_app->position_state(kKey);
    if (!state || !state->entry_order_id || !acknowledged(*window, *state->entry_order_id, "SUBMITTED (waiting for trigger)")) {
      std::printf("bench_memory_cycles: entry not acknowledged in cycle %d\n", cycle);
      return 1;
    }
    broker.command("fill " + std::to_string(*state->entry_order_id) + " 150.5");
    std::optional<engine::OrderId> exit_id;
    pump_until(*window, [&] {
      exit_id = window->ib_app->position_state(kKey)->exit_order_id;
      return exit_id.has_value();
    });
    if (!exit_id || !acknowledged(*window, *exit_id, "PRE-SUBMITTED")) {
      std::printf("bench_memory_cycles: stop-loss not acknowledged in cycle %d\n", cycle);
      return 1;
    }
    broker.command("fill " + std::to_string(*exit_id) + " 145.25");
    pump_until(*window, [&] {
      const auto now = window->ib_app->position_state(kKey);
      return now && now->entry_order_id && now->entry_order_id != state->entry_order_id;
    });
    if (cycle == kFirstReading) first_kib = settled_resident_kib(*window);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long last_kib = settled_resident_kib(*window);
  const long growth = last_kib - first_kib;
  std::printf("resident memory over %d hedge cycles (%.1f s): %.2f MiB after %d, %.2f MiB after %d, %+ld KiB "
              "(%.0f bytes per cycle; target: within 1024 KiB) %s\n",
              kCycles, seconds, first_kib / 1024.0, kFirstReading, last_kib / 1024.0, kCycles, growth,
              growth * 1024.0 / (kCycles - kFirstReading), growth <= 1024 && growth >= -1024 ? "met" : "NOT MET");
  window.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return growth <= 1024 ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick

int main() { return tarnwick::run(); }
