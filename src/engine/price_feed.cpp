// The live prices: ticks kept and applied, streams asked for, replaced and stopped.
#include "engine/price_feed.h"

#include <utility>

#include "base/per_thread.h"
#include "engine/hedge_orders.h"
#include "engine/ib_app.h"

namespace tarnwick::engine {

PriceFeed::PriceFeed(BrokerRequests& requests, BrokerSession& session, const PositionBook& book,
                     WindowServices& gui, const IBApp& engine)
    : requests_(requests),
      session_(session),
      book_(book),
      engine_(engine),
      price_outbox_([&gui](std::function<void()> task) { gui.post_to_gui(std::move(task)); },
                    [&gui, &engine](const std::string& symbol, const LivePrice& prices) {
                      gui.show(window_event::Prices{symbol, prices}, engine);
                    }) {}

// A thread delivers the callbacks of one client at a time.
PriceFeed::TickBatch& PriceFeed::tick_batch() {
  static base::PerThread<TickBatch> batches;  // no thread_local with a destructor (per_thread.h)
  return batches.get();
}

void PriceFeed::keep_tick(broker::TickerId req_id, broker::TickType type, double price) {
  TickBatch& batch = tick_batch();
  if (batch.feed != this) {
    batch.ticks.clear();
    batch.feed = this;
  }
  batch.ticks.push_back({req_id, type, price});
}

void PriceFeed::apply_pending_ticks() {
  TickBatch& batch = tick_batch();
  if (batch.feed != this || batch.ticks.empty()) return;
  // Emptied even when the step fails, so that no tick is applied twice; the buffer's room is kept.
  struct Empty {
    std::vector<PendingTick>& ticks;
    ~Empty() { ticks.clear(); }
  } empty{batch.ticks};
  apply_ticks(batch.ticks);
}

void PriceFeed::apply_now(broker::TickerId req_id, broker::TickType type, double price) {
  apply_ticks({{req_id, type, price}});
}

void PriceFeed::apply_ticks(const std::vector<PendingTick>& ticks) {
  auto lock = engine_.lock_state();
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

void PriceFeed::subscribe(const std::string& symbol) {
  const broker::Contract contract = create_stock_contract(symbol);
  const broker::TickerId req_id = session_.next_id();
  // A replaced stream is stopped, so that rebuilds do not pile up subscriptions.
  if (const auto* old = symbol_reqids_.find(symbol)) stop_stream(symbol, *old);
  symbol_reqids_.insert_or_assign(symbol, req_id);
  tick_routes_.clear();
  symbol_connection_[symbol] = session_.connection_serial();
  requests_.reqMktData(req_id, contract, "", false, false, {});
}

void PriceFeed::stop_stream(const std::string& symbol, broker::TickerId req_id) {
  auto it = symbol_connection_.find(symbol);
  // A stream of an earlier connection ended with it; the broker would not know its id.
  if (it != symbol_connection_.end() && it->second == session_.connection_serial() &&
      session_.connected())
    requests_.cancelMktData(req_id);
}

void PriceFeed::release(const std::string& symbol) {
  const broker::TickerId* req_id = symbol_reqids_.find(symbol);
  if (!req_id) return;
  stop_stream(symbol, *req_id);
  symbol_reqids_.erase(symbol);
  tick_routes_.clear();
  symbol_connection_.erase(symbol);
  live_prices_.erase(symbol);
}

void PriceFeed::streams_ended() { symbol_connection_.clear(); }

void PriceFeed::reset() {
  for (const auto& [symbol, req_id] : symbol_reqids_) stop_stream(symbol, req_id);
  symbol_reqids_.clear();
  tick_routes_.clear();
  symbol_connection_.clear();
  live_prices_.clear();
}

}  // namespace tarnwick::engine
