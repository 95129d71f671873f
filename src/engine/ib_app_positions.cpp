// The account's positions (account_positions.h) as the broker reports them: the snapshot's
// callbacks, the portfolio updates posted for the GUI thread, and the position book's steps.
#include <utility>

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

// ---------------------------------------------------------------- snapshot

void IBApp::position(const std::string& account, const broker::Contract& contract,
                     double position, double avgCost) {
  // A row only adds to the snapshot under way. The chain starts in nextValidId with
  // reqPositions(), runs through one call here per position, and ends in positionEnd.
  callback("position", [&] {
    auto lock = lock_state();
    account_.take_position(account, contract, position, avgCost);
  });
}

void IBApp::positionEnd() {
  callback("positionEnd", [&] {
    // The same thread may take this lock again, as say() does further down; lock_depth_ counts the
    // holds, and only the outermost release goes through window_.release().
    auto lock = lock_state();
    // The snapshot is ended before the list is read, so the empty test, the printed lines and the
    // cleanup below all work on the finished list.
    account_.end_snapshot();
    const std::vector<PositionRecord>& positions = account_.list();
    if (positions.empty()) {
      say("📭 No option positions found");
      window_.tell(window_event::Status{"No option positions found"});
      // With no positions the strategy cleanup is skipped, so a count left by an earlier snapshot
      // has to be reset by hand. The open orders are requested on this path too, or the catch-up
      // would stop here.
      orphaned_count_ = 0;
      requests_->reqAllOpenOrders();
      return;
    }
    for (const PositionRecord& p : positions)
      say("Symbol: " + p.symbol + ", Type: " + p.right + ", Strike: " +
          text::float_text(p.strikePrice) + ", Size: " + text::float_text(p.position));
    try {
      orphaned_count_ = persistence_.cleanup_orphaned_strategies(positions);
    } catch (const std::exception& e) {
      // A hand-edited strategy file must not keep the open orders from being requested.
      say(std::string("❌ ORPHANED STRATEGY CLEANUP ERROR: ") + e.what());
      // A throw leaves the assignment above undone, and reconciliation_ works with this same
      // counter, so an older count must not survive.
      orphaned_count_ = 0;
    }
    window_.tell(window_event::Status{"Loading positions and reconciling with open orders..."});
    requests_->reqAllOpenOrders();
  });
}

// ---------------------------------------------------------------- the portfolio mirror

void IBApp::updatePortfolio(const broker::Contract& contract, double position, double marketPrice,
                            double marketValue, double averageCost, double unrealizedPNL,
                            double realizedPNL, const std::string& accountName) {
  callback("updatePortfolio", [&] {
    auto lock = lock_state();
    // An update that comes too early is dropped, not queued for later.
    if (!reconciliation_.app_fully_initialized()) {
      say("⏳ Portfolio update ignored - app not fully initialized yet");
      return;
    }
    PortfolioUpdate u{contract, position, marketPrice, marketValue, averageCost,
                      unrealizedPNL, realizedPNL, accountName, ""};
    // Options and stocks take separate paths; a contract of any other secType falls through and
    // changes nothing.
    if (contract.secType == "OPT") {
      window_.post_list_change([this, u = std::move(u)] { _process_portfolio_update_on_gui_thread(u); });
    } else if (contract.secType == "STK") {
      // The share count is passed on at once, under the engine lock, while the rest of the update
      // waits for the GUI thread's turn.
      account_.stock_reported(contract.symbol, position);
      // This must come before u is moved into the task, since u's contents can't be relied on
      // afterwards.
      u.symbol = contract.symbol;
      window_.post_next_turn([this, u = std::move(u)] { _process_stock_portfolio_update_on_gui_thread(u); });
    }
  });
}

