// The simulated broker's order handling: placing and listing orders, executions, and the
// reports an order's events send to the connections that see it.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "broker/wire.h"
#include "sim/messages.h"
#include "sim/sim_connection.h"

namespace tarnwick::sim {

namespace {

std::optional<double> price_field(std::string_view text) {
  double v = broker::parse_double(text, broker::UNSET_DOUBLE);
  // Any value at or above UNSET_DOUBLE means no price was given, while 0 stays a real price of 0.
  if (v >= broker::UNSET_DOUBLE) return std::nullopt;
  return v;
}

bool is_stock_like(const Contract& c) { return !c.is_option(); }

}  // namespace

// Client 0 sees the orders of all clients, any other client only its own, and nobody sees any
// before the connection is ready.
bool SimBroker::sees(const Connection& c, const OrderRecord& o) const {
  return !c.dead && c.state == Connection::State::kReady && (c.client_id == 0 || c.client_id == o.client_id);
}

// Without `all`, even client 0 is limited to orders under its own id, which is narrower than what
// sees() grants it.
void SimBroker::send_open_orders(Connection& c, bool all) {
  for (const auto& o : book_.orders()) {
    if (!o.working() || (!all && o.client_id != c.client_id)) continue;
    queue(c, msg::open_order(o));
    queue(c, msg::order_status(o));
  }
}

// Reads the request by fixed field positions, then lets a planned refusal take the order before
// the book does. Whatever the book answers goes out through apply_events(), with this connection
// as the requester.
void SimBroker::place_order(Connection& c, const Request& r) {
  int order_id = r.int_field(1);
  Contract contract;
  contract.con_id = r.int_field(2);
  contract.symbol = r.field(3);
  contract.sec_type = r.field(4);
  contract.last_trade_date = r.field(5);
  contract.strike = r.double_field(6);
  contract.right = r.field(7);
  contract.multiplier = r.field(8);
  contract.exchange = r.field(9);
  contract.primary_exchange = r.field(10);
  contract.currency = r.field(11);
  contract.local_symbol = r.field(12);
  contract.trading_class = r.field(13);
  // Refused before the book is involved, so no order is recorded under this id.
  if (contract.sec_type == "BAG") {
    queue(c, msg::error(order_id, 201, "Order rejected - reason:Combination orders are not supported"));
    return;
  }
  OrderSpec spec;
  spec.action = r.field(16);
  spec.total_quantity = r.double_field(17);
  spec.order_type = r.field(18);
  spec.lmt_price = price_field(r.field(19));
  spec.aux_price = price_field(r.field(20));
  spec.tif = r.field(21);
  spec.oca_group = r.field(22);
  spec.account = portfolio_.resolve(std::string(r.field(23)));
  spec.open_close = r.field(24);
  spec.origin = r.int_field(25);
  spec.order_ref = r.field(26);
  spec.transmit = r.int_field(27) != 0;
  spec.parent_id = r.int_field(28);
  spec.trigger_method = r.int_field(32);
  spec.outside_rth = r.int_field(33) != 0;
  spec.e_trade_only = r.int_field(53) != 0;
  spec.firm_quote_only = r.int_field(54) != 0;
  // Completed before the refusal check, so that an order refused as inactive is recorded with its
  // full contract too.
  contract = contracts_.complete(std::move(contract));
  // Only an id the book does not know can be refused; a change to an existing order passes through
  // and uses up none of the plan's count.
  if (refusal_ && !book_.find(order_id) &&
      spec.order_ref.find(refusal_->order_ref_contains) != std::string::npos) {
    // Copied first because the next line may destroy the plan. With times at 2, the first refusal
    // leaves 1 and the second brings it to 0 and clears the plan.
    const Refusal how = refusal_->how;
    if (--refusal_->times <= 0) refusal_.reset();
    // Error 110 goes to the sender alone and leaves the book untouched, while the other kind of
    // refusal goes through the book and its events.
    if (how == Refusal::kError110) {
      queue(c, msg::error(order_id, 110,
                          "The price does not conform to the minimum price variation for this contract."));
    } else {
      apply_events(book_.refuse_inactive(c.client_id, order_id, std::move(contract), std::move(spec)), &c);
    }
    return;
  }
  // Quotes are kept by symbol, and an option's symbol is that of its underlying, so an option is
  // placed without a quote rather than with the stock's price.
  const Quote* q = is_stock_like(contract) ? market_.quote(contract.symbol) : nullptr;
  apply_events(book_.place(c.client_id, order_id, std::move(contract), std::move(spec), q), &c);
}

namespace {

// "yyyymmdd hh:mm:ss", "yyyymmdd-hh:mm:ss" or "yyyymmdd  hh:mm:ss" as "yyyymmddhhmmss", for
// comparing times; seconds, or the whole time, may be missing ("20030702-14:55").
std::string time_key(std::string_view text) {
  std::string key;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') key += ch;
    // Stops at the seconds, so later digits in the text cannot lengthen the key.
    if (key.size() == 14) break;
  }
  // Missing parts become zeros: "20030702-14:55" gives "20030702145500". All keys have 14 digits,
  // so comparing them as strings compares the times.
  key.resize(14, '0');
  return key;
}

// The side filter, in either spelling: BUY / SELL as the documentation gives it, BOT / SLD as
// execDetails reports it.
bool side_matches(std::string_view filter, std::string_view side) {
  if (filter.empty()) return true;
  const bool buy = filter == "BUY" || filter == "BOT";
  const bool sell = filter == "SELL" || filter == "SLD";
  // A filter that is none of the four spellings matches no execution.
  return (buy && side == "BOT") || (sell && side == "SLD");
}

}  // namespace

