#include "broker/eclient.h"

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "broker/connection.h"
#include "broker/decoder.h"
#include "broker/encoder.h"
#include "broker/prepared_order.h"
#include "base/per_thread.h"

namespace tarnwick::broker {
namespace {

// The client whose run() the current thread is inside, if any.
thread_local const EClient* running_client = nullptr;

// Each thread encodes its requests into a writer of its own, kept from one request to the
// next so that its buffer is allocated once. A request made while the thread's writer is in
// use (from a callback the request's failure report runs) gets a writer of its own.
struct ThreadWriter {
  FieldWriter writer;
  bool in_use = false;
};
ThreadWriter& thread_writer() {
  static base::PerThread<ThreadWriter> writers;  // no thread_local with a destructor (per_thread.h)
  return writers.get();
}

// A thread's writer that grew beyond this for a request gives its buffer back after it.
constexpr std::size_t kKeptWriterBytes = 64 * 1024;

class RequestWriter {
 public:
  RequestWriter() : mine_(thread_writer()), shared_(!mine_.in_use) {
    if (shared_) {
      mine_.in_use = true;
      mine_.writer.clear();
    } else {
      own_.emplace();
    }
  }
  ~RequestWriter() {
    if (!shared_) return;
    mine_.writer.clear_and_shrink(kKeptWriterBytes);
    mine_.in_use = false;
  }
  RequestWriter(const RequestWriter&) = delete;
  RequestWriter& operator=(const RequestWriter&) = delete;

  FieldWriter& get() { return shared_ ? mine_.writer : *own_; }

 private:
  ThreadWriter& mine_;
  bool shared_;
  std::optional<FieldWriter> own_;
};

}  // namespace

EClient::EClient(EWrapper& wrapper) : EClient(wrapper, Options{}) {}

EClient::EClient(EWrapper& wrapper, Options options)
    : wrapper_(wrapper), options_(options), pacer_(options.pacing) {}

EClient::~EClient() {
  std::shared_ptr<Connection> conn;
  std::unique_lock lock(mutex_);
  destroying_ = true;
  conn = std::move(conn_);
  if (conn) {
    conn->claim_close_report();  // the wrapper may be gone already: report nothing
    conn->shut();
  }
  if (running_client != this) runs_done_.wait(lock, [this] { return active_runs_ == 0; });
}

void EClient::setConnectTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  options_.connect_timeout = timeout;
}

void EClient::setSendTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  options_.send_timeout = timeout;
}

std::shared_ptr<Connection> EClient::current() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

void EClient::close_connection(const std::shared_ptr<Connection>& conn) {
  bool silent;
  {
    std::lock_guard lock(mutex_);
    if (conn_ == conn) conn_.reset();
    silent = destroying_.load();
  }
  pacer_.drop_held(conn);
  // Claimed before the socket is shut, so that the reader woken by the shut never reports in
  // place of the thread that closes.
  const bool report = conn->claim_close_report();
  conn->shut();
  if (report && !silent) wrapper_.connectionClosed();
}

void EClient::fail_connect(const std::string& why) {
  wrapper_.error(NO_VALID_ID, client_error::CONNECT_FAIL,
                 "Couldn't connect to TWS: " + why +
                     ". Check that TWS or IB Gateway is running with API socket clients enabled "
                     "on this port.");
  wrapper_.connectionClosed();
}

bool EClient::connect(const std::string& host, int port, int clientId) {
  std::lock_guard connecting(connect_mutex_);
  bool already_connected;
  std::chrono::milliseconds timeout;
  int send_buffer_bytes;
  {
    std::lock_guard lock(mutex_);
    already_connected = conn_ != nullptr;
    timeout = options_.connect_timeout;
    send_buffer_bytes = options_.send_buffer_bytes;
  }
  if (already_connected) {
    wrapper_.error(NO_VALID_ID, client_error::ALREADY_CONNECTED, "Already connected.");
    return true;
  }
  std::string failure;
  auto conn = Connection::open(host, port, Connection::Clock::now() + timeout, kMinClientVersion,
                               kMaxClientVersion, send_buffer_bytes, failure);
  if (!conn) {
    fail_connect(host + ":" + std::to_string(port) + ": " + failure);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    conn_ = conn;
    client_id_ = clientId;
  }
  startApi();
  return isConnected();
}