void IBApp::_process_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info) {
  account_.apply_option_update(update_info, [this](const PositionKey& key) {
    // A key without engine state needs no cleanup, and returning here also keeps the log quiet.
    if (!has_position_state(key)) return;
    say("   Cleaning up IBApp state for position_key: " + key);
    cleanup_orphaned_position_state(key, "Position closed in portfolio");
  });
}

void IBApp::_process_stock_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info) {
  account_.apply_stock_update(update_info);
}

void IBApp::accountDownloadEnd(const std::string& accountName) {
  callback("accountDownloadEnd", [&] {
    auto lock = lock_state();
    say("📋 Account download complete for: " + accountName);
    say("🔴 Real-time portfolio streaming is now active");
    // The count is the length of the account's list at this moment: three listed positions give "3
    // positions being monitored."
    std::string message = "Real-time portfolio streaming active for " + accountName + ". " +
                          std::to_string(account_.list().size()) + " positions being monitored.";
    window_.tell(window_event::Status{std::move(message)});
  });
}

}  // namespace tarnwick::engine

namespace tarnwick::engine {

// ---------------------------------------------------------------- the position book

void IBApp::list_positions(std::vector<PositionRecord> records) {
  // Each step that changes the book takes the engine lock first and book_mutex_ second. Keep that
  // order, as reversing it in one place could deadlock. Because writers hold both, a reader
  // holding either one sees no half-made change.
  auto lock = lock_state();
  std::lock_guard book_lock(book_mutex_);
  book_.replace_all(std::move(records));
}

int IBApp::list_position(PositionRecord record) {
  auto lock = lock_state();
  std::lock_guard book_lock(book_mutex_);
  return book_.append(std::move(record));
}

bool IBApp::relist_position(int pos_index, PositionRecord record) {
  auto lock = lock_state();
  std::lock_guard book_lock(book_mutex_);
  return book_.replace(pos_index, std::move(record));
}

std::optional<PositionRecord> IBApp::unlist_position(int pos_index) {
  auto lock = lock_state();
  std::lock_guard book_lock(book_mutex_);
  return book_.remove(pos_index);
}

// The records are returned by value, so the caller's copy stays as it was when later steps change
// the book.
std::vector<PositionRecord> IBApp::listed_positions() const {
  auto lock = lock_state();
  return book_.records();
}

PositionKeyIndex IBApp::listed_keys() const {
  auto lock = lock_state();
  return book_.key_map();
}

// Only book_mutex_ is taken, so this lookup doesn't wait for a long engine step to finish.
std::optional<int> IBApp::owner_index(const PositionKey& position_key) const {
  std::lock_guard book_lock(book_mutex_);
  return book_.owner_of(position_key);
}

bool IBApp::owns_listed(int pos_index) const {
  auto lock = lock_state();
  return book_.owns(pos_index);
}

std::optional<int> IBApp::find_position_by_exact_match(const std::string& symbol,
                                                       const std::string& option_type,
                                                       double strike_price,
                                                       const std::string& expiry) const {
  auto lock = lock_state();
  // The returned index counts within whichever list is chosen here, the account's once sorted()
  // holds and the book's before that.
  const std::vector<PositionRecord>& list = account_.sorted() ? account_.list() : book_.records();
  const std::string strike = text::float_text(strike_price);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PositionRecord& p = list[i];
    // Strikes are compared as numbers with a tolerance: 150.0 matches 150.004 but not 150.5. The
    // other three fields must be equal, and the first match wins.
    if (p.symbol == symbol && p.right == option_type &&
        std::fabs(p.strikePrice - strike_price) < 0.01 && p.expiry == expiry) {
      say("  ✅ EXACT MATCH FOUND: Position index " + std::to_string(i) + " for " + symbol + " " +
          option_type + " $" + strike + " " + expiry);
      return static_cast<int>(i);
    }
  }
  say("  ❌ EXACT MATCH NOT FOUND: No position found for " + symbol + " " + option_type + " $" +
      strike + " " + expiry);
  return std::nullopt;
}


}  // namespace tarnwick::engine
