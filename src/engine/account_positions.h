// The account's positions as the engine knows them: the option positions of the start-up
// snapshot, kept current by the real-time portfolio mirror (index-parallel to the window's
// list once the window has been rebuilt from the same generation of it), the stock positions,
// and the stock each connection's position list reports, from which the catch-up decides.
//
// Threads: the portfolio hand-offs and the panel rebuild's task run on the GUI thread and take
// the engine lock themselves, never holding it while the window builds its panels; everything
// else is called with the engine lock held.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/records.h"
#include "engine/position_book.h"
#include "engine/records.h"
#include "engine/stock_catch_up.h"
#include "engine/window_dispatch.h"
#include "engine/window_services.h"

namespace tarnwick::engine {

class IBApp;

class AccountPositions {
 public:
  // Console lines and the rebuild's task go through `window`; the hand-offs show their changes
  // to `gui` for `engine`, whose lock guards the positions, and find the window's records in
  // `book`.
  AccountPositions(WindowDispatch& window, WindowServices& gui, const PositionBook& book,
                   const IBApp& engine)
      : window_(window), gui_(gui), book_(book), engine_(engine) {}
  AccountPositions(const AccountPositions&) = delete;
  AccountPositions& operator=(const AccountPositions&) = delete;

  // ---- the snapshot
  // A connection began: its position list is still to come.
  void begin_connection();
  // One entry of the connection's position list.
  void take_position(const std::string& account, const broker::Contract& contract,
                     double position, double avg_cost);
  // The list ended: the first one completes the initial load; the engine's list is sorted, a
  // new generation the window's list matches once rebuilt from it.
  void end_snapshot();

  // ---- the portfolio mirror (GUI thread; each takes the engine lock)
  // An update that closes a listed position calls `closed` with its key first, without the
  // lock, before the window removes its record: the engine releases its strategy on the
  // broker's word, whatever the window shows.
  void apply_option_update(const PortfolioUpdate& update_info,
                           const std::function<void(const PositionKey&)>& closed);
  void apply_stock_update(const PortfolioUpdate& update_info);
  // Posts the panel rebuild from the engine's list for the GUI thread's next turn.
  void post_populate();

  // ---- reads
  const std::vector<PositionRecord>& list() const { return positions_; }
  // Whether the list is the sorted one of an ended snapshot.
  bool sorted() const { return sorted_; }
  const std::map<std::string, StockPositionRecord>& stock_positions() const { return stock_positions_; }
  bool initial_load_complete() const { return initial_load_complete_; }
  // Whether the window has been rebuilt from a generation of the list.
  bool window_listed() const { return window_generation_ >= 0; }
  // The engine's record of the option position with this key, or null.
  const PositionRecord* record_of(const PositionKey& key) const;
  // The account's shares in a stock: from this connection's position list, or from the
  // portfolio mirror; none before any position list has ended.
  std::optional<double> account_shares(const std::string& symbol, bool this_connection) const;
  // The account's stock now: the broker's last figure with the fills heard since, which it
  // does not show yet; none before a figure is known on this connection.
  std::optional<double> stock_now(const std::string& symbol) const { return stock_now_.stock(symbol); }
  // The fills heard on this connection, for stock_now().
  StockCatchUp& fills_heard() { return stock_now_; }
  // A portfolio update's stock, as it arrives (its hand-off to the window comes later).
  void stock_reported(const std::string& symbol, double shares) { stock_now_.stock_reported(symbol, shares); }

 private:
  bool lists_index_parallel() const;

  WindowDispatch& window_;
  WindowServices& gui_;
  const PositionBook& book_;
  const IBApp& engine_;

  // The engine's position list, also sorted_positions() once a snapshot has ended: written by
  // positionEnd on the broker's message thread and by the portfolio hand-offs on the GUI
  // thread, both holding the lock. Window work that names a position's panel finds it by key
  // when it runs, never by an index from here.
  std::vector<PositionRecord> positions_;
  std::map<std::string, StockPositionRecord> stock_positions_;
  bool initial_load_complete_ = false;
  bool sorted_ = false;
  // Index-parallel lists: every positionEnd re-sorts the engine's list (a new generation);
  // the window's list matches again once it has been rebuilt from that generation.
  long list_generation_ = 0;
  long window_generation_ = -1;
  // The account's stock positions as this connection's position list reports them (the list
  // is read for the stock after the first load too), and whether that list has ended.
  std::map<std::string, double> connection_stock_;
  bool connection_stock_complete_ = false;
  StockCatchUp stock_now_;
};

// The option position a strategy is on, on the engine's own evidence, never on whether the
// window has built its panel yet: the record the window lists for the key (its owner's), else
// the account's, else one made from the key itself into `made` (symbol, right, strike,
// expiry: what the strategy's orders and its saved records need).
const PositionRecord& strategy_position(const PositionKey& key, const PositionBook& book,
                                        const AccountPositions& account, PositionRecord& made);

}  // namespace tarnwick::engine