void EClient::setFillAheadListener(FillAheadListener* listener) {
  std::lock_guard lock(mutex_);
  fill_ahead_listener_ = listener;
}

void EClient::run() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    if (!conn_ || destroying_.load() || !conn_->claim_reader()) return;
    conn = conn_;
    ++active_runs_;
  }
  const EClient* outer = running_client;
  running_client = this;

  std::chrono::microseconds burst_gap, burst_limit;
  FillAheadListener* fill_ahead_listener;
  SilenceWatch::Limits silence;
  {
    std::lock_guard lock(mutex_);
    burst_gap = options_.burst_gap;
    burst_limit = options_.burst_limit;
    fill_ahead_listener = fill_ahead_listener_;
    silence = options_.silence;
  }
  // A broker that falls silent with the socket open is asked for its time, then given up.
  std::optional<ConnectionWatch> watch;
  watch.emplace(conn, silence, [this, conn] { probe(conn); });
  Decoder decoder(wrapper_);
  FillLookahead lookahead;
  auto delivering = [this] { return !destroying_.load(); };
  // Runs a step that calls back; false when a callback failed (the connection is then closed).
  auto calling_back = [](auto&& step) {
    try {
      step();
      return true;
    } catch (const std::exception& e) {
      std::cout << "Error in a broker callback: " << e.what() << " - closing the connection"
                << std::endl;
    } catch (...) {
      std::cout << "Error in a broker callback - closing the connection" << std::endl;
    }
    return false;
  };
  // Whether, and since when, the loop has delivered reads without calling messagesDelivered().
  bool holding = false;
  Connection::Clock::time_point holding_since{};
  for (bool open = true; open;) {
    // A fill found ahead is told first; what the listener keeps goes once its status is
    // delivered (or, should the loop stop before, when it stops).
    std::unique_ptr<FillAheadListener::Hold> fill_hold;
    std::size_t frames_to_fill = 0;
    const auto look_ahead = [&] {
      if (!fill_ahead_listener || conn->is_shut() || !delivering()) return true;
      return calling_back([&] {
        if (auto fill = lookahead.find(conn->frames())) {
          fill_hold = fill_ahead_listener->order_filled_ahead(fill->order_id, fill->avg_fill_price,
                                                               lookahead.sizes_ahead());
          frames_to_fill = fill->frames_before + 1;
        }
      });
    };
    if (!(open = look_ahead())) break;
    std::string_view payload;
    auto result = conn->frames().next(payload);
    while (result == FrameSplitter::Result::kFrame && !conn->is_shut() && delivering()) {
      open = calling_back([&] {
        decoder.decode(payload);
        if (fill_hold && --frames_to_fill == 0) fill_hold.reset();
      });
      if (!open) break;
      // A fill's reports come one by one: while only reports of orders' progress are ahead,
      // what arrived while this one was handled is read now, so that a fill among it is found
      // ahead of them, as in one read. Anything else ahead (a tick) would end the look anyway,
      // and is never followed by this check. (A stream that ended or failed shows so again at
      // the loop's next receive.)
      if (fill_ahead_listener && !fill_hold && lookahead.only_progress_ahead() && conn->bytes_waiting() &&
          conn->receive() > 0 && !(open = look_ahead()))
        break;
      result = conn->frames().next(payload);
    }
    if (!open || conn->is_shut() || !delivering()) break;
    if (result == FrameSplitter::Result::kTooLong) {
      wrapper_.error(NO_VALID_ID, client_error::BAD_LENGTH,
                     "Bad message length " + std::to_string(conn->frames().bad_length()));
      break;
    }
    // The rest of a burst is usually on its way: the work a callback left for later (the
    // window's, the console's) is handed on once the burst is over, so that no thread it wakes
    // runs between a fill's reports and its next order.
    const auto now = Connection::Clock::now();
    if (!std::exchange(holding, true)) holding_since = now;
    if (burst_gap.count() > 0 && now - holding_since < burst_limit &&
        conn->arrives_within(burst_gap)) {
      if (conn->receive() <= 0) break;
      continue;
    }
    holding = false;
    wrapper_.messagesDelivered();
    if (conn->receive() <= 0) break;
  }
  watch.reset();
  // Given up by another thread (the silence watch, the pacer): said before the close.
  if (const std::string why = conn->shut_reason(); !why.empty() && !conn->close_reported())
    calling_back([&] { wrapper_.error(NO_VALID_ID, client_error::SOCKET_EXCEPTION, why); });
  close_connection(conn);
  wrapper_.messagesDelivered();

  running_client = outer;
  std::lock_guard lock(mutex_);
  --active_runs_;
  runs_done_.notify_all();
}

