// The engine's live prices: the market-data streams of the stock symbols (their request ids
// and the connection each was asked on), the prices the broker's ticks set, and their way to
// the window through the coalescing outbox (price_outbox.h), for the symbols the position
// book shows.
//
// Ticks that the message loop delivers are kept (on that thread, without the lock) until it
// has delivered what it read or another callback comes, then applied in their order in one
// step, each symbol offered to the window once with its latest prices; ticks from any other
// thread are applied at once.
//
// Threads: apply_pending_ticks() and apply_now() take the engine lock themselves; keep_tick()
// runs on the message loop without it; everything else is called with the engine lock held.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker/records.h"
#include "engine/broker_requests.h"
#include "engine/broker_session.h"
#include "engine/ordered_map.h"
#include "engine/position_book.h"
#include "engine/price_outbox.h"
#include "engine/records.h"
#include "engine/window_services.h"

namespace tarnwick::engine {

class IBApp;

class PriceFeed {
 public:
  // Streams are asked of `requests` under ids from `session`, which also tells the connection;
  // `book` says which symbols the window shows; prices go to `gui`, shown for `engine`, whose
  // lock guards the feed.
  PriceFeed(BrokerRequests& requests, BrokerSession& session, const PositionBook& book,
            WindowServices& gui, const IBApp& engine);
  PriceFeed(const PriceFeed&) = delete;
  PriceFeed& operator=(const PriceFeed&) = delete;

  // ---- ticks
  // On the message loop, without the lock: keeps a tick of the read being delivered.
  void keep_tick(broker::TickerId req_id, broker::TickType type, double price);
  // The ticks the loop kept, applied in one step under the engine lock; nothing when none
  // are kept (the case of every callback but those after ticks).
  void apply_pending_ticks();
  // A tick from any thread but the loop's, applied at once under the engine lock.
  void apply_now(broker::TickerId req_id, broker::TickType type, double price);

  // ---- streams
  // Starts the price stream of a stock symbol (replacing and cancelling its earlier one).
  void subscribe(const std::string& symbol);
  // Stops the symbol's stream and forgets its prices.
  void release(const std::string& symbol);
  // Forgets every stream and price; streams opened on the current connection are stopped.
  void reset();
  // The broker ended every stream without closing the connection (its data was lost): none of
  // them is stopped when it is replaced; the prices stay until new streams come.
  void streams_ended();

  // ---- reads
  const std::map<std::string, LivePrice>& live_prices() const { return live_prices_; }
  const OrderedMap<std::string, broker::TickerId>& symbol_reqids() const { return symbol_reqids_; }
  // The coalesced prices on their way to the window (guarded by its own lock).
  const PriceOutbox& outbox() const { return price_outbox_; }

 private:
  struct PendingTick {
    broker::TickerId req_id;
    broker::TickType type;
    double price;
  };
  struct TickBatch {
    const PriceFeed* feed = nullptr;  // whose ticks they are
    std::vector<PendingTick> ticks;
  };
  // Each stream's symbol and prices as a tick last found them (the map's nodes stay put), so
  // that a tick costs one look-up; emptied whenever a stream or a price entry comes or goes.
  struct TickRoute {
    std::string symbol;
    LivePrice* prices;
    unsigned long batch = 0;  // the last batch of ticks that changed them
    std::size_t outbox_slot = 0;  // the symbol's slot in price_outbox_
    // Whether the book shows the symbol, as of the book's symbols_version() `shown_for`.
    bool shown = false;
    unsigned long shown_for = ~0UL;
  };

  void apply_ticks(const std::vector<PendingTick>& ticks);
  // Stops a symbol's stream when it was opened on the current connection.
  void stop_stream(const std::string& symbol, broker::TickerId req_id);

  BrokerRequests& requests_;
  BrokerSession& session_;
  const PositionBook& book_;
  const IBApp& engine_;

  std::map<std::string, LivePrice> live_prices_;
  OrderedMap<std::string, broker::TickerId> symbol_reqids_;
  std::unordered_map<broker::TickerId, TickRoute> tick_routes_;
  static TickBatch& tick_batch();  // the calling thread's
  unsigned long tick_batches_ = 0;
  // The connection (the session's serial) on which each symbol's stream was asked for; only a
  // stream of the current connection can be stopped.
  std::map<std::string, long> symbol_connection_;
  PriceOutbox price_outbox_;
};

}  // namespace tarnwick::engine
