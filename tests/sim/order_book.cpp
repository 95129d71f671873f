/*
 * Keeps the simulated broker's orders and moves them from acceptance through stop trigger and
 * fills to a final status. Operations that change an order return the resulting events in the
 * order they happened; nothing is sent from here. New orders from place() and seed() meet in
 * accept(), and advance() then tests them against a quote, as on_quote() does for later prices.
 * Both advance() and force_fill() book trades through fill(). The methods share the order list and
 * the counters for order, permanent and execution ids, so records must take their ids before they
 * are stored.
 */
#include "sim/order_book.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/clock_text.h"

namespace tarnwick::sim {
namespace {

bool needs_limit(const std::string& type) { return type == "LMT" || type == "STP LMT"; }
bool needs_stop(const std::string& type) { return type == "STP" || type == "STP LMT"; }

BookEvent order_event(BookEvent::Kind kind, const OrderRecord& order) {
  BookEvent e;
  e.kind = kind;
  e.order = order;
  return e;
}

// to_requester is true for answers refusing a client's own call, and false for news about an
// order, such as its cancellation.
BookEvent error_event(int id, int code, std::string text, bool to_requester) {
  BookEvent e;
  e.kind = BookEvent::Kind::kError;
  e.error_id = id;
  e.error_code = code;
  e.error_text = std::move(text);
  e.to_requester = to_requester;
  return e;
}

// The price a marketable order of this side would trade against: the ask for a buy,
// the bid for a sell, the last price when that side has no quote. 0: no price at all.
// completedOrder's time: local time and the zone's abbreviation ("20260411 22:18:53 UTC").
std::string completed_time_text() { return clock_text("%Y%m%d %H:%M:%S %Z", Zone::kLocal); }

// A buy with ask 0 and last 10.02 yields 10.02. A result of 0 must be treated as no price, or a
// market order would trade at zero.
double reference_price(const OrderSpec& spec, const Quote& q) {
  double side = spec.is_buy() ? q.ask : q.bid;
  return side > 0 ? side : q.last;
}

}  // namespace

// The first failing check decides the answer, so an order with several defects gets one rejection.
// An empty result means accepted.
std::optional<Rejection> check_order(const Contract& contract, const OrderSpec& spec) {
  if (spec.e_trade_only) return Rejection{10268, "The 'EtradeOnly' order attribute is not supported."};
  if (spec.firm_quote_only)
    return Rejection{10269, "The 'firmQuoteOnly' order attribute is not supported."};
  if (contract.symbol.empty())
    return Rejection{200, "No security definition has been found for the request"};
  if (spec.action != "BUY" && spec.action != "SELL")
    return Rejection{201, "Order rejected - reason:Invalid action " + spec.action};
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(spec.total_quantity > 0))
    return Rejection{201, "Order rejected - reason:The order size must be positive"};
  const std::string& type = spec.order_type;
  if (type != "LMT" && type != "STP LMT" && type != "STP" && type != "MKT")
    return Rejection{201, "Order rejected - reason:Unsupported order type " + type};
  // advance() dereferences the limit and stop prices by order type without testing them, so this
  // check and the next must come before an order is stored.
  if (needs_limit(type) && !spec.lmt_price)
    return Rejection{201, "Order rejected - reason:The limit price is missing"};
  if (needs_stop(type) && !spec.aux_price)
    return Rejection{201, "Order rejected - reason:The stop price is missing"};
  return std::nullopt;
}

OrderBook::OrderBook(int next_valid_id, int first_perm_id)
    : next_valid_id_(next_valid_id), next_perm_id_(first_perm_id) {}

const OrderRecord* OrderBook::find(int order_id) const {
  for (const auto& o : orders_)
    if (o.order_id == order_id) return &o;
  return nullptr;
}

// Reuses the const search. Casting const away is legal because this object is itself non-const
// here.
OrderRecord* OrderBook::find_mutable(int order_id) {
  return const_cast<OrderRecord*>(std::as_const(*this).find(order_id));
}

// Client id 0 matches orders of every client, which is how the system and user operations below
// reach an order by its id alone.
OrderRecord* OrderBook::find_visible(int client_id, int order_id) {
  // A working order first, so that an id shared with an old finished order (orders
  // from the platform all carry id 0) still reaches the live one.
  OrderRecord* done = nullptr;
  for (auto& o : orders_) {
    if (o.order_id != order_id || (client_id != 0 && o.client_id != client_id)) continue;
    if (o.working()) return &o;
    if (!done) done = &o;
  }
  return done;
}

