// The engine connected over loopback to the simulated paper broker, with its message loop on
// a thread of its own and the recording window's GUI thread running, as in the program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/ib_app.h"
#include "engine/order_ref.h"
#include "support/hedge_names.h"
#include "engine/testing/recording_window.h"
#include "sim/sim_broker.h"

namespace tarnwick::engine::test {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Every live test asserts these of the broker's account and of the program's console.
//
// The account's stock of a symbol never went below the user's own shares while the account
// held only calls on it (their hedges buy first, then sell what they bought), nor above them
// under puts, at any moment of the test: the broker samples it at every fill. Each breach is
// reported once per test, however many sessions of the test look.
inline void expect_no_stock_beyond_the_users(const sim::SimBroker& sim) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> reported;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test_name = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
  for (const auto& line : sim.hedge_side_breaches()) {
    std::lock_guard lock(mu);
    if (reported.emplace(test_name, line).second) ADD_FAILURE() << "a hedge sold shares the account did not hold: " << line;
  }
}

// The broker counts each strategy's fills apart, by the strategy its orders' references name,
// so that two strategies on one stock are each held to their own shares.
using tarnwick::testing::name_hedges_by_reference;

// No order the program sent was left without a strategy to manage it.
inline void expect_every_order_taken_up(std::string_view console, std::string_view whose = "the console") {
  std::istringstream in{std::string(console)};
  for (std::string line; std::getline(in, line);)
    if (line.find("not taken up") != std::string::npos) ADD_FAILURE() << whose << " says: " << line;
}

class LiveSession {
 public:
  using MakeApp = std::function<std::unique_ptr<IBApp>(WindowServices&, IBAppOptions)>;

  // `console` null: lines are kept in the session's own buffer. `make_app` may build the
  // engine (a subclass, other options); by default a plain IBApp with these options.
  LiveSession(sim::SimBroker& sim, std::string strategy_file, std::ostream* console = nullptr,
              const MakeApp& make_app = {}, std::chrono::milliseconds away_limit = 2s)
      : sim_(sim) {
    name_hedges_by_reference(sim);
    IBAppOptions options;
    options.strategy_file = std::move(strategy_file);
    options.console = console ? console : &lines_;
    options.client.connect_timeout = 2s;
    options.away_report_limit = away_limit;
    app = make_app ? make_app(window, options) : std::make_unique<IBApp>(window, options);
    window.attach(*app);
    window.start_gui_thread();
  }

  ~LiveSession() {
    disconnect();
    window.stop_gui_thread();
    expect_no_stock_beyond_the_users(sim_);
    expect_every_order_taken_up(console_text());
    app.reset();
  }

  // Runs `f` on the GUI thread and returns its result.
  template <typename F>
  auto on_gui(F&& f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    window.post_to_gui([task] { (*task)(); });
    return result.get();
  }

  // Connects as the window does: connect on the GUI thread, then a message-loop thread; to the
  // broker, or to `port`.
  bool connect() { return connect_to(sim_.port()); }
  bool connect_to(int port) {
    join_message_thread();
    const bool ok = on_gui([&] { return app->connect("127.0.0.1", port, 0); });
    message_thread_ = std::thread([this] { app->run(); });
    return ok;
  }
  void disconnect() {
    if (app && app->isConnected()) on_gui([&] { app->disconnect(); return true; });
    join_message_thread();
  }
  // The connection was lost: connects again, as the reconnect loop would, once the broker
  // listens again. False when any step did not come in time.
  bool reconnect_after_drop() {
    if (!eventually([&] { return !app->isConnected(); })) return false;
    join_message_thread();
    if (!eventually([&] { return sim_.listening(); })) return false;
    return eventually([&] {
      if (connect()) return true;
      join_message_thread();
      return false;
    });
  }
  // The message loop ends by itself once the broker closed the connection.
  void join_message_thread() {
    if (message_thread_.joinable()) message_thread_.join();
  }

  // The session is up to its panels: positions listed, open orders reconciled, panels built.
  bool wait_ready(std::size_t panels) {
    return eventually([&] {
      const auto engine_state = app->read_state();
      return app->app_fully_initialized() && app->listed_positions().size() == panels &&
             (panels == 0 || !engine_state.symbol_reqids().empty());
    });
  }

  // Runs `f` on a view of the engine's state, under the engine lock.
  template <typename F>
  auto with_state(F&& f) {
    const auto engine_state = app->read_state();
    return f(engine_state);
  }

  std::string console_text() {
    auto lock = app->lock_state();
    return lines_.str();
  }

  testing::RecordingWindow window;
  std::unique_ptr<IBApp> app;

 private:
  sim::SimBroker& sim_;
  std::ostringstream lines_;
  std::thread message_thread_;
};

}  // namespace tarnwick::engine::test
