// The engine itself: construction of its parts, the engine lock, the connection callbacks
// (handed to the broker session, broker_session.h, and the catch-up, reconciliation.h), and the
// price callbacks and subscriptions (handed to the price feed, price_feed.h).
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "base/patient_lock.h"
#include "base/per_thread.h"
#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {
namespace {

// The broker's link to its servers is back, its market data and account subscriptions lost.
constexpr int kConnectivityRestoredDataLost = 1101;
constexpr int kOrderCanceledCode = 202;

}  // namespace

std::string local_clock_text() {
  // The text changes once a second; each thread keeps the last one it made.
  struct Made {
    std::time_t made_for = -1;
    std::string text;
  };
  static base::PerThread<Made> clocks;  // no thread_local with a destructor (per_thread.h)
  Made& made = clocks.get();
  const std::time_t now = std::time(nullptr);
  if (now != made.made_for) {
    made.text = base::format_time(base::local_time(now), "%H:%M:%S");
    made.made_for = now;
  }
  return made.text;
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
      account_(window_, gui, book_, *this),
      prices_(*requests_, session_, book_, gui, *this),
      persistence_(options.strategy_file, console_),
      hedge_(*this, session_, window_, book_, account_,
             {position_states_, active_orders_, owed_orders_, persistence_}),
      duplicate_ids_(session_, window_, book_, account_, hedge_, {position_states_, active_orders_, owed_orders_, persistence_}),
      reconciliation_(*this, *requests_, session_, window_, book_, account_, hedge_,
                      {{position_states_, active_orders_, owed_orders_, persistence_}, orphaned_count_},
                      options.away_report_limit),
      control_(*this, session_, window_, book_, hedge_, reconciliation_,
               {position_states_, active_orders_, owed_orders_, persistence_}) {
  // The file is written behind the message thread, so that no fill waits for the disk; each
  // save's result line joins the console lines in the order the writes end.
  // A fill read ahead of the reports before it places its order before they are delivered.
  setFillAheadListener(this);
  // No id an earlier run's orders had is handed out again, whatever the broker says is next.
  session_.note_order_id_seen(static_cast<OrderId>(persistence_.highest_order_id()));
  // Each save's outcome reaches the status bar and the order logs (SaveNotices).
  persistence_.watch_saves([this](const store::WriteOutcome& outcome) { note_save(outcome); });
  if (options.strategy_file_behind)
    persistence_.write_behind([this](const std::string& line) { say(line); });
  // The store's loading lines go out now, in their place before whatever the window writes
  // next, rather than with the engine's first step (which a broker that never answers delays
  // until the program ends).
  console_.flush();
}

// Every change saved so far reaches the file before the engine goes.
IBApp::~IBApp() { finish_saving(); }

void IBApp::finish_saving() { persistence_.finish_writing_behind(); }

void IBApp::note_save(const store::WriteOutcome& outcome) {
  auto lock = lock_state();
  SaveNotices::Told told = save_notices_.settle(outcome);
  for (SaveNotices::Line& line : told.lines) window_.log_line(line.key, line.text);
  if (told.status) window_.tell(window_event::Status{std::move(*told.status)});
}

IBApp::StateLock::StateLock(const IBApp& app) : app_(app) {
  app_.mutex_.lock();
  ++app_.lock_depth_;
}

IBApp::StateLock::StateLock(const IBApp& app, OnTheWayToAnOrder) : app_(app) {
  base::lock_patiently(app_.mutex_);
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

void IBApp::write_console_line(std::string_view line) const {
  auto lock = lock_state();
  console_ << line << '\n';
  if (!console_behind_) console_.flush();
}

void IBApp::log_message(const std::string& message) const {
  say("[" + local_clock_text() + "] " + message);
}

// ---------------------------------------------------------------- session callbacks

void IBApp::messagesDelivered() {
  prices_.apply_pending_ticks();  // the read's ticks take effect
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
    account_.begin_connection();
    requests_->reqManagedAccts();
    window_.tell(window_event::Status{"Connected to IB. Fetching positions..."});
    requests_->reqPositions();
    reconciliation_.begin_connection();
  });
}

