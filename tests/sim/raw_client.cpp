/*
 * Talks to the simulated broker over a plain loopback TCP socket, so that a test can send exact
 * bytes and see exact frames. Everything outgoing except send_until_blocked passes through
 * send_bytes, which first sends what an interrupted send_until_blocked left in unsent_. Incoming
 * bytes take one path: fill reads them into in_, next cuts frames out of it, and until, drain and
 * connect_api gather those frames. Once eof_ is set no more is read, though frames already
 * buffered can still be taken. A session begins with handshake or connect_api, before other
 * requests.
 */
#include "sim/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnwick::sim::testing {

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error text is copied before close, which may overwrite errno. The socket is closed here
    // because the destructor does not run for an object whose constructor throws.
    std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect: " + why);
  }
}

RawClient::~RawClient() { ::close(fd_); }

// A failed send ends the call silently and the remaining bytes are lost; a test notices through
// closed or a missing answer. MSG_NOSIGNAL keeps a write to a closed peer from killing the test
// process with SIGPIPE.
void RawClient::send_bytes(std::string_view bytes) {
  if (!unsent_.empty()) {
    // unsent_ is emptied before the nested call, which therefore finds nothing left over and goes
    // straight to the loop.
    std::string rest = std::move(unsent_);
    unsent_.clear();
    send_bytes(rest);
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t RawClient::send_until_blocked(std::string_view frame, std::chrono::milliseconds patience) {
  size_t whole = 0;
  while (true) {
    std::string_view rest = frame;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      pollfd p{fd_, POLLOUT, 0};
      // A full socket buffer is given `patience` to make room, counted afresh at each block. Any
      // other error, or no room in time, ends the sending.
      if (n < 0 && errno == EAGAIN && ::poll(&p, 1, static_cast<int>(patience.count())) > 0) continue;
      // Of a 100-byte frame with 30 bytes taken, the other 70 are kept, so that the next send
      // completes the frame and the stream stays aligned. When nothing of the copy was taken there
      // is nothing to complete.
      if (rest.size() < frame.size()) unsent_ = std::string(rest);
      return whole;
    }
    ++whole;
  }
}

void RawClient::send_greeting(int min_version, int max_version) {
  send_bytes(broker::client_greeting(min_version, max_version));
}

void RawClient::send(broker::FieldWriter& w) { send_bytes(w.frame()); }

void RawClient::send(std::initializer_list<std::string_view> fields) {
  broker::FieldWriter w;
  for (auto f : fields) w.put_string(f);
  send(w);
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  // A deadline already past is clamped to 0, because poll waits forever on a negative timeout.
  // Bytes that have already arrived are still read then.
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
  auto space = in_.prepare(64 * 1024);
  ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.commit(static_cast<size_t>(n));
  ++reads_;
  largest_read_ = std::max(largest_read_, static_cast<size_t>(n));
  return true;
}

// Buffered frames are tried before the socket, so one read holding several frames serves several
// calls. A frame the splitter finds too long also ends in no value.
std::optional<Fields> RawClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string_view payload;
    auto result = in_.next(payload);
    if (result == broker::FrameSplitter::Result::kFrame) {
      Fields fields;
      broker::FieldReader reader(payload);
      while (!reader.at_end()) fields.emplace_back(reader.raw());
      return fields;
    }
    if (result == broker::FrameSplitter::Result::kTooLong) return std::nullopt;
    if (!fill(deadline)) return std::nullopt;
  }
}

// One deadline covers all the frames, not each of them. On a timeout or close the frames gathered
// so far are dropped.
std::vector<Fields> RawClient::until(int msg_id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Fields> frames;
  while (auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    frames.push_back(*f);
    if (!f->empty() && broker::parse_int((*f)[0]) == msg_id) return frames;
  }
  return {};
}

// Relies on the broker answering in order: the reply 49 marks the end and is removed. An empty
// result can mean either that nothing came before it or that no reply came.
std::vector<Fields> RawClient::drain() {
  send({"49", "1"});
  std::vector<Fields> frames = until(49);
  if (!frames.empty()) frames.pop_back();
  return frames;
}

bool RawClient::closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    std::string_view payload;
    while (in_.next(payload) == broker::FrameSplitter::Result::kFrame) {
    }
    fill(deadline);
  }
  return eof_;
}

