// A program process for the kill tests: the engine with a recording window, connected to a
// broker on 127.0.0.1 and connecting again whenever the connection is lost, as the window's
// reconnect loop does, until it is killed. With --arm it arms the first position once its
// panels are built, unless the strategy file already holds a strategy.
//
//   hedge_runner PORT STRATEGY_FILE [--arm]
//
// Console lines go to standard output.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "engine/ib_app.h"
#include "engine/testing/recording_window.h"

using namespace tarnwick;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: hedge_runner PORT STRATEGY_FILE [--arm]\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const bool arm = argc > 3 && std::string(argv[3]) == "--arm";
  engine::testing::RecordingWindow window;
  engine::IBAppOptions options;
  options.strategy_file = argv[2];
  options.client.connect_timeout = 1s;
  options.away_report_limit = 1500ms;
  engine::IBApp app(window, options);
  window.attach(app);
  window.start_gui_thread();
  const auto on_gui = [&](auto f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
    auto result = task->get_future();
    window.post_to_gui([task] { (*task)(); });
    return result.get();
  };
  bool armed = false;
  std::thread message_thread;
  while (true) {
    if (!app.isConnected()) {
      if (message_thread.joinable()) message_thread.join();
      if (on_gui([&] { return app.connect("127.0.0.1", port, 0); }))
        message_thread = std::thread([&] { app.run(); });
      else
        std::this_thread::sleep_for(20ms);
      continue;
    }
    if (arm && !armed) {
      const bool ready = on_gui([&] {
        auto lock = app.lock_state();
        return app.app_fully_initialized() && app.listed_positions().size() == 1;
      });
      if (ready) {
        armed = true;
        const bool has_strategy = on_gui([&] { return app.position_state_count() != 0; });
        if (!has_strategy)
          on_gui([&] {
            return app.initialize_position_trading(0, engine::make_strategy_config("1.13", "150", "150.5", "145.5",
                                                                                   "145.25"));
          });
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}
