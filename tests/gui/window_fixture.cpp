/*
 * Runs a real window against a simulated broker and lets a test drive and observe it. start_broker
 * comes first when a test wants a connection, because it writes the broker's port to the settings
 * file; open_window then builds the window, and without such a file writes a port where nothing
 * listens. From there everything moves by pumping the Tk event loop until a condition holds.
 * Engine state and console text are read under the engine's lock. TearDown checks the run's
 * outcome and takes the window down before the broker.
 */
#include "window_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "gui/reconnection_overlay.h"
#include "gui/settings_file.h"
#include "sim/sim_socket.h"
#include "support/hedge_names.h"
#include "support/tk_test.h"

namespace tarnwick::gui::test {

// Port 0 lets the system choose a free port. The listener is closed again before the number is
// returned, so the port is not reserved: a connection to it finds nobody listening.
int unused_port() {
  std::string why;
  const sim::net::Socket listener = sim::net::open_listener(0, 0, why);
  if (listener == sim::net::kNoSocket) throw std::runtime_error("no free port: " + why);
  const int port = sim::net::local_port(listener);
  sim::net::close_socket(listener);
  return port;
}

void WindowTest::TearDown() {
  const std::string said = console();
  gui.reset();  // disconnects before the broker goes
  // What every live test asserts: no order left without a strategy, and no hedge that sold
  // shares the account did not hold (or bought back more than it was short).
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.find("not taken up") != std::string::npos) ADD_FAILURE() << "the console says: " << line;
  // A test that never called start_broker has no sim to ask.
  if (sim)
    for (const auto& breach : sim->hedge_side_breaches())
      ADD_FAILURE() << "a hedge sold shares the account did not hold: " << breach;
  sim.reset();
}

// The directories are made first because an ofstream creates only the file. Binary mode keeps the
// line ends as settings_text wrote them.
void WindowTest::write_port(int port) {
  std::filesystem::create_directories(app_dir());
  std::ofstream(settings_file(), std::ios::binary) << settings_text(port);
}

// Positions and prices are in place before start(), so a client finds them from its first request.
// The port is known only once start() returns, which is why the settings are written last.
sim::SimBroker& WindowTest::start_broker() {
  sim = std::make_unique<sim::SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  testing::name_hedges_by_reference(*sim);  // each strategy held to its own fills
  sim->add_position({.contract = sim::option("AAPL", "C", 150, "20261218"), .quantity = 2, .avg_cost = 512.31});
  sim->add_position({.contract = sim::option("AAPL", "P", 140, "20261218"), .quantity = -1, .avg_cost = 310});
  sim->add_position({.contract = sim::option("MSFT", "P", 400, "20261120"), .quantity = 1, .avg_cost = 845});
  sim->set_price("AAPL", 150.0);
  sim->set_price("MSFT", 410.0);
  write_port(sim->start());
  return *sim;
}

void WindowTest::open_window(WindowDelays delays) {
  if (!std::filesystem::exists(settings_file())) write_port(unused_port());
  TarnwickGUIOptions options;
  auto scripted = std::make_unique<testing::ScriptedDialogs>();
  // The plain pointer is taken before ownership moves on with the options; the fixture can script
  // and read the dialogs but does not own them.
  dialogs = scripted.get();
  options.dialogs = std::move(scripted);
  options.delays = delays;
  options.console = &console_out;
  options.engine.client.connect_timeout = 2s;
  options.engine.client.silence = silence_limits;
  options.updater = updater_options;
  // Unless a test asks for the real exec, the call is recorded and answered with a failure, so the
  // test process is not replaced and the caller carries on.
  if (!real_exec) options.exec = [this](const std::string& executable, const std::vector<std::string>& argv) {
    execs.push_back({executable, argv});
    return platform::Status::failure("exec recorded by the test");
  };
  gui = std::make_unique<TarnwickGUI>(std::move(options));
  // Attached after construction, so statuses written by the constructor are not recorded. Later
  // writes each add an entry, repeats included.
  gui->status_var->on_write([this] { statuses.push_back(gui->status_var->get()); });
}

bool WindowTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testing::pump_until(gui->interp(), done, timeout);
}

void WindowTest::pump_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // The timeout is a second longer than the wait, so that the clock condition ends it and not the
  // timeout.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