// An execution must pass all the filters, and an empty text or a client filter of 0 leaves that
// filter out. A client other than 0 is held to its own executions first, so client 5 asking for
// client 7 gets only the end marker.
void SimBroker::send_executions(Connection& c, const Request& r) {
  int req_id = r.int_field(2);
  int client_filter = r.int_field(3);
  std::string_view account = r.field(4), time = r.field(5), symbol = r.field(6), sec_type = r.field(7),
                   exchange = r.field(8), side = r.field(9);
  const std::string after = time.empty() ? std::string() : time_key(time);
  for (const auto& x : executions_) {
    if (c.client_id != 0 && x.client_id != c.client_id) continue;
    if (client_filter != 0 && x.client_id != client_filter) continue;
    if (!account.empty() && x.account != account) continue;
    // "Executions reported after the time": one in the same second is included.
    if (!after.empty() && time_key(x.time) < after) continue;
    if (!symbol.empty() && x.contract.symbol != symbol) continue;
    if (!sec_type.empty() && x.contract.sec_type != sec_type) continue;
    if (!exchange.empty() && x.exchange != exchange) continue;
    if (!side_matches(side, x.side)) continue;
    queue(c, msg::exec_details(req_id, x));
    queue(c, msg::commission_report(x));
  }
  // The rows are sent even when the end marker is withheld, so the client is left with a list that
  // does not finish.
  if (!end_withheld(c, ListEnd::kExecutions)) queue(c, msg::exec_details_end(req_id));
}

void SimBroker::send_completed_orders(Connection& c, const Request& r) {
  const bool api_only = r.int_field(1) != 0;
  for (const auto& o : book_.orders()) {
    // Not working is not enough to count as completed: an order with an empty status is skipped as
    // well.
    if (o.working() || o.status.empty()) continue;
    if (api_only && !o.from_api) continue;
    if (c.client_id != 0 && o.client_id != c.client_id) continue;
    queue(c, msg::completed_order(o));
  }
  if (!end_withheld(c, ListEnd::kCompletedOrders)) queue(c, msg::completed_orders_end());
}

