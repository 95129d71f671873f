// Test bench for the engine without sockets: a recording window, a broker stand-in that
// records every request (and answers like the client when it is not connected), a strategy
// file in a fresh directory and the console captured line by line.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/position_key.h"
#include "broker/eclient.h"
#include "broker/wire.h"
#include "engine/ib_app.h"
#include "engine/testing/recording_window.h"
#include "support/temp_dir.h"

namespace tarnwick::engine::test {

// A directory of its own under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = tarnwick::testing::make_unique_dir(std::filesystem::temp_directory_path(), "tarnwick-engine-");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline broker::OrderState order_state(const std::string& status) {
  broker::OrderState s;
  s.status = status;
  return s;
}

// Records the engine's requests as text; not connected, it reports like the client does.
class RecordingBroker : public BrokerRequests {
 public:
  void attach(IBApp& app) { app_ = &app; }
  bool connected = true;
  // The connection drops while an order is being sent: the client reports it at once.
  bool drop_on_send = false;
  std::vector<std::string> sent;

  bool isConnected() const override { return connected; }
  void reqManagedAccts() override { note("reqManagedAccts"); }
  void reqPositions() override { note("reqPositions"); }
  void reqAllOpenOrders() override { note("reqAllOpenOrders"); }
  void reqAccountUpdates(bool subscribe, const std::string& acct) override {
    note("reqAccountUpdates " + std::string(subscribe ? "true " : "false ") + acct);
  }
  void reqMktData(broker::TickerId id, const broker::Contract& c, const std::string& ticks,
                  bool snapshot, bool regulatory, const std::vector<broker::TagValue>& options) override {
    note("reqMktData " + std::to_string(id) + " " + c.symbol + " " + c.secType + " " + c.exchange +
         " " + c.currency + " ticks='" + ticks + "' " + (snapshot ? "1" : "0") +
         (regulatory ? "1" : "0") + " options=" + std::to_string(options.size()));
  }
  void cancelMktData(broker::TickerId id) override { note("cancelMktData " + std::to_string(id)); }
  // The day's executions and completed orders: the lists are answered at once, as given here,
  // unless `answer_lists` is off (then the test answers, or the time limit passes).
  void reqExecutions(int req_id, const broker::ExecutionFilter& filter) override {
    note("reqExecutions client " + std::to_string(filter.clientId));
    executions_req_id = req_id;
    if (!answer_lists) return;
    for (const auto& [contract, execution] : executions) app_->execDetails(req_id, contract, execution);
    app_->execDetailsEnd(req_id);
  }
  void reqCompletedOrders(bool api_only) override {
    note(std::string("reqCompletedOrders ") + (api_only ? "true" : "false"));
    if (!answer_lists) return;
    for (const auto& c : completed) app_->completedOrder(c.contract, c.order, order_state(c.status));
    app_->completedOrdersEnd();
  }
  bool placeOrder(broker::OrderId id, const broker::Contract& c, const broker::Order& o) override {
    if (drop_on_send) connected = false;
    if (!connected) {
      app_->error(static_cast<int>(id), broker::client_error::NOT_CONNECTED, "Not connected");
      return false;
    }
    return record_order(id, c, o);
  }
  // With a server version set, an order encoded ahead goes out as the client sends it (kStale
  // when encoded for another version, as after a reconnection); it is recorded as decoded from
  // the request's fields. Without one, every order goes through placeOrder.
  std::optional<int> server_version;
  std::size_t prepared_sent = 0;  // orders encoded ahead that were tried
  std::optional<int> serverVersion() const override {
    if (!server_version) return std::nullopt;
    return connected ? *server_version : 0;
  }
  broker::PreparedSend placePreparedOrder(broker::OrderId id, std::string_view ref,
                                          const broker::PreparedOrderRequest& request) override {
    if (!server_version || request.server_version() != serverVersion()) return broker::PreparedSend::kStale;
    ++prepared_sent;  // tried, whether or not it goes out
    if (drop_on_send) connected = false;
    if (!connected) {
      app_->error(static_cast<int>(id), broker::client_error::NOT_CONNECTED, "Not connected");
      return broker::PreparedSend::kNotSent;
    }
    broker::FieldWriter w;
    request.write(w, id, ref);
    std::vector<std::string> f;
    broker::FieldReader reader(w.payload());
    while (!reader.at_end()) f.emplace_back(reader.raw());
    const auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    const auto price = [&](std::size_t i) {
      return at(i).empty() ? broker::UNSET_DOUBLE : broker::parse_double(at(i), broker::UNSET_DOUBLE);
    };
    broker::Contract c;
    c.conId = broker::parse_int(at(2));
    c.symbol = at(3);
    c.secType = at(4);
    c.lastTradeDateOrContractMonth = at(5);
    c.strike = broker::parse_double(at(6));
    c.right = at(7);
    c.multiplier = at(8);
    c.exchange = at(9);
    c.primaryExchange = at(10);
    c.currency = at(11);
    c.localSymbol = at(12);
    c.tradingClass = at(13);
    broker::Order o;
    o.action = at(16);
    o.totalQuantity = broker::parse_double(at(17));
    o.orderType = at(18);
    o.lmtPrice = price(19);
    o.auxPrice = price(20);
    o.tif = at(21);
    o.ocaGroup = at(22);
    o.account = at(23);
    o.openClose = at(24);
    o.orderRef = at(26);
    o.transmit = broker::parse_int(at(27)) != 0;
    EXPECT_EQ(broker::parse_int(at(1)), id) << "the prepared request's order id";
    return record_order(id, c, o) ? broker::PreparedSend::kSent : broker::PreparedSend::kNotSent;
  }