bool EClient::delivering_on_this_thread() const { return running_client == this; }

bool EClient::isConnected() const { return current() != nullptr; }

void EClient::disconnect() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
  }
  if (conn) close_connection(conn);
}

int EClient::serverVersion() const {
  auto conn = current();
  return conn ? conn->server_version() : 0;
}

std::string EClient::twsConnectionTime() const {
  auto conn = current();
  return conn ? conn->connection_time() : std::string();
}

template <class Encode>
bool EClient::send_request(int id, Lane lane, Encode&& encode, long long stream) {
  return send_for_version(
             id, lane,
             [&](FieldWriter& w, int version) {
               encode(w, version);
               return true;
             },
             stream) == PreparedSend::kSent;
}

template <class Encode>
PreparedSend EClient::send_for_version(int id, Lane lane, Encode&& encode, long long stream) {
  std::shared_ptr<Connection> conn;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
    limit = options_.send_timeout;
  }
  const auto deadline = Connection::Clock::now() + limit;
  if (!conn) {
    wrapper_.error(id, client_error::NOT_CONNECTED, "Not connected");
    return PreparedSend::kNotSent;
  }
  RequestWriter request_writer;
  FieldWriter& writer = request_writer.get();
  if (!encode(writer, conn->server_version())) return PreparedSend::kStale;
  if (!writer.text_is_printable_ascii()) {
    wrapper_.error(id, client_error::INVALID_SYMBOL,
                   "Invalid symbol in string - only printable ASCII is sent");
    return PreparedSend::kNotSent;
  }
  // Above the broker's rate the request waits its turn with the pacer, on its way.
  if (!pacer_.send_now_or_hold(lane, conn, writer.frame(), limit, stream)) return PreparedSend::kSent;
  std::string failure;
  if (conn->send_frame(writer.frame(), deadline, failure)) return PreparedSend::kSent;
  wrapper_.error(id, client_error::SOCKET_EXCEPTION,
                 "Exception caught while sending to the socket - " + failure +
                     " - the request was not sent");
  close_connection(conn);
  return PreparedSend::kNotSent;
}

void EClient::probe(const std::shared_ptr<Connection>& conn) {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mutex_);
    limit = options_.send_timeout;
  }
  FieldWriter writer;
  encode_req_current_time(writer);
  // Ahead of everything else the pacer holds: the answer decides whether the broker is there.
  if (!pacer_.send_now_or_hold(Lane::kOrders, conn, writer.frame(), limit)) return;
  std::string failure;
  if (!conn->send_frame(writer.frame(), Connection::Clock::now() + limit, failure))
    conn->shut_for("Exception caught while sending to the socket - " + failure +
                   " - the question for the broker's time was not sent");
}

bool EClient::startApi() {
  int client_id;
  {
    std::lock_guard lock(mutex_);
    client_id = client_id_;
  }
  return send_request(NO_VALID_ID, Lane::kOther,
                      [&](FieldWriter& w, int) { encode_start_api(w, client_id, ""); });
}

bool EClient::reqIds(int numIds) {
  return send_request(NO_VALID_ID, Lane::kOther, [&](FieldWriter& w, int) { encode_req_ids(w, numIds); });
}

