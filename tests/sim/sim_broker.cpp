#include "sim/sim_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>

#include "broker/wire.h"
#include "sim/clock_text.h"
#include "sim/messages.h"

namespace tarnwick::sim {

using Clock = std::chrono::steady_clock;

namespace {

std::optional<double> price_field(std::string_view text) {
  double v = broker::parse_double(text, broker::UNSET_DOUBLE);
  if (v >= broker::UNSET_DOUBLE) return std::nullopt;
  return v;
}

bool is_stock_like(const Contract& c) { return !c.is_option(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

std::string_view Request::field(size_t i) const {
  return i < fields.size() ? std::string_view(fields[i]) : std::string_view();
}
int Request::int_field(size_t i) const { return broker::parse_int(field(i)); }
double Request::double_field(size_t i) const { return broker::parse_double(field(i)); }

std::string_view request_name(int msg_id) {
  switch (msg_id) {
    case 1: return "reqMktData";
    case 2: return "cancelMktData";
    case 3: return "placeOrder";
    case 4: return "cancelOrder";
    case 5: return "reqOpenOrders";
    case 6: return "reqAccountUpdates";
    case 7: return "reqExecutions";
    case 8: return "reqIds";
    case 15: return "reqAutoOpenOrders";
    case 16: return "reqAllOpenOrders";
    case 17: return "reqManagedAccts";
    case 49: return "reqCurrentTime";
    case 59: return "reqMarketDataType";
    case 61: return "reqPositions";
    case 64: return "cancelPositions";
    case 71: return "startApi";
    case 99: return "reqCompletedOrders";
    default: return "unknown";
  }
}

namespace {

// placeOrder at 151: 110 fields, more where its conditional groups are present.
std::optional<size_t> place_order_field_count(const std::vector<std::string>& fields) {
  auto f = [&](size_t i) { return i < fields.size() ? std::string_view(fields[i]) : std::string_view(); };
  if (f(4) == "BAG") return std::nullopt;
  size_t i = 65;  // deltaNeutralOrderType
  i = 67 + (f(65).empty() ? 0 : 8);
  i += 6;  // continuousUpdate .. scaleSubsLevelSize; now at scalePriceIncrement
  double increment = broker::parse_double(f(i), broker::UNSET_DOUBLE);
  i += 1 + (increment > 0 && increment < broker::UNSET_DOUBLE ? 7 : 0);
  i += 3;  // scaleTable, activeStartTime, activeStopTime; now at hedgeType
  i += 1 + (f(i).empty() ? 0 : 1);
  i += 4;  // optOutSmartRouting .. notHeld; now at the delta-neutral contract flag
  i += 1 + (broker::parse_int(f(i)) != 0 ? 3 : 0);
  bool algo = !f(i).empty();
  i += 1;
  if (algo) i += 1 + 2 * static_cast<size_t>(std::max(0, broker::parse_int(f(i))));
  i += 6;  // algoId, whatIf, orderMiscOptions, solicited, randomizeSize, randomizePrice
  if (f(18) == "PEG BENCH") i += 5;
  if (broker::parse_int(f(i)) > 0) return std::nullopt;  // order conditions
  i += 1;
  i += 19;  // adjustedOrderType .. usePriceMgmtAlgo
  return i;
}

}  // namespace

std::optional<size_t> expected_field_count(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  auto f = [&](size_t i) { return i < fields.size() ? std::string_view(fields[i]) : std::string_view(); };
  switch (broker::parse_int(fields[0])) {
    case 1:
      if (f(5) == "BAG") return std::nullopt;
      return 20 + (broker::parse_int(f(15)) != 0 ? 3 : 0);
    case 3: return place_order_field_count(fields);
    case 2: case 4: case 8: case 15: case 59: return 3;
    case 5: case 16: case 17: case 49: case 61: case 64: case 99: return 2;
    case 6: case 71: return 4;
    case 7: return 10;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

struct SimBroker::Chunk {
  std::string bytes;
  size_t offset = 0;
  Clock::time_point due;
};

struct SimBroker::Connection {
  enum class State { kPrefix, kVersion, kAwaitStartApi, kReady, kStalled };

  int fd = -1;
  int id = 0;
  int client_id = -1;
  State state = State::kPrefix;
  broker::FrameSplitter in;
  std::deque<Chunk> out;
  std::string batch;       // frames of the current step when coalescing
  int frames_left = -1;    // frames this connection may still be sent; -1: no limit
  bool close_when_flushed = false;
  bool dead = false;
  Clock::time_point last_due{};
  bool positions = false;        // reqPositions subscription
  std::string account_updates;   // reqAccountUpdates subscription, empty: none
  std::map<int, std::string> tickers;  // market data: ticker id -> symbol

  // The handshake has been answered: the connection may be sent frames.
  bool answered() const { return state == State::kAwaitStartApi || state == State::kReady; }
};

// ---------------------------------------------------------------------------------------------

SimBroker::SimBroker(SimConfig config)
    : config_(std::move(config)),
      book_(config_.next_valid_id, config_.first_perm_id),
      portfolio_(config_.accounts) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  for (const auto& account : config_.accounts) {
    portfolio_.set_value(account, {"NetLiquidation", "100000.00", "USD"});
    portfolio_.set_value(account, {"TotalCashValue", "100000.00", "USD"});
    portfolio_.set_value(account, {"AvailableFunds", "100000.00", "USD"});
    portfolio_.set_value(account, {"BuyingPower", "400000.00", "USD"});
  }
}

SimBroker::~SimBroker() {
  stop();
  ::close(wake_fd_);
}

int SimBroker::start(int port) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return port_;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  thread_ = std::thread(&SimBroker::serve, this);
  return port_;
}

void SimBroker::stop() {
  std::thread server;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    server = std::move(thread_);
  }
  server.join();
  std::lock_guard lock(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (auto& c : connections_) ::close(c->fd);
  connections_.clear();
  stopping_ = false;
  ++generation_;
  cv_.notify_all();
}

bool SimBroker::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

int SimBroker::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void SimBroker::changed() {
  ++generation_;
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------
// The server thread

void SimBroker::serve() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake_at = market_.next_due();
    for (auto& c : connections_) {
      if (c->dead) continue;
      short events = POLLIN;
      if (!c->out.empty()) {
        if (c->out.front().due <= now) {
          events |= POLLOUT;
        } else if (!wake_at || c->out.front().due < *wake_at) {
          wake_at = c->out.front().due;
        }
      }
      fds.push_back({c->fd, events, 0});
      ids.push_back(c->id);
    }
    int timeout = -1;
    if (wake_at) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    lock.unlock();
    ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (stopping_) break;

    uint64_t drained;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    if (fds[1].revents & POLLIN) accept_connections();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c->id == ids[i - 2]; });
      if (it != connections_.end() && !(*it)->dead) read_from(**it);
    }
    for (const auto& symbol : market_.due(Clock::now())) {
      std::optional<Quote> old;
      if (const Quote* q = market_.quote(symbol)) old = *q;
      if (market_.step(symbol)) apply_quote(symbol, old);
    }
    end_step();
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->dead) {
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    ++generation_;
    cv_.notify_all();
  }
}

