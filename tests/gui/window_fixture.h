// The main window under test: HOME in a temporary directory, the port in its settings
// file, the simulated paper broker on loopback, scripted message boxes, short delays, the
// console kept, every status text recorded and the restart's exec recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/strategy_config.h"
#include "gui/tarnwick_gui.h"
#include "sim/sim_broker.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace tarnwick::gui::test {

using namespace std::chrono_literals;

// The delays of the tests: the initial check late enough for a handshake under a sanitizer.
inline constexpr WindowDelays kQuickDelays{.initial_connection_check_ms = 1500,
                                           .failed_connect_overlay_ms = 100,
                                           .reconnect_check_ms = 300,
                                           .reconnect_retry_ms = 300,
                                           .restart_ms = 100,
                                           .cancel_orders_wait_ms = 100,
                                           .window_frame_ms = 20};

// Hedges whose entry stops lie away from the prices the broker starts with, so that their
// orders stay working.
inline const engine::StrategyConfig kCallHedge = engine::make_strategy_config("1", "160", "160.5", "150", "149.5");
inline const engine::StrategyConfig kPutHedge = engine::make_strategy_config("1", "130", "129.5", "140", "140.5");

// A held option of DU1234567, as the broker reports it.
inline engine::PositionRecord position_record(const std::string& symbol, const std::string& right, double strike,
                                              double position, const std::string& expiry = "20261218") {
  engine::PositionRecord r;
  r.account = "DU1234567";
  r.symbol = symbol;
  r.secType = "OPT";
  r.right = right;
  r.strikePrice = strike;
  r.expiry = expiry;
  r.position = position;
  r.avgCost = 125;
  r.marketValue = position * 130;
  return r;
}

// The console line of the disconnection alarm: the system's alert sound on Windows, the
// display's bell elsewhere.
#if defined(_WIN32)
inline constexpr const char* kAlarmLine = "Played Windows system sound for disconnection";
#else
inline constexpr const char* kAlarmLine = "Played system bell for disconnection";
#endif

struct ExecCall {
  std::string executable;
  std::vector<std::string> argv;
};

// A loopback port that nothing listens on.
int unused_port();

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // The program's folder of settings and strategies, inside the test's own home (on
  // Windows its APPDATA).
#if defined(_WIN32)
  std::filesystem::path app_dir() const { return home.path() / "Tarnwick"; }
#else
  std::filesystem::path app_dir() const { return home.path() / ".config" / "Tarnwick"; }
#endif
  std::filesystem::path settings_file() const { return app_dir() / "settings.json"; }
  void write_port(int port);

  // A broker with two AAPL options (a call and a put), one MSFT option and prices; the
  // window's settings file points at it.
  sim::SimBroker& start_broker();
  // Builds the window (its constructor makes the first connect call) and records the status
  // texts from then on.
  void open_window(WindowDelays delays = kQuickDelays);

  // Runs the window's event loop until `done` holds; false on timeout.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
  void pump_for(std::chrono::milliseconds time);

  // The session is up: positions listed in the window and open orders reconciled.
  bool wait_ready(std::size_t positions = 3);
  // Arms the position at `index` and waits until the broker has reported its entry order.
  void arm(int index, const engine::StrategyConfig& config);

  // The window's panel at index i; std::out_of_range when there is none.
  const PositionPanel& panel(int i) const;
  // Its detail area, made now (hidden) when the panel has not been opened yet.
  const PanelDetails& details(int i) const;

  std::string console();
  int count_lines(std::string_view line);
  bool saw_status(std::string_view text) const;
  bool overlay_shown() const;
  std::string widget_text(const std::string& path, const char* option = "-text") const;
  // The window manager's close request, as the close button sends it.
  void request_close();
  // Answers the close confirmation, once it is open, with the button (or the dialog's own
  // close request) of `answer`, after running `before`; keeps its title and geometry.
  void answer_close_dialog(std::string answer, std::function<void()> before = {});
  // The symbols of the market-data requests the broker received from request `from` on.
  std::vector<std::string> market_data_symbols(std::size_t from = 0) const;

  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
#if defined(_WIN32)
  testing::ScopedEnv appdata_env{"APPDATA", home.path().string()};
#endif
  std::unique_ptr<sim::SimBroker> sim;
  testing::ScriptedDialogs* dialogs = nullptr;
  std::ostringstream console_out;
  std::vector<ExecCall> execs;
  std::vector<std::string> statuses;
  std::string close_dialog_title;
  std::string close_dialog_geometry;
  bool real_exec = false;  // the restart replaces the process for real
  // The update checker's settings; by default its server is a name that never resolves.
  updater::AutoUpdaterOptions updater_options;
  // When the engine's client asks a silent broker for its time and gives it up.
  broker::SilenceWatch::Limits silence_limits;
  std::unique_ptr<TarnwickGUI> gui;
};

}  // namespace tarnwick::gui::test