bool EClient::reqCurrentTime() {
  return send_request(NO_VALID_ID, Lane::kOther, [](FieldWriter& w, int) { encode_req_current_time(w); });
}

bool EClient::reqManagedAccts() {
  return send_request(NO_VALID_ID, Lane::kOther, [](FieldWriter& w, int) { encode_req_managed_accts(w); });
}

bool EClient::reqPositions() {
  return send_request(NO_VALID_ID, Lane::kOther, [](FieldWriter& w, int) { encode_req_positions(w); });
}

bool EClient::cancelPositions() {
  return send_request(NO_VALID_ID, Lane::kOther, [](FieldWriter& w, int) { encode_cancel_positions(w); });
}

bool EClient::reqAllOpenOrders() {
  return send_request(NO_VALID_ID, Lane::kOther,
                      [](FieldWriter& w, int) { encode_req_all_open_orders(w); });
}

bool EClient::reqOpenOrders() {
  return send_request(NO_VALID_ID, Lane::kOther, [](FieldWriter& w, int) { encode_req_open_orders(w); });
}

bool EClient::reqAutoOpenOrders(bool autoBind) {
  return send_request(NO_VALID_ID, Lane::kOther,
               [&](FieldWriter& w, int) { encode_req_auto_open_orders(w, autoBind); });
}

bool EClient::reqAccountUpdates(bool subscribe, const std::string& acctCode) {
  return send_request(NO_VALID_ID, Lane::kOther, [&](FieldWriter& w, int) {
    encode_req_account_updates(w, subscribe, acctCode);
  });
}

bool EClient::reqExecutions(int reqId, const ExecutionFilter& filter) {
  return send_request(reqId, Lane::kOther,
                      [&](FieldWriter& w, int) { encode_req_executions(w, reqId, filter); });
}

bool EClient::reqCompletedOrders(bool apiOnly) {
  return send_request(NO_VALID_ID, Lane::kOther,
                      [&](FieldWriter& w, int) { encode_req_completed_orders(w, apiOnly); });
}

bool EClient::reqMktData(TickerId tickerId, const Contract& contract,
                         const std::string& genericTickList, bool snapshot,
                         bool regulatorySnapshot, const std::vector<TagValue>& mktDataOptions) {
  return send_request(
      static_cast<int>(tickerId), Lane::kOther,
      [&](FieldWriter& w, int) {
        encode_req_mkt_data(w, tickerId, contract, genericTickList, snapshot, regulatorySnapshot,
                            mktDataOptions);
      },
      tickerId);
}

bool EClient::cancelMktData(TickerId tickerId) {
  // A stream whose request has not gone out yet is dropped with it: the broker never hears of it.
  if (const auto conn = current(); conn && pacer_.withdraw_stream(conn, tickerId)) return true;
  return send_request(static_cast<int>(tickerId), Lane::kOther,
               [&](FieldWriter& w, int) { encode_cancel_mkt_data(w, tickerId); });
}

bool EClient::reqMarketDataType(int marketDataType) {
  return send_request(NO_VALID_ID, Lane::kOther,
               [&](FieldWriter& w, int) { encode_req_market_data_type(w, marketDataType); });
}

bool EClient::placeOrder(OrderId orderId, const Contract& contract, const Order& order) {
  return send_request(static_cast<int>(orderId), Lane::kOrders, [&](FieldWriter& w, int version) {
    encode_place_order(w, version, orderId, contract, order);
  });
}

PreparedSend EClient::placePreparedOrder(OrderId orderId, std::string_view orderRef,
                                         const PreparedOrderRequest& request) {
  return send_for_version(static_cast<int>(orderId), Lane::kOrders, [&](FieldWriter& w, int version) {
    if (version != request.server_version()) return false;
    request.write(w, orderId, orderRef);
    return true;
  });
}

bool EClient::cancelOrder(OrderId orderId) {
  return send_request(static_cast<int>(orderId), Lane::kOrders,
               [&](FieldWriter& w, int) { encode_cancel_order(w, orderId); });
}

}  // namespace tarnwick::broker
