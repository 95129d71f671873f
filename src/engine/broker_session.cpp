// The broker session: the connection's serial, the paper-account guard, the order-id counter,
// and the sending of orders and cancellations.
#include "engine/broker_session.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/text_format.h"
#include "engine/ib_app_internal.h"

namespace tarnwick::engine {

// Leaves highest_id_seen_ alone, so next_id() stays above ids from earlier connections even if the
// broker's counter went back. Clearing the told failure lets the same one be printed again after a
// later drop. The accounts are not confirmed here: sends stay blocked until take_accounts() has
// run.
void BrokerSession::begin_connection(OrderId next_valid_id) {
  order_id_ = next_valid_id;
  connection_failure_told_.clear();
  cancels_sent_on_connection_.clear();
  connected_ = true;
  ++connection_serial_;
}

bool BrokerSession::note_connection_failure(int error_code, const std::string& error_text) {
  std::string line;
  if (error_code == broker::client_error::CONNECT_FAIL) {
    line = "❌ CONNECTION TO IB FAILED (error 502): " + error_text;
  } else if (error_code == kClientIdInUseCode) {
    line = "❌ CONNECTION TO IB REFUSED (error 326): " + error_text +
           " - another program is connected to this TWS / IB Gateway with client id 0 (a second copy of "
           "Tarnwick, or another API program). Close it, or have it use another client id; Tarnwick keeps "
           "trying and connects by itself once the id is free.";
  } else {
    return false;
  }
  // The whole line is compared, so the same code with a different error text is printed again. The
  // result is true even when nothing is printed, since the error was still a connection failure.
  if (line != connection_failure_told_) {
    connection_failure_told_ = line;
    window_.say(line);
  }
  return true;
}

// Only this connection's state is dropped; live_account_seen_ and the highest order id outlive it.
void BrokerSession::end_connection() {
  connected_ = false;
  accounts_confirmed_paper_ = false;
}

void BrokerSession::take_accounts(const std::string& accounts_list) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = accounts_list.find(',', start);
    // For the last part comma is npos, and substr cuts the huge length to what is left. "A,B,"
    // gives "A", "B" and an empty part, which check_account_type() skips.
    parts.push_back(accounts_list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  accounts_ = parts;
  window_.say("Managed accounts: " + text::Value(parts).str());
  check_account_type();
}

// An account counts as paper when its first character after trimming is 'D', and as live
// otherwise. The loop goes on after a live account, so each one is reported.
void BrokerSession::check_account_type() {
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  bool paper_seen = false;
  bool live_seen = false;
  for (const std::string& part : accounts_ ? *accounts_ : std::vector<std::string>{}) {
    std::string::size_type b = 0, e = part.size();
    while (b < e && is_blank(part[b])) ++b;
    while (e > b && is_blank(part[e - 1])) --e;
    const std::string account = part.substr(b, e - b);
    if (account.empty()) continue;
    window_.say("Checking account: " + account);
    if (account.front() == 'D') {
      window_.say("✅ CONFIRMED: Account " + account + " is a PAPER TRADING account");
      // With several paper accounts, the last one in the list is kept.
      pending_account_for_updates_ = account;
      window_.say("Account " + account +
                  " validated - portfolio updates will be enabled after UI initialization");
      paper_seen = true;
    } else {
      window_.say("⚠️  WARNING: Account " + account + " appears to be a LIVE TRADING account");
      live_seen = true;
      // Both flags change before disconnect(), so send_block_reason() already refuses while the
      // connection is being closed. live_account_seen_ is never reset, and the window's
      // destruction is requested once, however many live accounts turn up.
      live_account_seen_ = true;
      accounts_confirmed_paper_ = false;
      requests_.disconnect();
      if (!window_destroy_requested_) {
        window_destroy_requested_ = true;
        window_.tell(window_event::DestroyWindow{});
      }
    }
  }
  // Needs at least one paper account, so a blank list confirms nothing. A live account seen on an
  // earlier connection keeps this false for good.
  accounts_confirmed_paper_ = paper_seen && !live_seen && !live_account_seen_;
}

// With a counter of 50 and a highest seen id of 72 this gives 73, then 74. Storing the result in
// both fields keeps an id from being handed out twice.
OrderId BrokerSession::next_id() {
  order_id_ = std::max(order_id_.value_or(0), highest_id_seen_) + 1;
  highest_id_seen_ = *order_id_;
  return *order_id_;
}

// The live-account reason comes first because reconnecting does not lift it. send_cancel() asks
// here itself; send_order() and send_prepared_order() go straight to the request.
std::optional<std::string> BrokerSession::send_block_reason() const {
  if (live_account_seen_) return "a live trading account was reported - nothing is sent to IB";
  if (!requests_.isConnected()) return "not connected to IB";
  if (!accounts_confirmed_paper_)
    return "the accounts of this connection are not confirmed as paper trading accounts";
  return std::nullopt;
}

void BrokerSession::note_error(int error_code) {
  // The client reports a request it could not send at once, on the sending thread.
  if (send_failed_ && (error_code == broker::client_error::NOT_CONNECTED ||
                       error_code == broker::client_error::INVALID_SYMBOL ||
                       error_code == kSendFailedCode)) {
    *send_failed_ = true;
    send_failure_code_ = error_code;
  }
}

std::string BrokerSession::send_failure_text() const {
  if (send_failure_code_ == broker::client_error::INVALID_SYMBOL)
    return "the order holds text the broker API cannot carry";
  if (send_failure_code_ == kSendFailedCode)
    return "the connection to IB failed while the order was being sent";
  return "not connected to IB";
}

template <class Send>
std::optional<std::string> BrokerSession::sending(Send&& send) {
  bool failed = false;
  send_failure_code_ = 0;
  // Points note_error() at this call's own flag for the length of the send. The previous pointer
  // is put back afterwards, so a send nested in another does not disturb the outer one's result.
  bool* outer = std::exchange(send_failed_, &failed);
  const bool sent = send();
  send_failed_ = outer;
  // The broker's reader, woken by the order, is often put on this thread's processor to run
  // once this thread waits; the message loop does not wait yet (the rest of the step and of
  // the read follow), so it hands the processor over once, and the order is read at once.
  if (sent && !failed && client_.delivering_on_this_thread()) {
    std::this_thread::yield();
    // The step that sent it writes its lines at once, as on any thread.
    window_.hand_over_at_next_release();
  }
  if (sent && !failed) return std::nullopt;
  // The send returned false without any report from the client, so a code is set here to give the
  // caller a fitting reason.
  if (!failed) send_failure_code_ = kSendFailedCode;
  return send_failure_text();
}

std::optional<std::string> BrokerSession::send_order(OrderId order_id,
                                                     const broker::Contract& contract,
                                                     const broker::Order& order) {
  return sending([&] { return requests_.placeOrder(order_id, contract, order); });
}

BrokerSession::PreparedOutcome BrokerSession::send_prepared_order(OrderId order_id, std::string_view order_ref,
                                                                  const broker::PreparedOrderRequest& request) {
  PreparedOutcome outcome;
  outcome.not_sent = sending([&] {
    const broker::PreparedSend sent = requests_.placePreparedOrder(order_id, order_ref, request);
    outcome.stale = sent == broker::PreparedSend::kStale;
    return sent == broker::PreparedSend::kSent;
  });
  // A stale request makes the lambda return false, for which sending() composes a failure text.
  // Nothing failed, so the text is dropped and the caller sees only stale, its cue to use
  // send_order() instead.
  if (outcome.stale) outcome.not_sent.reset();
  return outcome;
}

std::optional<std::string> BrokerSession::send_cancel(OrderId order_id) {
  if (auto reason = send_block_reason()) {
    window_.say("⛔ Cancellation of order " + std::to_string(order_id) + " NOT SENT: " + *reason);
    return reason;
  }
  // cancelOrder() returns nothing, so a failure shows only through note_error(); the flag is
  // therefore handled here and not through sending(), which needs a result.
  bool failed = false;
  send_failure_code_ = 0;
  bool* outer = std::exchange(send_failed_, &failed);
  requests_.cancelOrder(order_id);
  send_failed_ = outer;
  if (!failed) {
    if (client_.delivering_on_this_thread()) window_.hand_over_at_next_release();  // as for an order
    // Recorded only once the request went out, so a cancellation that failed is not taken for one
    // awaiting its answer.
    cancels_sent_on_connection_.insert(order_id);
    return std::nullopt;
  }
  std::string reason = send_failure_text();
  window_.say("⛔ Cancellation of order " + std::to_string(order_id) + " NOT SENT: " + reason);
  return reason;
}

}  // namespace tarnwick::engine