// Turns the book's events into frames, in the order the book gave them, and books each fill in the
// portfolio on the way. The requester is null when the change came from the control API or a
// price. Position reports wait until all events are handled.
void SimBroker::apply_events(const std::vector<BookEvent>& events, Connection* requester) {
  std::vector<Position> moved;
  for (const auto& e : events) {
    switch (e.kind) {
      case BookEvent::Kind::kOpenOrder: {
        std::string frame = msg::open_order(e.order);
        for (auto& c : connections_)
          if (sees(*c, e.order)) queue(*c, frame);
        break;
      }
      case BookEvent::Kind::kOrderStatus: {
        std::string frame = msg::order_status(e.order);
        // The repeats apply to the filled status only: repeat_filled at 2 sends that frame three
        // times, and a negative value counts as 0.
        int copies = 1 + (e.order.status == status::kFilled ? std::max(0, faults_.repeat_filled) : 0);
        for (auto& c : connections_)
          if (sees(*c, e.order))
            for (int i = 0; i < copies; ++i) queue(*c, frame);
        break;
      }
      case BookEvent::Kind::kExecution: {
        // Comes before the fill's own reports are queued, so the plan's moment precedes them.
        if (drop_plan_ && drop_plan_->from == DropPlan::From::kFill &&
            e.order.spec.order_ref.find(drop_plan_->order_ref_contains) != std::string::npos)
          plan_moment();
        // Works on a copy, because the account, commission and realized profit are filled in here
        // and not by the book.
        Execution x = e.execution;
        x.account = portfolio_.resolve(x.account);
        x.commission = config_.commission_per_order;
        ProgramPart program;
        if (e.order.by_program()) {
          // The order's filled count already includes this fill, so it is taken off to find where
          // the fill began. With 100 placed, 120 filled and a fill of 50, the fill began at 70: 30
          // shares are within the placed quantity and 20 beyond it. The clamp gives 0 within when
          // the order was already past its placed quantity.
          const double before = e.order.filled - x.shares;
          program.within = std::clamp(e.order.placed_quantity - before, 0.0, x.shares);
          program.beyond = x.shares - program.within;
          if (hedge_of_) program.hedge = hedge_of_(e.order.spec.order_ref);
        }
        auto result =
            portfolio_.apply_fill(x.account, x.contract, e.order.spec.is_buy(), x.shares, x.price, program);
        // Must be set before the execution is stored and the reports are built, since
        // send_executions() later replays the stored copy.
        x.realized_pnl = result.realized;
        executions_.push_back(x);
        // The request id of -1 marks reports that answer no request; send_executions() uses the
        // request's own id instead.
        std::string details = msg::exec_details(-1, x), report = msg::commission_report(x);
        for (auto& c : connections_) {
          if (!sees(*c, e.order)) continue;
          queue(*c, details);
          queue(*c, report);
        }
        // One entry per fill, so two fills in one list of events report the position twice, each
        // as it stood after that fill.
        moved.push_back(result.position);
        break;
      }
      case BookEvent::Kind::kError: {
        std::string frame = msg::error(e.error_id, e.error_code, e.error_text);
        // An error meant for the requester is dropped when there is none; other errors go to each
        // connection that sees the order.
        if (e.to_requester) {
          if (requester) queue(*requester, frame);
        } else {
          for (auto& c : connections_)
            if (sees(*c, e.order)) queue(*c, frame);
        }
        break;
      }
    }
  }
  for (const auto& p : moved) report_position(p);
}

// ---------------------------------------------------------------------------------------------
// Control API: orders

int SimBroker::add_user_order(SeedOrder order) {
  std::lock_guard lock(mu_);
  // Checked before anything is changed, so an order that fails leaves the book and the connections
  // as they were.
  if (auto rejection = check_order(order.contract, order.spec)) throw std::invalid_argument(rejection->text);
  order.contract = contracts_.complete(std::move(order.contract));
  order.spec.account = portfolio_.resolve(order.spec.account);
  const Quote* q = is_stock_like(order.contract) ? market_.quote(order.contract.symbol) : nullptr;
  // Set by seed() before apply_events() starts, because arguments are evaluated before the call.
  int id = 0;
  apply_events(book_.seed(std::move(order), q, &id), nullptr);
  end_step();
  changed();
  return id;
}

