// The account's positions: the start-up snapshot, and the real-time portfolio mirror that
// keeps the engine's and the window's index-parallel lists and the stock positions current.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {

std::string right_or_na(const broker::Contract& c) {
  return c.right.empty() ? kNotAvailable : c.right;
}
std::string expiry_or_na(const broker::Contract& c) {
  return c.lastTradeDateOrContractMonth.empty() ? kNotAvailable : c.lastTradeDateOrContractMonth;
}

bool position_order(const PositionRecord& a, const PositionRecord& b) {
  if (a.symbol != b.symbol) return a.symbol < b.symbol;
  if (a.right != b.right) return a.right < b.right;
  if (a.strikePrice != b.strikePrice) return a.strikePrice < b.strikePrice;
  return a.expiry < b.expiry;
}

PositionRecord record_from_update(const PortfolioUpdate& u) {
  PositionRecord r;
  r.account = u.accountName;
  r.symbol = u.contract.symbol;
  r.secType = u.contract.secType;
  r.exchange = u.contract.exchange;
  r.currency = u.contract.currency;
  r.position = u.position;
  r.avgCost = u.averageCost;
  r.marketValue = u.marketValue;
  r.marketPrice = u.marketPrice;
  r.unrealizedPNL = u.unrealizedPNL;
  r.realizedPNL = u.realizedPNL;
  r.strikePrice = u.contract.strike;
  r.right = right_or_na(u.contract);
  r.expiry = expiry_or_na(u.contract);
  r.contract = u.contract;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- snapshot

void IBApp::position(const std::string& account, const broker::Contract& contract,
                     double position, double avgCost) {
  callback("position", [&] {
    auto lock = lock_state();
    // Each connection's list tells the account's stock, which the catch-up decides from.
    if (contract.secType == "STK") connection_stock_[contract.symbol] = position;
    if (initial_position_load_complete_) {
      say("⚠️ Position callback IGNORED (after initial load): " + contract.symbol + " " +
          contract.secType);
      say("   (Real-time updates come via updatePortfolio, not position callback)");
      return;
    }
    if (contract.secType == "OPT" && position != 0) {
      const std::string expiry = expiry_or_na(contract);
      say("Position. Account: " + account + ", Symbol: " + contract.symbol +
          ", SecType: " + contract.secType + ", Exchange: " + contract.exchange +
          ", Currency: " + contract.currency + ", Position: " + text::float_text(position) +
          ", AvgCost: " + text::float_text(avgCost) + ", Expiry: " + expiry);
      PositionRecord r;
      r.account = account;
      r.symbol = contract.symbol;
      r.secType = contract.secType;
      r.exchange = contract.exchange;
      r.currency = contract.currency;
      r.position = position;
      r.avgCost = avgCost;
      r.marketValue = position * avgCost;
      r.strikePrice = contract.strike;
      r.right = right_or_na(contract);
      r.expiry = expiry;
      r.contract = contract;
      positions_.push_back(std::move(r));
    } else if (contract.secType == "STK" && position != 0) {
      say("Stock Position. Account: " + account + ", Symbol: " + contract.symbol +
          ", Position: " + text::float_text(position) + ", AvgCost: " + text::float_text(avgCost));
      StockPositionRecord s;
      s.account = account;
      s.symbol = contract.symbol;
      s.secType = contract.secType;
      s.exchange = contract.exchange;
      s.currency = contract.currency;
      s.position = position;
      s.avgCost = avgCost;
      s.marketValue = position * avgCost;
      s.contract = contract;
      stock_positions_.insert_or_assign(contract.symbol, std::move(s));
    }
  });
}

void IBApp::positionEnd() {
  callback("positionEnd", [&] {
    auto lock = lock_state();
    say("📍 positionEnd() called - marking initial position load as complete");
    initial_position_load_complete_ = true;
    connection_stock_complete_ = true;
    std::stable_sort(positions_.begin(), positions_.end(), position_order);
    sorted_positions_set_ = true;
    // The window's list keeps its order until it is rebuilt from this one.
    ++list_generation_;
    if (positions_.empty()) {
      say("📭 No option positions found");
      window_.tell(window_event::Status{"No option positions found"});
      orphaned_count_ = 0;
      requests_->reqAllOpenOrders();
      return;
    }
    for (const PositionRecord& p : positions_)
      say("Symbol: " + p.symbol + ", Type: " + p.right + ", Strike: " +
          text::float_text(p.strikePrice) + ", Size: " + text::float_text(p.position));
    try {
      orphaned_count_ = persistence_.cleanup_orphaned_strategies(positions_);
    } catch (const std::exception& e) {
      // A hand-edited strategy file must not keep the open orders from being requested.
      say(std::string("❌ ORPHANED STRATEGY CLEANUP ERROR: ") + e.what());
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
    if (!app_fully_initialized_) {
      say("⏳ Portfolio update ignored - app not fully initialized yet");
      return;
    }
    PortfolioUpdate u{contract, position, marketPrice, marketValue, averageCost,
                      unrealizedPNL, realizedPNL, accountName, ""};
    if (contract.secType == "OPT") {
      window_.post_next_turn([this, u = std::move(u)] { _process_portfolio_update_on_gui_thread(u); });
    } else if (contract.secType == "STK") {
      u.symbol = contract.symbol;
      window_.post_next_turn([this, u = std::move(u)] { _process_stock_portfolio_update_on_gui_thread(u); });
    }
  });
}

bool IBApp::lists_index_parallel() const {
  return window_generation_ == list_generation_ && positions_.size() == book_.size();
}

void IBApp::_process_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info) {
  const broker::Contract& contract = update_info.contract;
  const auto counts = [this] {
    return "IBApp has " + std::to_string(positions_.size()) + ", GUI has " +
           std::to_string(book_.size());
  };
  std::optional<int> index;
  PositionKey listed_key;  // of the matching record
  PositionRecord record;
  {
    auto lock = lock_state();
    if (!lists_index_parallel()) {
      say("⏳ Portfolio update ignored - position lists are being rebuilt");
      return;
    }
    // The update belongs to the first matching record, the owner of its key, never to a
    // duplicate listed after it.
    const std::string right = right_or_na(contract);
    const std::string expiry = expiry_or_na(contract);
    const auto& shown = book_.records();
    for (std::size_t i = 0; i < shown.size() && !index; ++i) {
      const PositionRecord& p = shown[i];
      if (p.symbol == contract.symbol && p.right == right &&
          std::fabs(p.strikePrice - contract.strike) < 0.01 && p.expiry == expiry)
        index = static_cast<int>(i);
    }
    if (index) listed_key = *book_.key_at(*index);
    if (update_info.position != 0) {
      record = record_from_update(update_info);
      if (index) {
        positions_.at(static_cast<std::size_t>(*index)) = record;
      } else {
        say("\n   ➕ ADDING NEW position (not found in GUI list)");
        say("      Before: " + counts());
        positions_.push_back(record);
        say("      After IBApp append: IBApp has " + std::to_string(positions_.size()));
      }
    } else {
      if (!index) return;
      const PositionRecord& gone = *book_.record_at(*index);
      say("\n   ➖ REMOVING position at index " + std::to_string(*index) + ": " + gone.symbol +
          " " + gone.right + " " + dollars(gone.strikePrice));
      say("      Before: " + counts());
      positions_.erase(positions_.begin() + *index);
      say("      After IBApp delete: IBApp has " + std::to_string(positions_.size()));
    }
  }
  // The window builds or changes its panel without the engine lock held.
  if (update_info.position != 0 && index) {
    gui_.show(window_event::PositionUpdated{listed_key, std::make_shared<const PositionRecord>(record)},
              *this);
    auto lock = lock_state();
    say("      After: " + counts());
  } else if (update_info.position != 0) {
    gui_.show(window_event::PositionAdded{std::make_shared<const PositionRecord>(record)}, *this);
    auto lock = lock_state();
    say("      After GUI add: " + counts());
  } else {
    gui_.show(window_event::PositionRemoved{listed_key}, *this);
    auto lock = lock_state();
    say("      After GUI remove: " + counts());
  }
}

void IBApp::_process_stock_portfolio_update_on_gui_thread(const PortfolioUpdate& update_info) {
  const std::string& symbol = update_info.symbol;
  {
    auto lock = lock_state();
    say("🏢 Stock Portfolio Update: " + symbol + " - Position: " +
        text::float_text(update_info.position));
    if (update_info.position != 0) {
      StockPositionRecord s;
      s.symbol = symbol;
      s.position = update_info.position;
      s.avgCost = update_info.averageCost;
      s.marketPrice = update_info.marketPrice;
      s.marketValue = update_info.marketValue;
      s.unrealizedPNL = update_info.unrealizedPNL;
      s.realizedPNL = update_info.realizedPNL;
      s.contract = update_info.contract;
      stock_positions_.insert_or_assign(symbol, std::move(s));
      say("   Stock position updated/added for " + symbol + ": " +
          text::float_text(update_info.position) + " shares, P&L: " +
          dollars(update_info.unrealizedPNL));
    } else {
      auto it = stock_positions_.find(symbol);
      if (it == stock_positions_.end()) return;
      say("   Stock position closed for " + symbol);
      stock_positions_.erase(it);
    }
  }
  gui_.show(window_event::Headers{symbol}, *this);
}

void IBApp::accountDownloadEnd(const std::string& accountName) {
  callback("accountDownloadEnd", [&] {
    auto lock = lock_state();
    say("📋 Account download complete for: " + accountName);
    say("🔴 Real-time portfolio streaming is now active");
    std::string message = "Real-time portfolio streaming active for " + accountName + ". " +
                          std::to_string(positions_.size()) + " positions being monitored.";
    window_.tell(window_event::Status{std::move(message)});
  });
}

// ---------------------------------------------------------------- panel rebuild

void IBApp::post_populate_positions() {
  // The window copies the engine's list when the task runs; from then on the two lists are
  // index-parallel again.
  window_.post_next_turn([this] {
    std::vector<PositionRecord> copy;
    long generation = 0;
    {
      auto lock = lock_state();
      copy = positions_;
      generation = list_generation_;
    }
    gui_.show(window_event::PositionsListed{std::move(copy)}, *this);
    auto lock = lock_state();
    window_generation_ = generation;
  });
}

}  // namespace tarnwick::engine