// Keeps the next id above those already used: with 5 next, seeing 7 makes it 8, while seeing 3
// changes nothing.
void OrderBook::note_order_id(int order_id) {
  if (order_id >= next_valid_id_) next_valid_id_ = order_id + 1;
}

// Handles both new orders and modifications, told apart by whether the id is already in the book.
// A rejected request leaves the book and its counters untouched.
std::vector<BookEvent> OrderBook::place(int client_id, int order_id, Contract contract, OrderSpec spec,
                                        const Quote* quote) {
  std::vector<BookEvent> events;
  if (auto rejection = check_order(contract, spec)) {
    events.push_back(error_event(order_id, rejection->code, rejection->text, true));
    return events;
  }
  if (OrderRecord* existing = find_mutable(order_id)) {
    // The search ignores the client, so an id held by another client, by a finished order or by
    // one on another instrument or side counts as a duplicate.
    if (existing->client_id != client_id || !existing->working() ||
        !existing->contract.same_instrument(contract) || existing->spec.action != spec.action) {
      events.push_back(error_event(order_id, 103, "Duplicate order id", true));
      return events;
    }
    // A new placeOrder under a working order's id modifies its prices, size or type. A
    // stop that has triggered stays triggered; an order that becomes a stop order waits
    // for its stop.
    bool was_stop = needs_stop(existing->spec.order_type);
    // The whole spec is replaced, but the fills and permanent id stay. An order for 100 with 40
    // filled, changed to 150, has 110 remaining.
    existing->spec = std::move(spec);
    existing->placed_quantity = existing->spec.total_quantity;
    bool is_stop = needs_stop(existing->spec.order_type);
    // A limit order already has triggered set, so was_stop is needed: without it, a change from
    // LMT to STP would skip the new stop.
    existing->triggered = !is_stop || (was_stop && existing->triggered);
    existing->status = existing->triggered ? status::kSubmitted : status::kPreSubmitted;
    report(*existing, events);
    if (quote) advance(*existing, *quote, events);
    return events;
  }
  note_order_id(order_id);
  OrderRecord record;
  record.order_id = order_id;
  record.client_id = client_id;
  record.perm_id = next_perm_id_++;
  record.contract = std::move(contract);
  record.spec = std::move(spec);
  return accept(std::move(record), quote);
}

// The spec does not pass through check_order(), so the caller must supply the stop and limit
// prices its order type needs.
std::vector<BookEvent> OrderBook::seed(SeedOrder seed, const Quote* quote, int* order_id_out) {
  OrderRecord record;
  record.order_id = seed.order_id ? *seed.order_id : next_valid_id_;
  note_order_id(record.order_id);
  record.client_id = seed.client_id;
  if (seed.perm_id) {
    record.perm_id = *seed.perm_id;
    // Moves the counter past a given permanent id, so that later orders do not repeat it: 500
    // given with 300 next makes 501 next.
    next_perm_id_ = std::max(next_perm_id_, *seed.perm_id + 1);
  } else {
    record.perm_id = next_perm_id_++;
  }
  record.contract = std::move(seed.contract);
  record.spec = std::move(seed.spec);
  record.from_api = seed.from_api;
  record.seeded = true;
  if (order_id_out) *order_id_out = record.order_id;
  return accept(std::move(record), quote);
}

// The record must arrive with its ids, contract and spec set. The acceptance is reported before
// the quote is tried, so a client sees the order open before any fill.
std::vector<BookEvent> OrderBook::accept(OrderRecord record, const Quote* quote) {
  std::vector<BookEvent> events;
  // A stop order waits at the broker for its trigger (PreSubmitted); a limit or
  // market order goes to the market at once (Submitted).
  record.triggered = !needs_stop(record.spec.order_type);
  record.placed_quantity = record.spec.total_quantity;
  record.status = record.triggered ? status::kSubmitted : status::kPreSubmitted;
  orders_.push_back(std::move(record));
  OrderRecord& order = orders_.back();
  report(order, events);
  if (quote) advance(order, *quote, events);
  return events;
}

void OrderBook::report(const OrderRecord& order, std::vector<BookEvent>& events) const {
  events.push_back(order_event(BookEvent::Kind::kOpenOrder, order));
  events.push_back(order_event(BookEvent::Kind::kOrderStatus, order));
}