void IBApp::error(int reqId, int errorCode, const std::string& errorString) {
  callback("error", [&] {
    auto lock = lock_state();
    const HoldsKept holds{*this};
    session_.note_error(errorCode);
    session_.note_connection_failure(errorCode, errorString);
    // The broker's "Order Canceled" answer to a cancellation this program asked for (a Pause,
    // Pause All) says nothing the order log does not: it must not take the status bar from
    // the line of what the pause left (shares without a stop-loss).
    bool answers_own_cancellation = false;
    if (errorCode == kOrderCanceledCode && reqId > 0)
      if (const auto* strategy = strategy_holding_order(reqId))
        if (const LedgerOrder* order = strategy->second.ledger.order(reqId); order && order->cancel_requested)
          answers_own_cancellation = true;
    if (errorCode == kDuplicateOrderIdCode && reqId > 0)
      duplicate_ids_.on_refused(reqId);
    else if (reqId > 0) {
      control_.cancel_refused(reqId, errorCode, errorString);
      // A cancellation answered "cannot be cancelled, state: Filled": a fill heard.
      if (errorCode == 10148 && errorString.find("Filled") != std::string::npos)
        note_stock_progress(strategy_holding_order(reqId), reqId, "Filled", 0.0);
      hedge_.order_error(reqId, errorCode, errorString);
    }
    if (!answers_own_cancellation)
      window_.tell(window_event::Status{"Error " + std::to_string(errorCode) + ": " + errorString});
    // The client gave the connection up (a silent broker, a send that could not complete):
    // the console says why before the drop's lines.
    if (errorCode == broker::client_error::SOCKET_EXCEPTION && reqId == broker::NO_VALID_ID)
      window_.say("❌ Connection to IB failed: " + errorString);
    if (errorCode == kConnectivityRestoredDataLost) {
      // The broker's link to its servers came back without its data, the connection kept: its
      // price streams and the account's updates ended. Every price stream is asked for again
      // as after a reconnection (the window's resubscription), and the account's updates here.
      prices_.streams_ended();
      window_.say("🔄 The broker's market data was lost (error 1101) - asking for every price stream again");
      window_.tell(window_event::ResubscribePrices{});
      const std::string account = session_.pending_account_for_updates().value_or("");
      if (!account.empty() && reconciliation_.app_fully_initialized()) {
        window_.say("🔔 RE-ENABLING PORTFOLIO UPDATES: Requesting real-time portfolio streaming again for "
                    "account " + account + " after the broker's data was lost");
        requests_->reqAccountUpdates(true, account);
      }
    }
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
      reconciliation_.end_connection();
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

void IBApp::tickPrice(broker::TickerId reqId, broker::TickType tickType, double price,
                      const broker::TickAttrib& /*attrib*/) {
  if (tickType != broker::tick::BID && tickType != broker::tick::ASK && tickType != broker::tick::LAST)
    return;
  if (delivering_on_this_thread()) {
    prices_.keep_tick(reqId, tickType, price);
    return;
  }
  callback("tickPrice", [&] { prices_.apply_now(reqId, tickType, price); });
}

void IBApp::subscribe_to_symbol(const std::string& symbol) {
  auto lock = lock_state();
  prices_.subscribe(symbol);
}

void IBApp::release_symbol_if_unfollowed(const std::string& symbol) {
  auto lock = lock_state();
  if (book_.shows_symbol(symbol)) return;
  const std::string prefix = symbol + "_";
  for (const auto& [key, state] : position_states_)
    if (key.starts_with(prefix)) return;
  prices_.release(symbol);
}

void IBApp::reset_price_subscriptions() {
  auto lock = lock_state();
  prices_.reset();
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