// The control methods that change an order share this sequence: lock, change the book, queue the
// resulting frames, end the step, then signal the change. Ending the step last keeps all frames of
// one change in the same step.
void SimBroker::cancel_by_user(int order_id) {
  std::lock_guard lock(mu_);
  apply_events(book_.cancel_by_user(order_id), nullptr);
  end_step();
  changed();
}

void SimBroker::cancel_by_system(int order_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  apply_events(book_.cancel_by_system(order_id, reason), nullptr);
  end_step();
  changed();
}

void SimBroker::reject_order(int order_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Takes the same path through the book as make_inactive(), but with error 201 and the given
  // reason.
  apply_events(book_.make_inactive(order_id, 201, "Order rejected - reason:" + reason), nullptr);
  end_step();
  changed();
}

void SimBroker::change_size_by_user(int order_id, double total_quantity) {
  std::lock_guard lock(mu_);
  apply_events(book_.change_size_by_user(order_id, total_quantity), nullptr);
  end_step();
  changed();
}

// Both changes are made under one lock and in one step, with the frames of the new size ahead of
// those of the fill. Calling the two control methods in turn would end a step between them.
void SimBroker::change_size_and_fill(int order_id, double total_quantity, double price) {
  std::lock_guard lock(mu_);
  apply_events(book_.change_size_by_user(order_id, total_quantity), nullptr);
  apply_events(book_.force_fill(order_id, price), nullptr);
  end_step();
  changed();
}

void SimBroker::change_prices_by_user(int order_id, std::optional<double> aux_price,
                                      std::optional<double> lmt_price) {
  std::lock_guard lock(mu_);
  apply_events(book_.change_prices_by_user(order_id, aux_price, lmt_price), nullptr);
  end_step();
  changed();
}

void SimBroker::make_inactive(int order_id) {
  std::lock_guard lock(mu_);
  apply_events(book_.make_inactive(order_id, 0, ""), nullptr);
  end_step();
  changed();
}

void SimBroker::fill_order(int order_id, double price) {
  std::lock_guard lock(mu_);
  apply_events(book_.force_fill(order_id, price), nullptr);
  end_step();
  changed();
}

void SimBroker::fill_order(int order_id, double price, double shares) {
  std::lock_guard lock(mu_);
  apply_events(book_.force_fill(order_id, price, shares), nullptr);
  end_step();
  changed();
}

// Reports the order's latest execution again under the next revision of its id. The corrected copy
// is appended and the earlier one kept, so send_executions() returns both. The portfolio is not
// touched. Returns false when the order has no execution.
bool SimBroker::correct_execution(int order_id) {
  std::lock_guard lock(mu_);
  // Searches from the newest, so a second correction builds on the first and not on the original.
  auto it = std::find_if(executions_.rbegin(), executions_.rend(),
                         [&](const Execution& x) { return x.order_id == order_id; });
  if (it == executions_.rend()) return false;
  Execution x = *it;
  const size_t dot = x.exec_id.rfind('.');
  // The part after the last dot is the revision: an id ending in ".01" becomes one ending in
  // ".02". An id without a dot counts as revision 1 and has ".02" added.
  const int revision = dot == std::string::npos ? 1 : broker::parse_int(std::string_view(x.exec_id).substr(dot + 1));
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%02d", revision + 1);
  x.exec_id = (dot == std::string::npos ? x.exec_id : x.exec_id.substr(0, dot)) + suffix;
  executions_.push_back(x);
  const std::string details = msg::exec_details(-1, x), report = msg::commission_report(x);
  for (auto& c : connections_) {
    // The same rule as sees(), applied to the execution's client id because there is no order
    // record at hand.
    if (c->dead || c->state != Connection::State::kReady || (c->client_id != 0 && c->client_id != x.client_id))
      continue;
    queue(*c, details);
    queue(*c, report);
  }
  end_step();
  changed();
  return true;
}