void OrderBook::advance(OrderRecord& order, const Quote& quote, std::vector<BookEvent>& events) {
  if (!order.working()) return;
  const OrderSpec& spec = order.spec;
  if (!order.triggered) {
    // The stop triggers when the last price reaches it from the order's side.
    double stop = *spec.aux_price;
    bool reached = quote.last > 0 && (spec.is_buy() ? quote.last >= stop : quote.last <= stop);
    if (!reached) return;
    order.triggered = true;
    order.status = status::kSubmitted;
    report(order, events);
  }
  double ref = reference_price(spec, quote);
  if (ref <= 0) return;
  // With a part size set, a marketable order fills that many shares per price change.
  const double shares = fill_part_ > 0 ? std::min(fill_part_, order.remaining()) : order.remaining();
  if (needs_limit(spec.order_type)) {
    double limit = *spec.lmt_price;
    bool marketable = spec.is_buy() ? ref <= limit : ref >= limit;
    // A marketable limit fills at the better of its limit and the market.
    if (marketable)
      fill(order, spec.is_buy() ? std::min(limit, ref) : std::max(limit, ref), shares, events);
  } else {
    fill(order, ref, shares, events);
  }
}

// Books one trade on the order and emits the execution, then the order's new state. It does not
// test the limit or the stop; that is the caller's part.
void OrderBook::fill(OrderRecord& order, double price, double shares, std::vector<BookEvent>& events) {
  price = on_tick(price);
  // Caps the trade at what is left, so that a larger request cannot overfill the order.
  shares = std::min(shares, order.remaining());
  order.avg_fill_price =
      without_noise((order.avg_fill_price * order.filled + price * shares) / (order.filled + shares));
  // Must follow the average, which weights the old price by the old filled size: 40 at 10.00 and
  // then 60 at 10.10 give (400 + 606) / 100 = 10.06.
  order.filled = without_noise(order.filled + shares);
  order.last_fill_price = price;
  order.triggered = true;
  // A part leaves the rest working (Submitted); the last part fills the order.
  order.status = order.remaining() > 0 ? status::kSubmitted : status::kFilled;
  if (order.status == status::kFilled) order.completed_time = completed_time_text();

  Execution x;
  char id[40];
  // The counter keeps execution ids distinct within this book. The text takes 23 characters, well
  // inside the buffer.
  std::snprintf(id, sizeof id, "0000e0d5.%08x.01.01", static_cast<unsigned>(next_exec_++));
  x.exec_id = id;
  x.time = clock_text("%Y%m%d  %H:%M:%S", Zone::kLocal);
  x.account = order.spec.account;
  x.exchange = "ISLAND";
  x.side = order.spec.is_buy() ? "BOT" : "SLD";
  x.shares = shares;
  x.price = price;
  x.perm_id = order.perm_id;
  x.client_id = order.client_id;
  x.order_id = order.order_id;
  // Cumulative size and average are read after the order was updated, so they include this trade,
  // whereas shares and price describe this trade alone.
  x.cum_qty = order.filled;
  x.avg_price = order.avg_fill_price;
  x.order_ref = order.spec.order_ref;
  x.contract = order.contract;

  BookEvent e = order_event(BookEvent::Kind::kExecution, order);
  e.execution = std::move(x);
  events.push_back(std::move(e));
  report(order, events);
}

// An order that is no longer working stays as it is and yields only error 10148, so a filled order
// cannot turn into a cancelled one.
std::vector<BookEvent> OrderBook::cancel_order(OrderRecord& order, bool to_requester, const char* final_status) {
  std::vector<BookEvent> events;
  if (!order.working()) {
    events.push_back(error_event(order.order_id, 10148,
                                 "OrderId " + std::to_string(order.order_id) +
                                     " that needs to be cancelled cannot be cancelled, state: " +
                                     order.status + ".",
                                 to_requester));
    return events;
  }
  order.status = final_status;
  order.completed_time = completed_time_text();
  events.push_back(error_event(order.order_id, 202, "Order Canceled - reason:", false));
  // The error event is built from an id and text only, so the order is attached separately, after
  // its final status and time are set.
  events.back().order = order;
  events.push_back(order_event(BookEvent::Kind::kOrderStatus, order));
  return events;
}

std::vector<BookEvent> OrderBook::cancel(int client_id, int order_id, const char* final_status) {
  OrderRecord* order = find_visible(client_id, order_id);
  if (!order) {
    return {error_event(order_id, 10147,
                        "OrderId " + std::to_string(order_id) + " that needs to be cancelled is not found.",
                        true)};
  }
  return cancel_order(*order, true, final_status);
}