void SimBroker::accept_connections() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++connections_accepted_;
    c->frames_left = faults_.drop_after_frames;
    if (c->frames_left == 0) close_connection(*c);
    connections_.push_back(std::move(c));
  }
}

void SimBroker::read_from(Connection& c) {
  for (int round = 0; round < 16; ++round) {
    auto space = c.in.prepare(16 * 1024);
    ssize_t n = ::recv(c.fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.in.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close_connection(c);  // end of stream or a socket error
    break;
  }
  if (c.state == Connection::State::kPrefix || c.state == Connection::State::kVersion) handle_greeting(c);
  while (!c.dead && (c.answered() || c.state == Connection::State::kStalled)) {
    std::string_view payload;
    auto result = c.in.next(payload);
    if (result == broker::FrameSplitter::Result::kNeedMore) break;
    if (result == broker::FrameSplitter::Result::kTooLong) {
      close_connection(c);
      break;
    }
    handle_frame(c, payload);
  }
}

void SimBroker::handle_greeting(Connection& c) {
  if (c.state == Connection::State::kPrefix) {
    auto prefix = c.in.take_raw(broker::kApiPrefix.size());
    if (!prefix) return;
    if (*prefix != broker::kApiPrefix) {
      close_connection(c);
      return;
    }
    c.state = Connection::State::kVersion;
  }
  std::string_view payload;
  auto result = c.in.next(payload);
  if (result == broker::FrameSplitter::Result::kTooLong) close_connection(c);
  if (result != broker::FrameSplitter::Result::kFrame) return;

  Request r;
  r.connection = c.id;
  r.name = "handshake";
  r.fields.emplace_back(payload);
  requests_.push_back(r);

  if (faults_.stall_handshake) {
    c.state = Connection::State::kStalled;
    return;
  }
  int version = kServerVersion;
  if (faults_.server_version) {
    version = *faults_.server_version;
  } else {
    auto range = broker::parse_version_range(payload);
    if (!range || range->first > kServerVersion || range->second < kServerVersion) {
      close_connection(c);  // the broker speaks only 151
      return;
    }
  }
  std::string when = config_.connection_time.empty()
                         ? clock_text("%Y%m%d %H:%M:%S", Zone::kUtc) + " Greenwich Mean Time"
                         : config_.connection_time;
  c.state = Connection::State::kAwaitStartApi;
  queue(c, msg::server_version(version, when));
}

void SimBroker::handle_frame(Connection& c, std::string_view payload) {
  Request r;
  r.connection = c.id;
  broker::FieldReader reader(payload);
  while (!reader.at_end()) r.fields.emplace_back(reader.raw());
  r.msg_id = r.fields.empty() ? 0 : broker::parse_int(r.fields[0]);
  r.name = request_name(r.msg_id);
  if (r.msg_id == 71 && c.state == Connection::State::kAwaitStartApi) c.client_id = r.int_field(2);
  r.client_id = c.client_id;
  requests_.push_back(r);
  if (c.state == Connection::State::kStalled) return;
  if (c.state == Connection::State::kAwaitStartApi && r.msg_id != 71) return;
  if (c.state == Connection::State::kReady && r.msg_id == 71) return;

  if (auto expected = expected_field_count(r.fields); expected && *expected != r.fields.size()) {
    int id = r.msg_id == 3 ? r.int_field(1) : r.msg_id == 1 ? r.int_field(2) : -1;
    queue(c, msg::error(id, 320,
                        "Error reading request: " + r.name + " has " + std::to_string(r.fields.size()) +
                            " fields, expected " + std::to_string(*expected)));
    return;
  }
  dispatch(c, r);
}

void SimBroker::dispatch(Connection& c, const Request& r) {
  switch (r.msg_id) {
    case 71: {
      if (config_.reject_duplicate_client_id) {
        for (const auto& other : connections_) {
          if (other.get() != &c && !other->dead && other->state == Connection::State::kReady &&
              other->client_id == c.client_id) {
            queue(c, msg::error(-1, 326,
                                "Unable to connect as the client id is already in use. Retry with a "
                                "unique client id."));
            c.close_when_flushed = true;
            return;
          }
        }
      }
      c.state = Connection::State::kReady;
      start_session(c);
      return;
    }
    case 8:
      if (!faults_.withhold_next_valid_id) queue(c, msg::next_valid_id(book_.next_valid_id()));
      return;
    case 17: queue(c, msg::managed_accounts(managed_accounts_text())); return;
    case 61:
      for (const auto& p : portfolio_.positions()) queue(c, msg::position(p));
      queue(c, msg::position_end());
      c.positions = true;
      return;
    case 64: c.positions = false; return;
    case 16: send_open_orders(c, true); queue(c, msg::open_order_end()); return;
    case 5: send_open_orders(c, false); queue(c, msg::open_order_end()); return;
    case 6: {
      std::string account = portfolio_.resolve(std::string(r.field(3)));
      if (r.int_field(2) == 0) {
        c.account_updates.clear();
      } else if (!portfolio_.has_account(account)) {
        queue(c, msg::error(-1, 321, "Error validating request:-'" + account + "' : cause - Invalid account code"));
      } else {
        c.account_updates = account;
        send_account_download(c, account);
      }
      return;
    }
    case 1: subscribe_market_data(c, r); return;
    case 2: {
      int ticker = r.int_field(2);
      if (c.tickers.erase(ticker) == 0)
        queue(c, msg::error(ticker, 300, "Can't find EId with tickerId:" + std::to_string(ticker)));
      return;
    }
    case 3: place_order(c, r); return;
    case 4: apply_events(book_.cancel(c.client_id, r.int_field(2)), &c); return;
    case 7: send_executions(c, r); return;
    case 49: queue(c, msg::current_time(static_cast<long long>(std::time(nullptr)))); return;
    case 99: queue(c, msg::completed_orders_end()); return;
    default: return;  // reqAutoOpenOrders, reqMarketDataType and unknown ids need no answer
  }
}

void SimBroker::start_session(Connection& c) {
  if (config_.open_orders_at_connect) send_open_orders(c, false);
  queue(c, msg::managed_accounts(managed_accounts_text()));
  if (!faults_.withhold_next_valid_id) queue(c, msg::next_valid_id(book_.next_valid_id()));
  if (config_.farm_notices) {
    queue(c, msg::error(-1, 2104, "Market data farm connection is OK:usfarm"));
    queue(c, msg::error(-1, 2106, "HMDS data farm connection is OK:ushmds"));
    queue(c, msg::error(-1, 2158, "Sec-def data farm connection is OK:secdefil"));
  }
}

std::string SimBroker::managed_accounts_text() const {
  if (config_.managed_accounts_text) return *config_.managed_accounts_text;
  std::string text;
  for (const auto& a : portfolio_.accounts()) text += (text.empty() ? "" : ",") + a;
  return text;
}

bool SimBroker::sees(const Connection& c, const OrderRecord& o) const {
  return !c.dead && c.state == Connection::State::kReady && (c.client_id == 0 || c.client_id == o.client_id);
}

void SimBroker::send_open_orders(Connection& c, bool all) {
  for (const auto& o : book_.orders()) {
    if (!o.working() || (!all && o.client_id != c.client_id)) continue;
    queue(c, msg::open_order(o));
    queue(c, msg::order_status(o));
  }
}

void SimBroker::send_account_download(Connection& c, const std::string& account) {
  for (const auto& v : portfolio_.values_of(account)) queue(c, msg::update_account_value(v, account));
  for (const auto& p : portfolio_.positions_of(account)) {
    const Quote* q = market_.quote(p.contract.symbol);
    queue(c, msg::update_portfolio(p, value_position(p, q ? q->last : 0)));
  }
  queue(c, msg::update_account_time(clock_text("%H:%M", Zone::kLocal)));
  queue(c, msg::account_download_end(account));
}

namespace {

void queue_ticks(std::vector<std::string>& out, int ticker, const Quote& q, const std::optional<Quote>& old) {
  auto changed = [&](double Quote::*price, int Quote::*size) {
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

void SimBroker::subscribe_market_data(Connection& c, const Request& r) {
  int ticker = r.int_field(2);
  std::string symbol(r.field(4));
  if (rejected_symbols_.count(symbol)) {
    queue(c, msg::error(ticker, 200, "No security definition has been found for the request"));
    return;
  }
  c.tickers[ticker] = symbol;
  queue(c, msg::tick_req_params(ticker));
  queue(c, msg::market_data_type(ticker, 1));
  if (const Quote* q = market_.quote(symbol)) {
    std::vector<std::string> frames;
    queue_ticks(frames, ticker, *q, std::nullopt);
    for (auto& f : frames) queue(c, std::move(f));
  }
}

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
  contract = contracts_.complete(std::move(contract));
  const Quote* q = is_stock_like(contract) ? market_.quote(contract.symbol) : nullptr;
  apply_events(book_.place(c.client_id, order_id, std::move(contract), std::move(spec), q), &c);
}

void SimBroker::send_executions(Connection& c, const Request& r) {
  int req_id = r.int_field(2);
  int client_filter = r.int_field(3);
  std::string_view account = r.field(4), symbol = r.field(6), sec_type = r.field(7), side = r.field(9);
  for (const auto& x : executions_) {
    if (c.client_id != 0 && x.client_id != c.client_id) continue;
    if (client_filter != 0 && x.client_id != client_filter) continue;
    if (!account.empty() && x.account != account) continue;
    if (!symbol.empty() && x.contract.symbol != symbol) continue;
    if (!sec_type.empty() && x.contract.sec_type != sec_type) continue;
    if (!side.empty() && (side == "BUY") != (x.side == "BOT")) continue;
    queue(c, msg::exec_details(req_id, x));
    queue(c, msg::commission_report(x));
  }
  queue(c, msg::exec_details_end(req_id));
}

// ---------------------------------------------------------------------------------------------
// Prices, order events, positions

void SimBroker::apply_quote(const std::string& symbol, const std::optional<Quote>& old) {
  const Quote q = *market_.quote(symbol);
  for (auto& c : connections_) {
    if (c->dead || c->state != Connection::State::kReady) continue;
    for (const auto& [ticker, s] : c->tickers) {
      if (s != symbol) continue;
      std::vector<std::string> frames;
      queue_ticks(frames, ticker, q, old);
      for (auto& f : frames) queue(*c, std::move(f));
    }
  }
  apply_events(book_.on_quote(symbol, q), nullptr);
  if (config_.portfolio_follows_prices && (!old || old->last != q.last)) {
    for (const auto& p : portfolio_.positions()) {
      if (p.contract.symbol != symbol || p.contract.is_option()) continue;
      for (auto& c : connections_)
        if (!c->dead && c->account_updates == p.account)
          queue(*c, msg::update_portfolio(p, value_position(p, q.last)));
    }
  }
}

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
        int copies = 1 + (e.order.status == status::kFilled ? std::max(0, faults_.repeat_filled) : 0);
        for (auto& c : connections_)
          if (sees(*c, e.order))
            for (int i = 0; i < copies; ++i) queue(*c, frame);
        break;
      }
      case BookEvent::Kind::kExecution: {
        Execution x = e.execution;
        x.account = portfolio_.resolve(x.account);
        x.commission = config_.commission_per_order;
        auto result = portfolio_.apply_fill(x.account, x.contract, e.order.spec.is_buy(), x.shares, x.price);
        x.realized_pnl = result.realized;
        executions_.push_back(x);
        std::string details = msg::exec_details(-1, x), report = msg::commission_report(x);
        for (auto& c : connections_) {
          if (!sees(*c, e.order)) continue;
          queue(*c, details);
          queue(*c, report);
        }
        moved.push_back(result.position);
        break;
      }
      case BookEvent::Kind::kError: {
        std::string frame = msg::error(e.error_id, e.error_code, e.error_text);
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

void SimBroker::report_position(const Position& p) {
  const Quote* q = market_.quote(p.contract.symbol);
  std::string position = msg::position(p);
  std::string portfolio = msg::update_portfolio(p, value_position(p, q ? q->last : 0));
  for (auto& c : connections_) {
    if (c->dead || c->state != Connection::State::kReady) continue;
    if (c->positions) queue(*c, position);
    if (c->account_updates == p.account) queue(*c, portfolio);
  }
}

// ---------------------------------------------------------------------------------------------
// Output

void SimBroker::queue(Connection& c, std::string frame) {
  if (c.dead || c.frames_left == 0) return;
  if (c.frames_left > 0 && --c.frames_left == 0) c.close_when_flushed = true;
  if (faults_.coalesce) {
    c.batch += frame;
    return;
  }
  const auto now = Clock::now();
  if (faults_.split_chunk == 0) {
    c.out.push_back({std::move(frame), 0, now});
    return;
  }
  for (size_t at = 0; at < frame.size(); at += faults_.split_chunk) {
    auto due = std::max(now, c.last_due + faults_.split_delay);
    c.out.push_back({frame.substr(at, faults_.split_chunk), 0, due});
    c.last_due = due;
  }
}

void SimBroker::queue_to_ready(const std::string& frame) {
  for (auto& c : connections_)
    if (!c->dead && c->state == Connection::State::kReady) queue(*c, frame);
}

void SimBroker::end_step() {
  for (auto& c : connections_) {
    if (!c->batch.empty()) {
      std::string batch = std::move(c->batch);
      c->batch.clear();
      c->out.push_back({std::move(batch), 0, Clock::now()});
    }
    flush(*c);
  }
}

void SimBroker::flush(Connection& c) {
  const auto now = Clock::now();
  while (!c.dead && !c.out.empty()) {
    Chunk& chunk = c.out.front();
    if (chunk.due > now) return;
    ssize_t n = ::send(c.fd, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      close_connection(c);
      return;
    }
    chunk.offset += static_cast<size_t>(n);
    if (chunk.offset < chunk.bytes.size()) return;
    c.out.pop_front();
  }
  if (!c.dead && c.out.empty() && c.close_when_flushed) close_connection(c);
}

void SimBroker::close_connection(Connection& c) {
  if (c.dead) return;
  // The server thread closes the descriptor; shutting it down here ends the stream for
  // the peer at once, from whichever thread drops the connection.
  ::shutdown(c.fd, SHUT_RDWR);
  c.dead = true;
  c.out.clear();
}

// ---------------------------------------------------------------------------------------------
// Control API

void SimBroker::set_accounts(std::vector<std::string> accounts, std::optional<std::string> managed_text) {
  std::lock_guard lock(mu_);
  config_.accounts = accounts;
  config_.managed_accounts_text = std::move(managed_text);
  portfolio_.set_accounts(std::move(accounts));
  changed();
}

void SimBroker::add_position(Position p) {
  std::lock_guard lock(mu_);
  p.contract = contracts_.complete(std::move(p.contract));
  report_position(portfolio_.set(std::move(p)));
  end_step();
  changed();
}

std::vector<Position> SimBroker::positions() const {
  std::lock_guard lock(mu_);
  return portfolio_.positions();
}

std::optional<Position> SimBroker::position(const std::string& symbol, const std::string& sec_type,
                                            const std::string& account) const {
  std::lock_guard lock(mu_);
  for (const auto& p : portfolio_.positions())
    if (p.contract.symbol == symbol && p.contract.sec_type == sec_type && (account.empty() || p.account == account))
      return p;
  return std::nullopt;
}

void SimBroker::set_account_value(const std::string& account, const std::string& key, const std::string& value,
                                  const std::string& currency) {
  std::lock_guard lock(mu_);
  AccountValue v{key, value, currency};
  portfolio_.set_value(account, v);
  for (auto& c : connections_)
    if (!c->dead && c->account_updates == account) queue(*c, msg::update_account_value(v, account));
  end_step();
  changed();
}

int SimBroker::add_user_order(SeedOrder order) {
  std::lock_guard lock(mu_);
  if (auto rejection = check_order(order.contract, order.spec)) throw std::invalid_argument(rejection->text);
  order.contract = contracts_.complete(std::move(order.contract));
  order.spec.account = portfolio_.resolve(order.spec.account);
  const Quote* q = is_stock_like(order.contract) ? market_.quote(order.contract.symbol) : nullptr;
  int id = 0;
  apply_events(book_.seed(std::move(order), q, &id), nullptr);
  end_step();
  changed();
  return id;
}

void SimBroker::cancel_by_user(int order_id) {
  std::lock_guard lock(mu_);
  apply_events(book_.cancel_by_user(order_id), nullptr);
  end_step();
  changed();
}

void SimBroker::fill_order(int order_id, double price) {
  std::lock_guard lock(mu_);
  apply_events(book_.force_fill(order_id, price), nullptr);
  end_step();
  changed();
}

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

void SimBroker::set_price(const std::string& symbol, double last, double bid, double ask) {
  Quote q = quote(symbol).value_or(Quote{});
  q.last = last;
  q.bid = bid;
  q.ask = ask;
  set_quote(symbol, q);
}

void SimBroker::set_quote(const std::string& symbol, const Quote& q) {
  std::lock_guard lock(mu_);
  std::optional<Quote> old;
  if (const Quote* existing = market_.quote(symbol)) old = *existing;
  market_.set(symbol, q);
  apply_quote(symbol, old);
  end_step();
  changed();
}

void SimBroker::set_price(const std::string& symbol, double last) { set_price(symbol, last, last, last); }

void SimBroker::set_price_path(const std::string& symbol, PricePath path) {
  std::lock_guard lock(mu_);
  market_.set_path(symbol, std::move(path));
  changed();
}

bool SimBroker::step_price(const std::string& symbol) {
  std::lock_guard lock(mu_);
  std::optional<Quote> old;
  if (const Quote* q = market_.quote(symbol)) old = *q;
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

void SimBroker::reject_market_data(const std::string& symbol) {
  std::lock_guard lock(mu_);
  rejected_symbols_.insert(symbol);
}

void SimBroker::set_faults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
  changed();
}

Faults SimBroker::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void SimBroker::drop_connections() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) close_connection(*c);
  changed();
}

void SimBroker::drop_connections_after(int frames) {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) {
    if (c->dead) continue;
    c->frames_left = std::max(0, frames);
    if (frames <= 0) close_connection(*c);
  }
  changed();
}