namespace tarnwick::engine {

// ---------------------------------------------------------------- the position book

void IBApp::list_positions(std::vector<PositionRecord> records) {
  auto lock = lock_state();
  book_.replace_all(std::move(records));
}

int IBApp::list_position(PositionRecord record) {
  auto lock = lock_state();
  return book_.append(std::move(record));
}

bool IBApp::relist_position(int pos_index, PositionRecord record) {
  auto lock = lock_state();
  return book_.replace(pos_index, std::move(record));
}

std::optional<PositionRecord> IBApp::unlist_position(int pos_index) {
  auto lock = lock_state();
  return book_.remove(pos_index);
}

std::vector<PositionRecord> IBApp::listed_positions() const {
  auto lock = lock_state();
  return book_.records();
}

PositionKeyIndex IBApp::listed_keys() const {
  auto lock = lock_state();
  return book_.key_map();
}

std::optional<int> IBApp::owner_index(const PositionKey& position_key) const {
  auto lock = lock_state();
  return book_.owner_of(position_key);
}

bool IBApp::owns_listed(int pos_index) const {
  auto lock = lock_state();
  return book_.owns(pos_index);
}

std::optional<PositionKey> IBApp::owned_key_at(int pos_index) const {
  if (!book_.owns(pos_index)) return std::nullopt;
  return book_.key_at(pos_index);
}

}  // namespace tarnwick::engine
