// The engine itself and the broker session: construction, connection callbacks, the paper-account guard, the request-id counter, live prices and
// market-data subscriptions, and the sending of orders and cancellations.
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

std::string local_clock_text() {
  // The text changes once a second; each thread keeps the last one it made.
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    text = base::format_time(base::local_time(now), "%H:%M:%S");
    made_for = now;
  }
  return text;
}

// ---------------------------------------------------------------- construction

IBApp::IBApp(WindowServices& gui, IBAppOptions options)
    : broker::EClient(static_cast<broker::EWrapper&>(*this), options.client),
      gui_(gui),
      console_behind_(options.console_behind
                          ? std::make_unique<ConsoleBehind>(options.console ? *options.console : std::cout)
                          : nullptr),
      console_(console_behind_ ? *console_behind_ : options.console ? *options.console : std::cout),
      own_requests_(*this),
      requests_(options.requests ? options.requests : &own_requests_),
      window_(gui, *this, *this, console_, order_logs_,
              [this](std::string_view line) { say(line); }),
      session_(*requests_, *this, window_),
      persistence_(options.strategy_file, console_),
      price_outbox_([this](std::function<void()> task) { gui_.post_to_gui(std::move(task)); },
                    [this](const std::string& symbol, const LivePrice& prices) {
                      gui_.show(window_event::Prices{symbol, prices}, *this);
                    }),
      away_report_limit_(options.away_report_limit) {
  // The file is written behind the message thread, so that no fill waits for the disk; each
  // save's result line joins the console lines in the order the writes end.
  if (options.strategy_file_behind)
    persistence_.write_behind([this](const std::string& line) { say(line); });
}

// Every change saved so far reaches the file before the engine goes.
IBApp::~IBApp() { persistence_.finish_writing_behind(); }

IBApp::StateLock::StateLock(const IBApp& app) : app_(app) {
  app_.mutex_.lock();
  ++app_.lock_depth_;
}

IBApp::StateLock::~StateLock() {
  if (--app_.lock_depth_ > 0) {
    app_.mutex_.unlock();
    return;
  }
  app_.window_.release(app_.mutex_);
}

void IBApp::say(std::string_view line) const {
  auto lock = lock_state();
  window_.say(line);
}

void IBApp::log_message(const std::string& message) const {
  say("[" + local_clock_text() + "] " + message);
}

// ---------------------------------------------------------------- session callbacks

void IBApp::messagesDelivered() {
  apply_pending_ticks();  // the read's ticks take effect
  {
    auto lock = lock_state();
    window_.hand_over_at_next_release();  // this release hands the read's work over
  }
  window_.post_outbox();
}

void IBApp::nextValidId(OrderId orderId) {
  callback("nextValidId", [&] {
    auto lock = lock_state();
    session_.begin_connection(orderId);
    connection_stock_.clear();
    connection_stock_complete_ = false;
    requests_->reqManagedAccts();
    window_.tell(window_event::Status{"Connected to IB. Fetching positions..."});
    requests_->reqPositions();
    begin_away_report();
  });
}

void IBApp::error(int reqId, int errorCode, const std::string& errorString) {
  callback("error", [&] {
    auto lock = lock_state();
    (void)reqId;
    session_.note_error(errorCode);
    std::string message = "Error " + std::to_string(errorCode) + ": " + errorString;
    window_.tell(window_event::Status{std::move(message)});
  });
}

void IBApp::connectionClosed() {
  callback("connectionClosed", [&] {
    bool outermost = false;
    {
      auto lock = lock_state();
      outermost = lock_depth_ == 1;
      // A new connection must show its own accounts again, and needs its own subscriptions.
      session_.end_connection();
      account_updates_requested_on_connection_ = false;
      // A report of this connection that is not complete yet will never be.
      if (away_.gathering()) {
        away_.close();
        away_timer_.cancel();
      }
      // Reached inside an engine step (a send that failed): the overlay follows the step's
      // window work once the step's lock is released.
      if (!outermost) window_.call_later([this] { gui_.show_reconnection_dialog_safe(); });
    }
    // The window is never called with the engine lock held.
    if (outermost) gui_.show_reconnection_dialog_safe();
  });
}

void IBApp::managedAccounts(const std::string& accountsList) {
  callback("managedAccounts", [&] {
    auto lock = lock_state();
    session_.take_accounts(accountsList);
  });
}

// ---------------------------------------------------------------- ids, prices, lookups

OrderId IBApp::nextId() {
  auto lock = lock_state();
  return session_.next_id();
}

// A thread delivers the callbacks of one client at a time.
thread_local IBApp::TickBatch IBApp::tick_batch_;