void SimBroker::send_raw(std::string bytes) {
  std::lock_guard lock(mu_);
  for (auto& c : connections_)
    if (!c->dead && c->answered()) c->out.push_back({bytes, 0, Clock::now()});
  end_step();
  changed();
}

void SimBroker::send_garbage_frame() {
  broker::FieldWriter w;
  w.put_string("garbage").put_string("\xff\xfe\x01").put_string("-");
  send_raw(w.take_frame());
}

void SimBroker::send_oversized_frame() {
  std::string bytes(broker::kFrameHeaderSize, '\0');
  broker::store_u32_be(bytes.data(), broker::kMaxFrameLength + 1);
  bytes += "1\0" "2\0";
  send_raw(std::move(bytes));
}

void SimBroker::send_error(int id, int code, const std::string& text) {
  std::lock_guard lock(mu_);
  queue_to_ready(msg::error(id, code, text));
  end_step();
  changed();
}

std::vector<Request> SimBroker::requests_received() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t SimBroker::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void SimBroker::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<Request> SimBroker::wait_for_request(const std::function<bool(const Request&)>& pred,
                                                   std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t i = from;
  while (true) {
    for (; i < requests_.size(); ++i)
      if (pred(requests_[i])) return requests_[i];
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; i < requests_.size(); ++i)
        if (pred(requests_[i])) return requests_[i];
      return std::nullopt;
    }
  }
}

std::optional<Request> SimBroker::wait_for_request(std::string_view name, std::chrono::milliseconds timeout,
                                                   size_t from) {
  return wait_for_request([&](const Request& r) { return r.name == name; }, timeout, from);
}

bool SimBroker::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    unsigned long seen;
    {
      std::lock_guard lock(mu_);
      seen = generation_;
    }
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

int SimBroker::connection_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->dead; }));
}

int SimBroker::connections_accepted() const {
  std::lock_guard lock(mu_);
  return connections_accepted_;
}

}  // namespace tarnwick::sim