  bool record_order(broker::OrderId id, const broker::Contract& c, const broker::Order& o) {
    if (on_place) on_place();
    orders.push_back({id, c, o});
    note("placeOrder " + std::to_string(id) + " " + c.symbol + " " + o.action + " " +
         std::to_string(static_cast<long long>(o.totalQuantity)) + " " + o.orderType);
    // The write went into a connection that was closing: the client says so after the fact.
    if (fail_write) {
      fail_write = false;
      orders.pop_back();
      sent.pop_back();
      connected = false;
      app_->error(static_cast<int>(id), 509, "Exception caught while sending the request");
      app_->connectionClosed();
      return false;
    }
    return true;
  }
  void cancelOrder(broker::OrderId id) override {
    if (!connected) {
      app_->error(static_cast<int>(id), broker::client_error::NOT_CONNECTED, "Not connected");
      return;
    }
    note("cancelOrder " + std::to_string(id));
  }
  void disconnect() override {
    note("disconnect");
    if (connected) {
      connected = false;
      app_->connectionClosed();
    }
  }

  struct Placed {
    broker::OrderId id;
    broker::Contract contract;
    broker::Order order;
  };
  std::vector<Placed> orders;
  // The next placeOrder fails in the write (error 509, then the connection closes).
  bool fail_write = false;
  // Runs inside every placeOrder that goes out, as it is sent.
  std::function<void()> on_place;

  bool answer_lists = true;
  int executions_req_id = -1;
  std::vector<std::pair<broker::Contract, broker::Execution>> executions;
  struct Completed {
    broker::Contract contract;
    broker::Order order;
    std::string status;
  };
  std::vector<Completed> completed;

  // Requests of one kind ("placeOrder", "cancelOrder", ...).
  std::vector<std::string> of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.rfind(kind, 0) == 0) out.push_back(s);
    return out;
  }

 private:
  void note(std::string s) { sent.push_back(std::move(s)); }
  IBApp* app_ = nullptr;
};

inline broker::Contract option_contract(const std::string& symbol, const std::string& right,
                                        double strike, const std::string& expiry) {
  broker::Contract c;
  c.symbol = symbol;
  c.secType = "OPT";
  c.exchange = "SMART";
  c.currency = "USD";
  c.right = right;
  c.strike = strike;
  c.lastTradeDateOrContractMonth = expiry;
  c.multiplier = "100";
  return c;
}