bool WindowTest::wait_ready(std::size_t positions) {
  return pump_until([&] {
    // Both conditions are read under one lock and so belong to the same moment. The lock is
    // released after each look, letting other threads make progress between looks.
    auto lock = gui->ib_app->lock_state();
    return gui->ib_app->app_fully_initialized() && gui->positions().size() == positions;
  });
}

// Waits beyond the placement itself until the entry order is among the active ones. A failed
// ASSERT leaves only this function; the calling test goes on.
void WindowTest::arm(int index, const engine::StrategyConfig& config) {
  ASSERT_EQ(gui->ib_app->initialize_position_trading(index, config), engine::PlacementOutcome::kPlaced);
  ASSERT_TRUE(pump_until([&] {
    const auto engine_state = gui->ib_app->read_state();
    const auto key = gui->ib_app->get_position_key_from_index(index);
    // A missing key, state or entry order id means not yet, and the pump looks again.
    const engine::PositionState* state = key ? engine_state.position_states().find(*key) : nullptr;
    return state && state->entry_order_id() && engine_state.active_orders().contains(*state->entry_order_id());
  }));
}

const PositionPanel& WindowTest::panel(int i) const {
  const PositionPanel* found = gui->panel_at(i);
  if (!found) throw std::out_of_range("no panel at index " + std::to_string(i));
  return *found;
}

const PanelDetails& WindowTest::details(int i) const { return gui->panel_details(i); }

std::string WindowTest::console() {
  // Without a window or an engine there is no lock to take, so the text is read directly.
  if (!gui || !gui->ib_app) return console_out.str();
  auto lock = gui->ib_app->lock_state();
  return console_out.str();
}

int WindowTest::count_lines(std::string_view line) {
  const std::string text = console();
  int count = 0;
  std::istringstream in(text);
  // Only whole lines count: a line that merely contains the text adds 0.
  for (std::string l; std::getline(in, l);) count += l == line;
  return count;
}

bool WindowTest::saw_status(std::string_view text) const {
  return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

bool WindowTest::overlay_shown() const {
  // Once the main window is destroyed Tk refuses winfo, so window_exists must be asked first.
  return gui->interp().window_exists() &&
         gui->interp().call({"winfo", "exists", ReconnectionOverlay::kPath}).to_bool();
}

std::string WindowTest::widget_text(const std::string& path, const char* option) const {
  return gui->interp().call({path, "cget", option}).str();
}

// Fetches the script registered for the close button and runs it as the window manager would. The
// call returns when the handler does, so a test expecting the close dialog arms
// answer_close_dialog beforehand.
void WindowTest::request_close() { gui->interp().call({gui->root().protocol("WM_DELETE_WINDOW")}); }

// Looks every 20 ms from a timer, which also fires while the close handler is waiting in the event
// loop. The lambda copies answer and before, so they outlive this call.
void WindowTest::answer_close_dialog(std::string answer, std::function<void()> before) {
  gui->interp().after(20, [this, answer, before] {
    tk::Interp& ip = gui->interp();
    // ismapped raises an error for a window that does not exist, hence exists comes first.
    if (!ip.call({"winfo", "exists", ".confirm_close"}).to_bool() ||
        !ip.call({"winfo", "ismapped", ".confirm_close"}).to_bool()) {
      answer_close_dialog(answer, before);  // not open yet: look again
      return;
    }
    // Title and geometry are kept before answering, since the answer may destroy the dialog.
    close_dialog_title = ip.call({"wm", "title", ".confirm_close"}).str();
    close_dialog_geometry = ip.call({"wm", "geometry", ".confirm_close"}).str();
    if (before) before();
    if (answer == kDontClose) {
      // The inner call returns the dialog's own close script and the outer one runs it.
      ip.call({ip.call({"wm", "protocol", ".confirm_close", "WM_DELETE_WINDOW"})});
    } else {
      ip.call({answer == kCancelAndClose ? ".confirm_close.content.buttons.cancel"
                                         : ".confirm_close.content.buttons.keep",
               "invoke"});
    }
  });
}

}  // namespace tarnwick::gui::test

namespace tarnwick::gui::test {

// Passing an earlier request count as from limits the result to later requests. Symbols keep the
// order of arrival, and repeated requests repeat them.
std::vector<std::string> WindowTest::market_data_symbols(std::size_t from) const {
  std::vector<std::string> symbols;
  const auto requests = sim->requests_received();
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].name == "reqMktData") symbols.emplace_back(requests[i].field(4));
  }
  return symbols;
}

}  // namespace tarnwick::gui::test