// Stores the order already refused, reporting only its status. Since Inactive is not a working
// status, later quotes pass it by.
std::vector<BookEvent> OrderBook::refuse_inactive(int client_id, int order_id, Contract contract, OrderSpec spec) {
  note_order_id(order_id);
  OrderRecord record;
  record.order_id = order_id;
  record.client_id = client_id;
  record.perm_id = next_perm_id_++;
  record.contract = std::move(contract);
  record.spec = std::move(spec);
  record.placed_quantity = record.spec.total_quantity;
  record.status = status::kInactive;
  record.completed_time = completed_time_text();
  orders_.push_back(std::move(record));
  return {order_event(BookEvent::Kind::kOrderStatus, orders_.back())};
}

// Drops every record with this id without any event. The id counter is not lowered, and pointers
// to the removed records become invalid.
void OrderBook::forget(int order_id) {
  std::erase_if(orders_, [&](const OrderRecord& o) { return o.order_id == order_id; });
}

// Unlike a client's cancel, a missing or finished order gives no events rather than an error.
std::vector<BookEvent> OrderBook::cancel_by_system(int order_id, const std::string& reason) {
  OrderRecord* order = find_visible(0, order_id);
  if (!order || !order->working()) return {};
  order->status = status::kCancelled;
  order->completed_time = completed_time_text();
  std::vector<BookEvent> events{error_event(order_id, 202, "Order Canceled - reason:" + reason, false)};
  events.back().order = *order;
  events.push_back(order_event(BookEvent::Kind::kOrderStatus, *order));
  return events;
}

std::vector<BookEvent> OrderBook::make_inactive(int order_id, int code, const std::string& text) {
  OrderRecord* order = find_visible(0, order_id);
  if (!order || !order->working()) return {};
  order->status = status::kInactive;
  order->completed_time = completed_time_text();
  std::vector<BookEvent> events;
  // Code 0 means no error message: only the order's new state is reported.
  if (code != 0) {
    events.push_back(error_event(order_id, code, text, false));
    events.back().order = *order;
  }
  report(*order, events);
  return events;
}

std::vector<BookEvent> OrderBook::change_size_by_user(int order_id, double total_quantity) {
  OrderRecord* order = find_visible(0, order_id);
  // The new size must exceed what is filled, so that something remains to trade: with 40 filled,
  // 40 is ignored and 41 leaves 1.
  if (!order || !order->working() || total_quantity <= order->filled) return {};
  order->spec.total_quantity = total_quantity;
  std::vector<BookEvent> events;
  report(*order, events);
  return events;
}

// An absent price keeps its old value. The order is not tried against a quote here, so new prices
// first count at the next one.
std::vector<BookEvent> OrderBook::change_prices_by_user(int order_id, std::optional<double> aux_price,
                                                        std::optional<double> lmt_price) {
  OrderRecord* order = find_visible(0, order_id);
  if (!order || !order->working()) return {};
  if (aux_price) order->spec.aux_price = aux_price;
  if (lmt_price) order->spec.lmt_price = lmt_price;
  std::vector<BookEvent> events;
  report(*order, events);
  return events;
}

std::vector<BookEvent> OrderBook::cancel_by_user(int order_id) {
  OrderRecord* order = find_visible(0, order_id);
  if (!order || !order->working()) return {};
  return cancel_order(*order, false);
}

// Options carry their underlying's symbol, so without the is_option() test they would be matched
// against the stock's price.
std::vector<BookEvent> OrderBook::on_quote(const std::string& symbol, const Quote& quote) {
  std::vector<BookEvent> events;
  for (auto& order : orders_)
    if (order.contract.symbol == symbol && !order.contract.is_option()) advance(order, quote, events);
  return events;
}

// Fills at the given price whatever the quote or the order's limit says; fill() still rounds it to
// a tick. No share count means all that remains, and a count that is not positive does nothing.
std::vector<BookEvent> OrderBook::force_fill(int order_id, double price, std::optional<double> shares) {
  std::vector<BookEvent> events;
  OrderRecord* order = find_visible(0, order_id);
  if (!order || !order->working() || (shares && !(*shares > 0))) return events;
  // A waiting stop is first reported as triggered, so that the client sees Submitted before the
  // execution, as it would in advance().
  if (!order->triggered) {
    order->triggered = true;
    order->status = status::kSubmitted;
    report(*order, events);
  }
  fill(*order, price, shares ? *shares : order->remaining(), events);
  return events;
}

}  // namespace tarnwick::sim