inline broker::Contract stock_contract(const std::string& symbol) {
  broker::Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// An order as the broker reports it back.
inline broker::Order reported_order(const broker::Order& placed, long long perm_id) {
  broker::Order o = placed;
  o.permId = perm_id;
  return o;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { make_engine(); }

  // A new engine on the same strategy file (a restart).
  void make_engine() {
    if (app) expect_every_order_taken_up();
    app.reset();
    window = std::make_unique<testing::RecordingWindow>();
    broker = std::make_unique<RecordingBroker>();
    console = std::make_unique<std::ostringstream>();
    IBAppOptions options;
    options.strategy_file = dir.file("strategy_state.json");
    options.console = console.get();
    options.requests = broker.get();
    options.away_report_limit = away_limit;
    options.strategy_file_behind = false;  // the tests read the console line by line
    app = std::make_unique<IBApp>(*window, options);
    window->attach(*app);
    broker->attach(*app);
    clear_console();  // the store's loading lines
  }

  // A new engine on no strategy file at all (a first run), for cases that each start afresh.
  void make_first_run_engine() {
    app.reset();
    std::filesystem::remove(dir.file("strategy_state.json"));
    make_engine();
  }

  ~EngineTest() override {
    window->stop_gui_thread();
    expect_every_order_taken_up();
    app.reset();
  }

  // Fails the test where the console says an order went out that no strategy took up.
  void expect_every_order_taken_up() const {
    for (const auto& line : console_lines())
      if (line.find("not taken up") != std::string::npos) ADD_FAILURE() << "the console says: " << line;
  }

  std::vector<std::string> console_lines() const {
    auto lock = app->lock_state();
    std::vector<std::string> lines;
    std::istringstream in(console->str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_console() {
    expect_every_order_taken_up();
    auto lock = app->lock_state();
    console->str("");
  }
  // Whether `expected` appear in the console in this order (other lines between them).
  bool console_has_in_order(const std::vector<std::string>& expected) const {
    const auto lines = console_lines();
    std::size_t at = 0;
    for (const auto& line : lines)
      if (at < expected.size() && line == expected[at]) ++at;
    return at == expected.size();
  }
  bool console_has(const std::string& line) const {
    for (const auto& l : console_lines())
      if (l == line) return true;
    return false;
  }

  // A session up to the panels: next id, a paper account, the given options, open orders.
  void start_session(const std::vector<broker::Contract>& options = {}, long next_id = 500,
                     const std::vector<std::pair<broker::Contract, double>>& sizes = {}) {
    app->managedAccounts("DU123456");
    app->nextValidId(next_id);
    for (std::size_t i = 0; i < options.size(); ++i)
      app->position("DU123456", options[i], sizes.size() > i ? sizes[i].second : 2.0, 250.0);
    app->positionEnd();
  }
  void finish_open_orders() {
    app->openOrderEnd();
    window->drain();
  }

  // Index of a position in the window's list.
  int panel_of(const std::string& key) const { return app->owner_index(key).value(); }
  PositionState state_of(const std::string& key) const { return app->position_state(key).value(); }
  bool has_state(const std::string& key) const { return app->has_position_state(key); }
  // The engine's order-log messages of a position, without time stamps.
  std::vector<std::string> order_log(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& line : app->order_log(key)) out.push_back(line.substr(11));
    return out;
  }

  TempDir dir;
  // How long a new engine waits for the end markers of the executions and completed orders.
  std::chrono::milliseconds away_limit{5000};
  std::unique_ptr<testing::RecordingWindow> window;
  std::unique_ptr<RecordingBroker> broker;
  std::unique_ptr<std::ostringstream> console;
  std::unique_ptr<IBApp> app;
};

}  // namespace tarnwick::engine::test
