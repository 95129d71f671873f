// The account's positions: the snapshot of each connection, the real-time portfolio mirror
// that keeps the engine's list (index-parallel to the window's) and the stock positions
// current, and the panel rebuild from the engine's list.
#include "engine/account_positions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/position_key.h"
#include "engine/ib_app.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

namespace {

// The same placeholder goes into stored records and into the values apply_option_update() searches
// with, so a contract without a right still finds its own record.
std::string right_or_na(const broker::Contract& c) {
  return c.right.empty() ? kNotAvailable : c.right;
}
std::string expiry_or_na(const broker::Contract& c) {
  return c.lastTradeDateOrContractMonth.empty() ? kNotAvailable : c.lastTradeDateOrContractMonth;
}

// Right sorts before strike, strike compares as a number (95 before 100) and expiry as text.
// Records equal in all four fields compare as neither less, which leaves their order to the stable
// sort.
bool position_order(const PositionRecord& a, const PositionRecord& b) {
  if (a.symbol != b.symbol) return a.symbol < b.symbol;
  if (a.right != b.right) return a.right < b.right;
  if (a.strikePrice != b.strikePrice) return a.strikePrice < b.strikePrice;
  return a.expiry < b.expiry;
}

// Market value and P&L are taken as the update gives them, unlike take_position(), which has to
// work out a value from the average cost.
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

void AccountPositions::begin_connection() {
  // Just the per-connection view starts over. The option and stock lists and
  // initial_load_complete_ stay, so account_shares() can still answer from them while the new list
  // arrives.
  connection_stock_.clear();
  connection_stock_complete_ = false;
  stock_now_.connection_began();
}

void AccountPositions::take_position(const std::string& account, const broker::Contract& contract,
                                     double position, double avgCost) {
  // Each connection's list tells the account's stock, which the catch-up decides from.
  if (contract.secType == "STK") {
    // Recorded ahead of the initial-load check, so a later connection's list still counts here. A
    // zero position is stored too.
    connection_stock_[contract.symbol] = position;
    stock_now_.stock_reported(contract.symbol, position);
  }
  // From the first end_snapshot() on, the lists belong to the portfolio updates. Appending a later
  // connection's list would duplicate every option still held and shift the engine's list against
  // the window's.
  if (initial_load_complete_) {
    window_.say("⚠️ Position callback IGNORED (after initial load): " + contract.symbol + " " +
                contract.secType);
    window_.say("   (Real-time updates come via updatePortfolio, not position callback)");
    return;
  }
  if (contract.secType == "OPT" && position != 0) {
    const std::string expiry = expiry_or_na(contract);
    window_.say("Position. Account: " + account + ", Symbol: " + contract.symbol +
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
    // No market price comes with this callback, so cost stands in: 2 at an average cost of 350
    // gives 700, until a portfolio update replaces the record.
    r.marketValue = position * avgCost;
    r.strikePrice = contract.strike;
    r.right = right_or_na(contract);
    r.expiry = expiry;
    r.contract = contract;
    positions_.push_back(std::move(r));
  } else if (contract.secType == "STK" && position != 0) {
    window_.say("Stock Position. Account: " + account + ", Symbol: " + contract.symbol +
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
    // One record per symbol: a second report for the same symbol replaces the first rather than
    // adding to it.
    stock_positions_.insert_or_assign(contract.symbol, std::move(s));
  }
}

void AccountPositions::end_snapshot() {
  window_.say("📍 positionEnd() called - marking initial position load as complete");
  initial_load_complete_ = true;
  // From here a symbol missing from connection_stock_ means no shares, where before it could mean
  // not reported yet.
  connection_stock_complete_ = true;
  stock_now_.position_list_ended();
  // The stable sort keeps records that compare equal in arrival order, so which of two duplicates
  // comes first, and so owns the key, does not change.
  std::stable_sort(positions_.begin(), positions_.end(), position_order);
  sorted_ = true;
  // The window's list keeps its order until it is rebuilt from this one.
  ++list_generation_;
}

// Empty means not known yet, while 0.0 means the account holds none; callers must keep the two
// apart. With this_connection set, the connection's own list answers once it has ended; until then
// the result falls back to the longer-lived stock records.
std::optional<double> AccountPositions::account_shares(const std::string& symbol,
                                                       bool this_connection) const {
  if (this_connection && connection_stock_complete_) {
    const auto found = connection_stock_.find(symbol);
    return found != connection_stock_.end() ? found->second : 0.0;
  }
  if (!initial_load_complete_) return std::nullopt;
  const auto found = stock_positions_.find(symbol);
  return found != stock_positions_.end() ? found->second.position : 0.0;
}

const PositionRecord* AccountPositions::record_of(const PositionKey& key) const {
  // The first match wins, so a duplicate further down is never returned. The pointer goes into
  // positions_ and does not outlive a change to that list.
  for (const PositionRecord& p : positions_)
    if (base::generate_position_key_from_dict(p) == key) return &p;
  return nullptr;
}

// Looks in the window's book, then in the engine's list, and builds a record from the key when
// neither has one. The result may refer to `made` or into either list, so the caller keeps `made`
// alive and does not hold the reference across list changes.
const PositionRecord& strategy_position(const PositionKey& key, const PositionBook& book,
                                        const AccountPositions& account, PositionRecord& made) {
  if (const PositionRecord* shown = book.owner_record(key)) return *shown;
  if (const PositionRecord* held = account.record_of(key)) return *held;
  // SYMBOL_RIGHT_STRIKE_EXPIRY, the symbol perhaps with a '_' of its own: read from the end.
  made = PositionRecord{};
  // Traced for "BRK_B_C_450_20250117": the calls cut off "20250117", "450" and "C" in turn, and
  // what remains, "BRK_B", is the symbol. The order of the calls is therefore fixed.
  std::string rest = key;
  const auto field_from_end = [&rest] {
    // With no '_' left the whole rest is the field and `rest` becomes empty, so further calls
    // yield empty text.
    const auto at = rest.rfind('_');
    std::string field = at == std::string::npos ? rest : rest.substr(at + 1);
    rest = at == std::string::npos ? std::string() : rest.substr(0, at);
    return field;
  };
  made.expiry = field_from_end();
  const std::string strike = field_from_end();
  made.right = field_from_end();
  made.symbol = rest;
  made.secType = "OPT";
  // Text that is no number, empty text included, gives a strike of 0.
  made.strikePrice = std::strtod(strike.c_str(), nullptr);
  return made;
}

// ---------------------------------------------------------------- the portfolio mirror

bool AccountPositions::lists_index_parallel() const {
  // Equal generations mean the window copied the latest sorted order; equal sizes catch an add or
  // removal that just one of the lists has taken so far. Both are needed before an index from one
  // list may be used on the other.
  return window_generation_ == list_generation_ && positions_.size() == book_.size();
}

void AccountPositions::apply_option_update(const PortfolioUpdate& update_info,
                                           const std::function<void(const PositionKey&)>& closed) {
  const broker::Contract& contract = update_info.contract;
  // Reads both lists, so each call is made with the engine lock held; that is why the lock is
  // taken again below just for the log lines.
  const auto counts = [this] {
    return "IBApp has " + std::to_string(positions_.size()) + ", GUI has " +
           std::to_string(book_.size());
  };
  std::optional<int> index;
  PositionKey listed_key;  // of the matching record
  PositionRecord record;
  {
    auto lock = engine_.lock_state();
    if (!lists_index_parallel()) {
      window_.say("⏳ Portfolio update ignored - position lists are being rebuilt");
      return;
    }
    // The update belongs to the first matching record, the owner of its key, never to a
    // duplicate listed after it.
    const std::string right = right_or_na(contract);
    const std::string expiry = expiry_or_na(contract);
    const auto& shown = book_.records();
    // The search ends at the first hit because `index` is part of the loop condition.
    for (std::size_t i = 0; i < shown.size() && !index; ++i) {
      const PositionRecord& p = shown[i];
      if (p.symbol == contract.symbol && p.right == right &&
          std::fabs(p.strikePrice - contract.strike) < 0.01 && p.expiry == expiry)
        index = static_cast<int>(i);
    }
    // The key is copied while the lock is held, because the index may no longer fit once it is
    // released; the window events below name the position by key.
    if (index) listed_key = *book_.key_at(*index);
    if (update_info.position != 0) {
      record = record_from_update(update_info);
      if (index) {
        // The index was found in the window's book and is valid here only because
        // lists_index_parallel() held under this same lock.
        positions_.at(static_cast<std::size_t>(*index)) = record;
      } else {
        window_.say("\n   ➕ ADDING NEW position (not found in GUI list)");
        window_.say("      Before: " + counts());
        // Appended rather than sorted in, so the indexes of the existing records do not move.
        positions_.push_back(record);
        window_.say("      After IBApp append: IBApp has " + std::to_string(positions_.size()));
      }
    } else {
      // A zero position for an option that is not listed leaves nothing to remove, so neither
      // `closed` nor the window hears of it.
      if (!index) return;
      const PositionRecord& gone = *book_.record_at(*index);
      window_.say("\n   ➖ REMOVING position at index " + std::to_string(*index) + ": " + gone.symbol +
                  " " + gone.right + " " + dollars(gone.strikePrice));
      window_.say("      Before: " + counts());
      positions_.erase(positions_.begin() + *index);
      window_.say("      After IBApp delete: IBApp has " + std::to_string(positions_.size()));
    }
  }
  // The window builds or changes its panel without the engine lock held.
  if (update_info.position != 0 && index) {
    // The event carries its own immutable copy of the record, so handling it needs no access to
    // positions_.
    gui_.show(window_event::PositionUpdated{listed_key, std::make_shared<const PositionRecord>(record)},
              engine_);
    auto lock = engine_.lock_state();
    window_.say("      After: " + counts());
  } else if (update_info.position != 0) {
    gui_.show(window_event::PositionAdded{std::make_shared<const PositionRecord>(record)}, engine_);
    auto lock = engine_.lock_state();
    window_.say("      After GUI add: " + counts());
  } else {
    // Called after the engine's list has dropped the record and before the window is told, with
    // the lock taken above already released.
    closed(listed_key);
    gui_.show(window_event::PositionRemoved{listed_key}, engine_);
    auto lock = engine_.lock_state();
    window_.say("      After GUI remove: " + counts());
  }
}

void AccountPositions::apply_stock_update(const PortfolioUpdate& update_info) {
  const std::string& symbol = update_info.symbol;
  {
    auto lock = engine_.lock_state();
    window_.say("🏢 Stock Portfolio Update: " + symbol + " - Position: " +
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
      window_.say("   Stock position updated/added for " + symbol + ": " +
                  text::float_text(update_info.position) + " shares, P&L: " +
                  dollars(update_info.unrealizedPNL));
    } else {
      auto it = stock_positions_.find(symbol);
      // Closing a stock that was not held changes nothing, so the header refresh below is skipped
      // as well.
      if (it == stock_positions_.end()) return;
      window_.say("   Stock position closed for " + symbol);
      stock_positions_.erase(it);
    }
  }
  // Shown after the block above has released the lock, as with the option events.
  gui_.show(window_event::Headers{symbol}, engine_);
}

// ---------------------------------------------------------------- panel rebuild

void AccountPositions::post_populate() {
  // The window copies the engine's list when the task runs; from then on the two lists are
  // index-parallel again.
  window_.post_list_change([this] {
    // List and generation are read under one lock, so the number describes exactly the order that
    // was copied.
    std::vector<PositionRecord> copy;
    long generation = 0;
    {
      auto lock = engine_.lock_state();
      copy = positions_;
      generation = list_generation_;
    }
    gui_.show(window_event::PositionsListed{std::move(copy)}, engine_);
    auto lock = engine_.lock_state();
    // Stores the generation that was copied, not the current one. If the list was copied at 3 and
    // end_snapshot() has since moved it to 4, the two stay unequal and option updates keep being
    // ignored until another rebuild. Setting it after the window has taken the copy keeps indexes
    // from being trusted too early.
    window_generation_ = generation;
  });
}

}  // namespace tarnwick::engine
