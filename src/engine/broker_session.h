// The engine's session with the broker: the connection it is on (counted, so that what was
// asked on an earlier one is told apart), the paper-account guard, the order-id counter, and
// the sending of orders and cancellations with the reason when one does not go out.
//
// Threads: everything but connected() is called with the engine lock held; the session keeps
// no lock of its own, and never waits.
#pragma once

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/eclient.h"
#include "broker/records.h"
#include "engine/broker_requests.h"
#include "engine/records.h"
#include "engine/window_dispatch.h"

namespace tarnwick::engine {

// The broker's refusal of a connection whose client id another connection uses.
inline constexpr int kClientIdInUseCode = 326;

class BrokerSession {
 public:
  // Orders, cancellations and the accounts go to `requests`; `client` tells whether the calling
  // thread is its message loop's; the session's console lines and the window's destruction go
  // through `window`.
  BrokerSession(BrokerRequests& requests, const broker::EClient& client, WindowDispatch& window)
      : requests_(requests), client_(client), window_(window) {}
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // ---- the connection
  // A connection began with the broker's next valid order id: a new serial, and nothing sent
  // on it yet.
  void begin_connection(OrderId next_valid_id);
  // The connection closed: a new one must show its own accounts again.
  void end_connection();
  // Readable without the engine lock.
  bool connected() const { return connected_.load(); }
  // The connection's serial (counted by begin_connection).
  long connection_serial() const { return connection_serial_; }

  // ---- why a connection failed
  // Takes a broker or client error; a connection's failure (the client could not connect:
  // the address, the port and the system's error; the broker refused the client id) is told
  // on the console, once until its reason changes or a connection comes up, so that the
  // reconnect loop's attempts do not repeat it every few seconds. True when it was one.
  bool note_connection_failure(int error_code, const std::string& error_text);

  // ---- the paper-account guard
  // Takes the broker's list of managed accounts (comma-separated) and checks each: any live
  // account disconnects, blocks every send for the rest of the process and has the window
  // destroyed.
  void take_accounts(const std::string& accounts_list);
  const std::optional<std::vector<std::string>>& accounts() const { return accounts_; }
  // The paper account whose portfolio updates are to be asked for, once one was confirmed.
  const std::optional<std::string>& pending_account_for_updates() const {
    return pending_account_for_updates_;
  }
  // True once this connection's accounts were all found to be paper accounts.
  bool accounts_confirmed_paper() const { return accounts_confirmed_paper_; }
  bool live_account_seen() const { return live_account_seen_; }

  // ---- order ids
  // Above the connection's next valid id and above every id seen or handed out before, on
  // any connection: a broker restarted may give out the ids of orders it still works again,
  // and an order placed under such an id would modify that order or be refused.
  OrderId next_id();
  std::optional<OrderId> order_id_counter() const { return order_id_; }
  // The next id handed out is above `order_id` (the broker may hand out a lost order's id again).
  void skip_ids_through(OrderId order_id) {
    if (order_id_ && *order_id_ <= order_id) order_id_ = order_id + 1;
    note_order_id_seen(order_id);
  }
  // An order id the broker reported (an open order, a status, an execution, a completed
  // order's reference) or the strategy file kept: no id up to it is handed out again.
  void note_order_id_seen(OrderId order_id) {
    if (order_id > highest_id_seen_) highest_id_seen_ = order_id;
  }
  // The highest id seen or handed out so far (0: none).
  OrderId highest_order_id() const { return highest_id_seen_; }

  // ---- sends
  // Why nothing may be sent to the broker now, or none.
  std::optional<std::string> send_block_reason() const;
  // Sends an order or a cancellation; why it did not go out, or none.
  std::optional<std::string> send_order(OrderId order_id, const broker::Contract& contract,
                                        const broker::Order& order);
  // An order encoded ahead (broker/prepared_order.h), sent under `order_id` and `order_ref`.
  struct PreparedOutcome {
    bool stale = false;  // made for another connection's server version: nothing was sent
    std::optional<std::string> not_sent;  // why it did not go out
  };
  PreparedOutcome send_prepared_order(OrderId order_id, std::string_view order_ref,
                                      const broker::PreparedOrderRequest& request);
  // The server version orders are encoded for (0 while not connected).
  int server_version() const {
    const std::optional<int> stand_in = requests_.serverVersion();
    return stand_in ? *stand_in : client_.serverVersion();
  }
  std::optional<std::string> send_cancel(OrderId order_id);
  // Takes the client's synchronous report of a request it could not send, while a send of
  // this thread is under way.
  void note_error(int error_code);
  // Cancellations sent on the current connection: their answers are still to come, so the
  // lists gathered after it began say nothing of them. (The orders sent on it are their
  // ledgers' answer: StrategyLedger::sent_on_connection.)
  const std::set<OrderId>& cancels_sent_on_connection() const { return cancels_sent_on_connection_; }

 private:
  void check_account_type();
  // Runs `send` (false: nothing went out) with the client's synchronous failure reports
  // caught; why the order did not go out, or none.
  template <class Send>
  std::optional<std::string> sending(Send&& send);
  // The reason a send failed, from the client's report of it.
  std::string send_failure_text() const;

  BrokerRequests& requests_;
  const broker::EClient& client_;
  WindowDispatch& window_;

  std::atomic<bool> connected_{false};
  long connection_serial_ = 0;
  std::optional<OrderId> order_id_;
  // Kept across connections, never lowered.
  OrderId highest_id_seen_ = 0;
  std::optional<std::vector<std::string>> accounts_;
  std::optional<std::string> pending_account_for_updates_;
  // Paper-only guard: this connection's accounts were checked and all are paper accounts;
  // a live account seen once blocks every send for the rest of the process.
  bool accounts_confirmed_paper_ = false;
  bool live_account_seen_ = false;
  bool window_destroy_requested_ = false;
  // Set while this thread sends a request, so that the client's synchronous "not sent"
  // errors are recognised.
  bool* send_failed_ = nullptr;
  int send_failure_code_ = 0;
  // The connection failure last told (its line), until a connection comes up.
  std::string connection_failure_told_;
  std::set<OrderId> cancels_sent_on_connection_;
};

}  // namespace tarnwick::engine
