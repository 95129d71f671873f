// The simulated broker's sessions: the handshake, startApi and the requests of a ready
// connection, each handed to the part that answers it.
#include <ctime>

#include "broker/wire.h"
#include "sim/clock_text.h"
#include "sim/messages.h"
#include "sim/sim_connection.h"

namespace tarnwick::sim {

// ---------------------------------------------------------------------------------------------
// Handshake and requests

void SimBroker::handle_greeting(Connection& c) {
  // The state moves on once the prefix is taken, so a later call, made when more bytes are in,
  // goes straight to the version frame. A prefix or frame that is still incomplete just returns.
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

  // The handshake is recorded with its raw version range before any fault or refusal, so requests_
  // also shows handshakes that got no answer.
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
  // A version set through the faults skips the range check, so a client can be told a version
  // outside the range it offered.
  if (faults_.server_version) {
    version = *faults_.server_version;
  } else {
    auto range = broker::parse_version_range(payload);
    // The client's range must include the server's version at either end: an offer of 100 to 150
    // is refused, because 150 is below 151.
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

// The order of the steps matters. The request is recorded first, so requests_ also holds those
// that are dropped, refused or held further down. The rate limit and planned losses come before
// the state checks, so requests ignored for their state count towards the rate too. The field
// count is checked before holding, so a malformed request gets its error at once.
void SimBroker::handle_frame(Connection& c, std::string_view payload, Clock::time_point arrived) {
  Request r;
  r.connection = c.id;
  broker::FieldReader reader(payload);
  while (!reader.at_end()) r.fields.emplace_back(reader.raw());
  r.msg_id = r.fields.empty() ? 0 : broker::parse_int(r.fields[0]);
  r.name = request_name(r.msg_id);
  // Set before the id is copied into the record, so the recorded startApi already carries the
  // client id it brought.
  if (r.msg_id == 71 && c.state == Connection::State::kAwaitStartApi) c.client_id = r.int_field(2);
  r.client_id = c.client_id;
  requests_.push_back(r);
  if (over_message_rate(c, arrived)) return;
  if (count_planned_request(c, r)) return;  // lost on the way: never acted on
  if (c.silent) return;
  if (c.state == Connection::State::kStalled) return;
  // Before startApi, other requests are dropped without an answer, and so is a second startApi on
  // a ready connection.
  if (c.state == Connection::State::kAwaitStartApi && r.msg_id != 71) return;
  if (c.state == Connection::State::kReady && r.msg_id == 71) return;

  if (auto expected = expected_field_count(r.fields); expected && *expected != r.fields.size()) {
    // The error carries the order id for placeOrder and the ticker id for reqMktData; -1 ties it
    // to no particular request.
    int id = r.msg_id == 3 ? r.int_field(1) : r.msg_id == 1 ? r.int_field(2) : -1;
    queue(c, msg::error(id, 320,
                        "Error reading request: " + r.name + " has " + std::to_string(r.fields.size()) +
                            " fields, expected " + std::to_string(*expected)));
    return;
  }
  if (c.state == Connection::State::kReady && held_names_.contains(r.name)) {
    held_.push_back(r);  // answered at release_requests()
    return;
  }
  dispatch(c, r);
}

// received_at is a sliding window of the last second, oldest first, so arrivals must come in time
// order. With a limit of 50, the 51st message inside one second brings the error and a true
// result, which stops handle_frame. A message exactly one second old no longer counts, and a limit
// of zero or less turns the check off.
bool SimBroker::over_message_rate(Connection& c, Clock::time_point arrived) {
  if (config_.max_messages_per_second <= 0) return false;
  while (!c.received_at.empty() && arrived - c.received_at.front() >= std::chrono::seconds(1)) c.received_at.pop_front();
  c.received_at.push_back(arrived);
  const auto received = static_cast<int>(c.received_at.size());
  if (received <= config_.max_messages_per_second) return false;
  queue(c, msg::error(-1, 100,
                      "Max rate of messages per second has been exceeded:max=" +
                          std::to_string(config_.max_messages_per_second) + " rec=" + std::to_string(received)));
  // Closing waits until the queue is flushed, so that the error can reach the client first.
  c.close_when_flushed = true;
  return true;
}

void SimBroker::dispatch(Connection& c, const Request& r) {
  switch (r.msg_id) {
    case 71: {
      if (config_.reject_duplicate_client_id) {
        for (const auto& other : connections_) {
          // An id is taken once another live connection is ready with it. Of two connections still
          // waiting to start with the same id, the first one dispatched gets it.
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
      // Sent after an empty list too, so the client can tell that the list is complete.
      queue(c, msg::position_end());
      c.positions = true;
      return;
    case 64: c.positions = false; return;
    case 16:
    case 5:
      send_open_orders(c, r.msg_id == 16);
      if (!end_withheld(c, ListEnd::kOpenOrders)) queue(c, msg::open_order_end());
      return;
    case 6: {
      std::string account = portfolio_.resolve(std::string(r.field(3)));
      // Zero in field 2 ends the subscription, whatever the account. An unknown account gets the
      // error and leaves an earlier subscription as it was, while a known one replaces it.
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
      // The erase both ends the subscription and tells whether there was one, so cancelling the
      // same ticker twice gives the error the second time.
      if (c.tickers.erase(ticker) == 0)
        queue(c, msg::error(ticker, 300, "Can't find EId with tickerId:" + std::to_string(ticker)));
      return;
    }
    case 3: place_order(c, r); return;
    case 4:
      apply_events(book_.cancel(c.client_id, r.int_field(2),
                                faults_.api_cancelled ? status::kApiCancelled : status::kCancelled),
                   &c);
      return;
    case 7: send_executions(c, r); return;
    case 49: queue(c, msg::current_time(static_cast<long long>(std::time(nullptr)))); return;
    case 99: send_completed_orders(c, r); return;
    default: return;  // reqAutoOpenOrders, reqMarketDataType and unknown ids need no answer
  }
}

// dispatch calls this after setting kReady. Open orders, when configured, are queued ahead of the
// account list and the next valid id, and the farm notices come last.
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
  // A configured text is sent as it stands, even when it is empty. Otherwise accounts DU1 and DU2
  // give "DU1,DU2".
  if (config_.managed_accounts_text) return *config_.managed_accounts_text;
  std::string text;
  for (const auto& a : portfolio_.accounts()) text += (text.empty() ? "" : ",") + a;
  return text;
}

}  // namespace tarnwick::sim
