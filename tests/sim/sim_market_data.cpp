// The simulated broker's market data: quotes, price paths and the ticks they send.
#include "sim/messages.h"
#include "sim/sim_connection.h"

namespace tarnwick::sim {

namespace {

// Sends a side's price and size together when either differs from the old quote: a bid going from
// 10.00 x 3 to 10.00 x 5 queues both bid frames. With no old quote, each side that has a price is
// sent.
void queue_ticks(std::vector<std::string>& out, int ticker, const Quote& q, const std::optional<Quote>& old) {
  auto changed = [&](double Quote::*price, int Quote::*size) {
    // A side without a positive price sends nothing, so a bid that drops to 0 produces no tick at
    // all.
    return q.*price > 0 && (!old || (*old).*price != q.*price || (*old).*size != q.*size);
  };
  if (changed(&Quote::bid, &Quote::bid_size)) {
    out.push_back(msg::tick_price(ticker, msg::kBid, q.bid, q.bid_size, 1));
    out.push_back(msg::tick_size(ticker, msg::kBidSize, q.bid_size));
  }
  if (changed(&Quote::ask, &Quote::ask_size)) {
    out.push_back(msg::tick_price(ticker, msg::kAsk, q.ask, q.ask_size, 1));
    out.push_back(msg::tick_size(ticker, msg::kAskSize, q.ask_size));
  }
  if (changed(&Quote::last, &Quote::last_size)) {
    out.push_back(msg::tick_price(ticker, msg::kLast, q.last, q.last_size, 0));
    out.push_back(msg::tick_size(ticker, msg::kLastSize, q.last_size));
  }
}

}  // namespace

// A rejected symbol gets error 200 and is not entered in tickers, so apply_quote() never sends
// ticks for that request.
void SimBroker::subscribe_market_data(Connection& c, const Request& r) {
  int ticker = r.int_field(2);
  std::string symbol(r.field(4));
  if (rejected_symbols_.count(symbol)) {
    queue(c, msg::error(ticker, 200, "No security definition has been found for the request"));
    return;
  }
  // A ticker id that is already in use is moved to the new symbol.
  c.tickers[ticker] = symbol;
  queue(c, msg::tick_req_params(ticker));
  queue(c, msg::market_data_type(ticker, 1));
  // The first ticks are the whole current quote. Without a quote, or with connectivity lost, the
  // subscription still stands and its ticks come from later quote changes.
  if (const Quote* q = market_.quote(symbol); q && !connectivity_lost_) {
    std::vector<std::string> frames;
    queue_ticks(frames, ticker, *q, std::nullopt);
    for (auto& f : frames) queue(c, std::move(f));
  }
}

// The caller holds the lock and has already stored the new quote, because the lookup below is
// dereferenced unchecked. The old quote is passed in since the market no longer has it.
void SimBroker::apply_quote(const std::string& symbol, const std::optional<Quote>& old) {
  const Quote q = *market_.quote(symbol);
  for (auto& c : connections_) {
    // No ticks while the platform's link to its servers is broken.
    if (c->dead || c->state != Connection::State::kReady || connectivity_lost_) continue;
    for (const auto& [ticker, s] : c->tickers) {
      if (s != symbol) continue;
      std::vector<std::string> frames;
      queue_ticks(frames, ticker, q, old);
      for (auto& f : frames) queue(*c, std::move(f));
    }
  }
  // Runs after the ticks are queued, so a connection gets the price before any fill that the price
  // causes. No client asked for this, hence no requester.
  apply_events(book_.on_quote(symbol, q), nullptr);
  // A move of only the bid or ask resends no portfolio values. The positions are read after the
  // book's events, so they include fills from this same quote.
  if (config_.portfolio_follows_prices && (!old || old->last != q.last)) {
    for (const auto& p : portfolio_.positions()) {
      if (p.contract.symbol != symbol || p.contract.is_option()) continue;
      for (auto& c : connections_)
        if (!c->dead && c->account_updates == p.account)
          queue(*c, msg::update_portfolio(p, value_position(p, q.last)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Control API: prices

void SimBroker::set_price(const std::string& symbol, double last, double bid, double ask) {
  // Keeps the sizes of the existing quote and replaces only its three prices. No lock is taken
  // here because quote() and set_quote() each take it.
  Quote q = quote(symbol).value_or(Quote{});
  q.last = last;
  q.bid = bid;
  q.ask = ask;
  set_quote(symbol, q);
}

void SimBroker::set_quote(const std::string& symbol, const Quote& q) {
  std::lock_guard lock(mu_);
  // Copied before the market is updated, since the pointer refers to the market's own entry.
  std::optional<Quote> old;
  if (const Quote* existing = market_.quote(symbol)) old = *existing;
  market_.set(symbol, q);
  apply_quote(symbol, old);
  end_step();
  changed();
}

void SimBroker::set_price(const std::string& symbol, double last) { set_price(symbol, last, last, last); }

// Only stores the path: no tick goes out until step_price() advances it.
void SimBroker::set_price_path(const std::string& symbol, PricePath path) {
  std::lock_guard lock(mu_);
  market_.set_path(symbol, std::move(path));
  changed();
}

bool SimBroker::step_price(const std::string& symbol) {
  std::lock_guard lock(mu_);
  std::optional<Quote> old;
  if (const Quote* q = market_.quote(symbol)) old = *q;
  // When the path has no step to give, nothing is queued and no step is ended.
  if (!market_.step(symbol)) return false;
  apply_quote(symbol, old);
  end_step();
  changed();
  return true;
}

std::optional<Quote> SimBroker::quote(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  const Quote* q = market_.quote(symbol);
  return q ? std::optional<Quote>(*q) : std::nullopt;
}

// Affects later subscriptions only; tickers already subscribed to the symbol keep getting ticks.
void SimBroker::reject_market_data(const std::string& symbol) {
  std::lock_guard lock(mu_);
  rejected_symbols_.insert(symbol);
}

}  // namespace tarnwick::sim