// Sends no frames, and the order's executions stay in the list.
void SimBroker::forget_order(int order_id) {
  std::lock_guard lock(mu_);
  book_.forget(order_id);
  changed();
}

// A new plan replaces the one before it, and a count of 0 or less cancels it.
void SimBroker::refuse_orders(Refusal how, std::string order_ref_contains, int times) {
  std::lock_guard lock(mu_);
  if (times > 0) {
    refusal_ = RefusalPlan{how, std::move(order_ref_contains), times};
  } else {
    refusal_.reset();
  }
  changed();
}

std::vector<ProgramStock> SimBroker::program_stock() const {
  std::lock_guard lock(mu_);
  return portfolio_.program_stock();
}

// The control methods run apply_events() with the lock held, so the function is called under that
// lock. An empty function leaves the hedge of a fill unset.
void SimBroker::set_hedge_of(std::function<std::optional<HedgeOf>(const std::string& order_ref)> hedge_of) {
  std::lock_guard lock(mu_);
  hedge_of_ = std::move(hedge_of);
}

void SimBroker::count_as_programs(const std::string& symbol, double shares, const std::string& hedge,
                                  const std::string& account) {
  std::lock_guard lock(mu_);
  portfolio_.count_as_programs(account, symbol, hedge, shares);
}

// Judges by the lowest and highest stock ever reached, not the current one, so a breach that has
// since been made good is still listed. A hedge that buys first with a lowest of -30 and 0 now is
// reported as having sold 30 too many. The lock is taken only inside program_stock(), and the rest
// works on its copy.
std::vector<std::string> SimBroker::hedge_side_breaches() const {
  std::vector<std::string> out;
  auto shares = [](double n) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", n);
    return std::string(text);
  };
  for (const ProgramStock& s : program_stock()) {
    const std::string where = s.symbol + " in " + s.account;
    // Tests whether the value is present, not whether it is true; the checks below read the value
    // itself.
    if (s.buys_first) {
      // A named hedge: never past flat the other way.
      const std::string hedge = where + ", hedge " + s.hedge + ": ";
      // The small tolerance keeps rounding in fractional share sums from counting as a breach.
      if (*s.buys_first && s.lowest < -1e-9)
        out.push_back(hedge + "its fills sold " + shares(-s.lowest) +
                      " shares more than it had bought, a hedge that buys first (now " + shares(s.now) + ")");
      if (!*s.buys_first && s.highest > 1e-9)
        out.push_back(hedge + "its fills bought back " + shares(s.highest) +
                      " shares more than it had sold, a hedge that sells first (now " + shares(s.now) + ")");
      // A named hedge is judged by its own side alone and skips the call and put rules below.
      continue;
    }
    // These two rules need the hedge to be of one kind: stock with both calls and puts, or with
    // neither, is not judged.
    if (s.calls && !s.puts && s.lowest < -1e-9)
      out.push_back(where + ": the program's fills took the stock " + shares(-s.lowest) +
                    " shares below the user's own under a call hedge (now " + shares(s.now) + ")");
    if (s.puts && !s.calls && s.highest > 1e-9)
      out.push_back(where + ": the program's fills took the stock " + shares(s.highest) +
                    " shares above the user's own under a put hedge (now " + shares(s.now) + ")");
  }
  return out;
}

// The getters return copies, so a test can go on reading the result after the lock is released
// while the broker keeps changing.
std::vector<OrderRecord> SimBroker::orders() const {
  std::lock_guard lock(mu_);
  return book_.orders();
}

std::optional<OrderRecord> SimBroker::order(int order_id) const {
  std::lock_guard lock(mu_);
  const OrderRecord* o = book_.find(order_id);
  return o ? std::optional<OrderRecord>(*o) : std::nullopt;
}

std::vector<Execution> SimBroker::executions() const {
  std::lock_guard lock(mu_);
  return executions_;
}

int SimBroker::next_valid_id() const {
  std::lock_guard lock(mu_);
  return book_.next_valid_id();
}

}  // namespace tarnwick::sim