void IBApp::tickPrice(broker::TickerId reqId, broker::TickType tickType, double price,
                      const broker::TickAttrib& /*attrib*/) {
  if (tickType != broker::tick::BID && tickType != broker::tick::ASK && tickType != broker::tick::LAST)
    return;
  if (delivering_on_this_thread()) {
    if (tick_batch_.app != this) {
      tick_batch_.ticks.clear();
      tick_batch_.app = this;
    }
    tick_batch_.ticks.push_back({reqId, tickType, price});
    return;
  }
  callback("tickPrice", [&] { apply_ticks({{reqId, tickType, price}}); });
}

void IBApp::apply_pending_ticks() {
  if (tick_batch_.app != this || tick_batch_.ticks.empty()) return;
  // Emptied even when the step fails, so that no tick is applied twice; the buffer's room is kept.
  struct Empty {
    std::vector<PendingTick>& ticks;
    ~Empty() { ticks.clear(); }
  } empty{tick_batch_.ticks};
  apply_ticks(tick_batch_.ticks);
}

void IBApp::apply_ticks(const std::vector<PendingTick>& ticks) {
  auto lock = lock_state();
  const unsigned long batch = ++tick_batches_;
  std::vector<TickRoute*> changed;
  for (const PendingTick& tick : ticks) {
    auto route = tick_routes_.find(tick.req_id);
    if (route == tick_routes_.end()) {
      const std::string* symbol = nullptr;
      for (const auto& [sym, id] : symbol_reqids_)
        if (id == tick.req_id) {
          symbol = &sym;
          break;
        }
      if (!symbol) continue;
      TickRoute made{*symbol, &live_prices_[*symbol]};
      made.outbox_slot = price_outbox_.slot_of(*symbol);
      route = tick_routes_.emplace(tick.req_id, std::move(made)).first;
    }
    LivePrice& prices = *route->second.prices;
    if (tick.type == broker::tick::BID) prices.bid = tick.price;
    else if (tick.type == broker::tick::ASK) prices.ask = tick.price;
    else prices.last = tick.price;
    if (route->second.batch != batch) {
      route->second.batch = batch;
      changed.push_back(&route->second);
    }
  }
  for (TickRoute* route : changed) {
    // A symbol no listed position is on has no price box: the GUI thread hears nothing of it.
    if (route->shown_for != book_.symbols_version()) {
      route->shown = book_.shows_symbol(route->symbol);
      route->shown_for = book_.symbols_version();
    }
    if (route->shown) price_outbox_.offer(route->outbox_slot, *route->prices);
  }
}

void IBApp::subscribe_to_symbol(const std::string& symbol) {
  auto lock = lock_state();
  const broker::Contract contract = create_stock_contract(symbol);
  const broker::TickerId req_id = nextId();
  // A replaced stream is stopped, so that rebuilds do not pile up subscriptions.
  if (const auto* old = symbol_reqids_.find(symbol)) stop_stream(symbol, *old);
  symbol_reqids_.insert_or_assign(symbol, req_id);
  tick_routes_.clear();
  symbol_connection_[symbol] = session_.connection_serial();
  requests_->reqMktData(req_id, contract, "", false, false, {});
}

void IBApp::stop_stream(const std::string& symbol, broker::TickerId req_id) {
  auto it = symbol_connection_.find(symbol);
  // A stream of an earlier connection ended with it; the broker would not know its id.
  if (it != symbol_connection_.end() && it->second == session_.connection_serial() &&
      session_.connected())
    requests_->cancelMktData(req_id);
}

void IBApp::release_symbol_if_unfollowed(const std::string& symbol) {
  auto lock = lock_state();
  if (book_.shows_symbol(symbol)) return;
  const std::string prefix = symbol + "_";
  for (const auto& [key, state] : position_states_)
    if (key.starts_with(prefix)) return;
  const broker::TickerId* req_id = symbol_reqids_.find(symbol);
  if (!req_id) return;
  stop_stream(symbol, *req_id);
  symbol_reqids_.erase(symbol);
  tick_routes_.clear();
  symbol_connection_.erase(symbol);
  live_prices_.erase(symbol);
}

void IBApp::reset_price_subscriptions() {
  auto lock = lock_state();
  for (const auto& [symbol, req_id] : symbol_reqids_) stop_stream(symbol, req_id);
  symbol_reqids_.clear();
  tick_routes_.clear();
  symbol_connection_.clear();
  live_prices_.clear();
}

const PositionRecord* IBApp::window_record(int pos_index) const { return book_.record_at(pos_index); }

std::optional<PositionKey> IBApp::get_position_key_from_index(int pos_index) const {
  auto lock = lock_state();
  return book_.key_at(pos_index);
}

std::optional<int> IBApp::panel_index_of(const PositionKey& position_key) const {
  return book_.owner_of(position_key);
}

}  // namespace tarnwick::engine
