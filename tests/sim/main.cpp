// tarnwick-sim-broker: the simulated paper broker as a program, for running Tarnwick on a
// machine without the broker's platform.
//
//   tarnwick-sim-broker [SCENARIO.json] [--port N] [--quiet]
//
// Listens on 127.0.0.1:N (default 7497, 0 for any free port), prints
// "listening on 127.0.0.1:PORT", runs the scenario's timeline, logs every request it
// receives (unless --quiet) and runs until interrupted (Ctrl-C) or terminated.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "sim/scenario.h"
#include "sim/sim_broker.h"

namespace {

int usage() {
  std::cerr << "usage: tarnwick-sim-broker [SCENARIO.json] [--port N] [--quiet]\n";
  return 2;
}

std::string describe(const tarnwick::sim::Request& r) {
  std::string line = "<- [" + std::to_string(r.connection) + "] " + r.name;
  for (size_t i = r.msg_id == 0 ? 0 : 1; i < r.fields.size(); ++i) line += (i <= 1 ? " " : "|") + r.fields[i];
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::sim;
  std::string scenario_path;
  int port = 7497;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      port = static_cast<int>(p);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && scenario_path.empty()) {
      scenario_path = arg;
    } else {
      return usage();
    }
  }

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Scenario scenario;
  try {
    if (!scenario_path.empty()) scenario = load_scenario_file(scenario_path);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  SimBroker broker(scenario.config);
  try {
    apply_scenario(scenario, broker);
    port = broker.start(port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  std::atomic<bool> stop{false};
  std::thread signal_waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop = true;
  });
  std::thread timeline([&] { run_timeline(scenario, broker, [&] { return stop.load(); }, std::cout); });

  size_t seen = 0;
  while (!stop) {
    auto r = broker.wait_for_request([](const Request&) { return true; }, std::chrono::milliseconds(200), seen);
    if (!r) continue;
    ++seen;
    if (!quiet) std::cout << describe(*r) << std::endl;
  }
  timeline.join();
  signal_waiter.join();
  broker.stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