Fields RawClient::handshake(int client_id) {
  send_greeting();
  auto version = next();
  if (!version) return {};
  std::string id = std::to_string(client_id);
  send({"71", "2", id, ""});
  return *version;
}

// Frames ahead of nextValidId (9) are kept too. If it never comes, the result is empty and no time
// request is sent.
std::vector<Fields> RawClient::connect_api(int client_id) {
  if (handshake(client_id).empty()) return {};
  std::vector<Fields> frames = until(9);
  if (frames.empty()) return frames;
  auto rest = drain();
  frames.insert(frames.end(), rest.begin(), rest.end());
  return frames;
}

// The fields are positional, so adding, removing or swapping one shifts the meaning of all that
// follow; unused ones are still written. A missing lmt or aux is passed on as UNSET_DOUBLE, which
// differs from a price of 0.
void write_place_order(broker::FieldWriter& w, int order_id, std::string_view symbol, std::string_view action,
                       double quantity, std::string_view order_type, std::optional<double> lmt,
                       std::optional<double> aux, std::string_view order_ref) {
  w.put_int(3).put_int(order_id).put_int(0).put_string(symbol).put_string("STK").put_empty().put_double(0);
  w.put_empty().put_empty().put_string("SMART").put_empty().put_string("USD").put_empty().put_empty();
  w.put_empty().put_empty();  // secIdType, secId
  w.put_string(action).put_double(quantity).put_string(order_type);
  w.put_double_max(lmt.value_or(broker::UNSET_DOUBLE)).put_double_max(aux.value_or(broker::UNSET_DOUBLE));
  w.put_string("GTC").put_empty().put_empty().put_string("O").put_int(0).put_string(order_ref).put_bool(true);
  w.put_int(0).put_bool(false).put_bool(false).put_int(0).put_int(4).put_bool(true).put_bool(false);  // .. hidden
  w.put_empty().put_double(0).put_empty().put_empty();              // sharesAllocation .. goodTillDate
  w.put_empty().put_empty().put_empty().put_empty().put_empty();    // faGroup .. modelCode
  w.put_int(0).put_empty().put_int(-1).put_int(0).put_empty().put_empty();  // shortSaleSlot .. settlingFirm
  w.put_bool(false).put_empty().put_empty().put_bool(false).put_bool(false);  // allOrNone .. firmQuoteOnly
  w.put_empty().put_int(0);                                                  // nbboPriceCap, auctionStrategy
  for (int i = 0; i < 5; ++i) w.put_empty();                                 // startingPrice .. stockRangeUpper
  w.put_bool(false).put_empty().put_empty().put_empty().put_empty();         // override .. deltaNeutralAuxPrice
  w.put_bool(false).put_empty().put_empty().put_empty();                     // continuousUpdate .. trailingPercent
  w.put_empty().put_empty().put_empty();                                     // scale sizes and increment
  w.put_empty().put_empty().put_empty().put_empty();                         // scaleTable .. hedgeType
  w.put_bool(false).put_empty().put_empty().put_bool(false).put_bool(false);  // optOut .. deltaNeutralContract
  w.put_empty().put_empty().put_bool(false).put_empty();                     // algoStrategy .. orderMiscOptions
  w.put_bool(false).put_bool(false).put_bool(false).put_int(0);              // solicited .. conditions
  w.put_empty();                                                             // adjustedOrderType
  for (int i = 0; i < 5; ++i) w.put_string(broker::kUnsetDoubleText);        // triggerPrice .. adjustedTrailing
  w.put_int(broker::UNSET_INTEGER).put_empty().put_empty().put_empty();      // unit, extOperator, softDollarTier
  w.put_empty().put_empty().put_empty().put_empty().put_empty();             // cashQty, mifid2 x4
  w.put_bool(false).put_bool(false).put_bool(false).put_empty();             // .. usePriceMgmtAlgo
}

std::vector<Fields> of(const std::vector<Fields>& frames, int msg_id) {
  std::vector<Fields> out;
  for (const auto& f : frames)
    if (!f.empty() && broker::parse_int(f[0]) == msg_id) out.push_back(f);
  return out;
}

}  // namespace tarnwick::sim::testing
