// A simulated paper broker that speaks the server side of the broker socket protocol
// (server version 151) on 127.0.0.1, for tests and for trying the program without the
// broker's platform. One server thread serves every connection; every method below is
// thread-safe and may be called from any thread while the broker runs.
//
//   SimBroker broker;                      // account "DU1234567", next valid id 1
//   int port = broker.start();             // 127.0.0.1, a free port
//   broker.add_position({.contract = option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.3});
//   broker.set_price("AAPL", 150.0);
//   ... point the client at `port` ...
//   auto req = broker.wait_for_request("placeOrder", 2s);
//   broker.set_price("AAPL", 151.0);       // stops trigger, orders fill, positions move
//
// Orders, positions and prices belong to the broker, not to a connection: they outlive
// every API connection and a stop()/start() of the listener, as at the real broker.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/market.h"
#include "sim/model.h"
#include "sim/order_book.h"
#include "sim/portfolio.h"
#include "sim/sim_socket.h"

namespace tarnwick::sim {

inline constexpr int kServerVersion = 151;

struct SimConfig {
  // Paper accounts start with "DU", live ones with "U".
  std::vector<std::string> accounts{"DU1234567"};
  // Sent verbatim as managedAccounts when set (e.g. "DU1,DU2," with its trailing comma);
  // otherwise the accounts joined by ",".
  std::optional<std::string> managed_accounts_text;
  int next_valid_id = 1;
  int first_perm_id = 1376327563;
  // The handshake's connection time; empty: now, as "yyyymmdd hh:mm:ss Greenwich Mean Time".
  std::string connection_time;
  // 2104/2106/2158 farm notices (id -1) after nextValidId.
  bool farm_notices = true;
  // Send this client's open orders (openOrder + orderStatus) right after startApi,
  // before managedAccounts and nextValidId, as the broker may do.
  bool open_orders_at_connect = false;
  // A second live connection with the same client id gets error 326 and is closed.
  bool reject_duplicate_client_id = true;
  // Send updatePortfolio for a symbol's stock positions whenever its last price changes.
  bool portfolio_follows_prices = false;
  double commission_per_order = 1.0;
  // SO_RCVBUF of every connection's socket (0: the system's, grown as needed). A small one
  // makes a broker that stops reading (SimBroker::stop_reading) fill the client's socket
  // buffers after a few kilobytes.
  int receive_buffer_bytes = 0;
  // The most requests a connection may send in any one second (0: no limit). One more, and
  // the broker answers error 100 and drops the connection, as the platform does.
  int max_messages_per_second = 0;
};

// Faults the broker injects. Each is read when it comes into play: drop_after_frames when a
// connection is accepted, the handshake faults at the greeting and at startApi, the others
// whenever a frame is sent.
struct Faults {
  bool stall_handshake = false;         // read the greeting, never answer it
  bool withhold_next_valid_id = false;  // answer the handshake, never send nextValidId
  std::optional<int> server_version;    // answer this version in place of 151
  int drop_after_frames = -1;           // close each new connection after sending this many
                                        // frames, the handshake answer included (0: at accept)
  size_t split_chunk = 0;               // write every frame in pieces of this many bytes...
  std::chrono::milliseconds split_delay{1};  // ...this far apart
  bool coalesce = false;  // write all frames of one step (one request's answer) in one send
  int repeat_filled = 0;  // send every "Filled" orderStatus this many extra times
  // Shares a marketable order fills per price change, each part its own execution at that
  // moment's price (0: all it has left at once). The rest works until it fills or is
  // cancelled.
  double fill_part = 0;
  // Every frame is held this long before it goes out: a broker, or a link, running late.
  std::chrono::milliseconds hold_frames{0};
  // Every position report (position, updatePortfolio) is held this long, and every frame
  // behind it: the account's stock running behind the fills' reports.
  std::chrono::milliseconds position_lag{0};
  // A cancelOrder from the API ends the order "ApiCancelled" in place of "Cancelled".
  bool api_cancelled = false;
};

// How the broker refuses an order before it has reported it at all (SimBroker::refuse_orders).
enum class Refusal {
  kInactive,  // orderStatus Inactive alone, no openOrder first; the order kept as Inactive
  kError110,  // error 110 (a price off the instrument's tick) alone; nothing kept
};

// The lists whose end marker the broker can withhold (SimBroker::withhold_end).
enum class ListEnd {
  kOpenOrders,       // openOrderEnd, after reqOpenOrders and reqAllOpenOrders
  kExecutions,       // execDetailsEnd
  kCompletedOrders,  // completedOrdersEnd
};
enum class Withhold {
  kNone,          // sent as usual (lifts the others)
  kFirstRequest,  // each connection's first request of the list goes without it; a repeated
                  // request on that connection gets the list and its end marker
  kConnection,    // every request on the connections open now; a new connection gets it
  kForGood,       // every request on every connection, until lifted
};

// A drop of the connection planned around a moment of the session: after the Nth frame the
// broker sends, or the Nth request it receives, from that moment on. Where the listener goes
// down with the drop, the broker plays a restart: it stops listening, drops every connection
// and listens again on the same port after `listener_down`, its orders, executions and
// positions kept.
struct DropPlan {
  enum class From {
    kNow,   // from the moment the plan is made
    kFill,  // from the moment an order fills, before the first frame of the fill is queued
  };
  enum class Count { kSent, kReceived };

  From from = From::kFill;
  // kFill: only a fill of an order whose orderRef contains this text (empty: any order).
  std::string order_ref_contains;
  Count count = Count::kSent;
  // kSent: the number of frames the connection is still sent after the moment (0: none of
  // the fill's frames). kReceived: the connection drops once it has received this many
  // requests after the moment (0: at the moment itself); answers to the last one are not sent.
  int frames = 0;
  // kReceived: count only requests of this name ("placeOrder"); empty: every request.
  std::string request_name;
  // kReceived: the last request counted is lost on the way, never acted on.
  bool discard_last = false;
  // 0: the listener stays up, a reconnection is taken at once.
  std::chrono::milliseconds listener_down{0};
  // How many moments the plan serves (each fill that matches, for kFill).
  int times = 1;
};

// One message the broker received, decoded into its fields.
struct Request {
  int connection = 0;  // 1, 2, ... in order of acceptance
  int client_id = -1;  // from the connection's startApi; -1 before it
  int msg_id = 0;      // 0 for the greeting
  std::string name;    // "handshake", "startApi", "placeOrder", ... or "unknown"
  std::vector<std::string> fields;  // fields[0] is the message id; the greeting: its version text

  std::string_view field(size_t i) const;  // empty past the end
  int int_field(size_t i) const;
  double double_field(size_t i) const;
};

// The name of a request message id at server version 151 ("unknown" when not one).
std::string_view request_name(int msg_id);

// The broker's known-good field count for a request, or none when it cannot tell
// (an unknown message, combo legs, order conditions).
std::optional<size_t> expected_field_count(const std::vector<std::string>& fields);

class SimBroker {
 public:
  explicit SimBroker(SimConfig config = {});
  ~SimBroker();
  SimBroker(const SimBroker&) = delete;
  SimBroker& operator=(const SimBroker&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and returns the port. Throws
  // std::runtime_error when the port cannot be bound.
  int start(int port = 0);
  // Stops listening and drops every connection; orders, positions and prices stay, so a
  // later start() on the same port plays a restart of the broker.
  void stop();
  bool running() const;
  int port() const;  // the last port listened on

  // --- accounts, positions, account values
  void set_accounts(std::vector<std::string> accounts, std::optional<std::string> managed_text = {});
  // Adds or replaces the position of the same account and instrument (quantity 0 removes
  // it) and reports it to subscribers (position, updatePortfolio).
  void add_position(Position p);
  std::vector<Position> positions() const;
  std::optional<Position> position(const std::string& symbol, const std::string& sec_type = "STK",
                                   const std::string& account = "") const;
  void set_account_value(const std::string& account, const std::string& key, const std::string& value,
                         const std::string& currency = "USD");

  // --- orders
  // An order the program did not place (the user's own, or one left from an earlier
  // run); reported to the connections that see it. Returns its order id.
  int add_user_order(SeedOrder order);
  // The user cancels an order in the trading platform: Cancelled and error 202.
  void cancel_by_user(int order_id);
  // The broker ends a working order itself: cancelled (error 202 with the reason, then
  // Cancelled), rejected (error 201 "Order rejected - reason:{reason}", then Inactive), or
  // made Inactive with no error. Each reported to the connections that see the order.
  void cancel_by_system(int order_id, const std::string& reason);
  void reject_order(int order_id, const std::string& reason);
  void make_inactive(int order_id);
  // The user changes a working order's size in the trading platform: openOrder and
  // orderStatus report it.
  void change_size_by_user(int order_id, double total_quantity);
  // The user changes a working order's size and it fills whole at `price` at once: one step,
  // so that with the fault `coalesce` the change's reports and the fill's come in one write.
  void change_size_and_fill(int order_id, double total_quantity, double price);
  // The user changes a working order's stop trigger and/or limit in the trading platform (a
  // price left none stays): openOrder and orderStatus report it; it triggers at the new prices.
  void change_prices_by_user(int order_id, std::optional<double> aux_price, std::optional<double> lmt_price);
  // Fills a working order at `price` at once. Like cancel_by_user, this works with no client
  // connected: the fill then waits in the day's executions and completed orders (a fill made
  // while the program was not running).
  void fill_order(int order_id, double price);
  // Fills `shares` of a working order at `price` (a partial fill: its own execution, the
  // order's filled, remaining and average price moved, the rest still working until it
  // fills or is cancelled); past what is left, only what is left.
  void fill_order(int order_id, double price, double shares);
  // The broker corrects the order's last execution: a new execution whose id differs from it
  // only after the last period (".02" after ".01"), for the same shares at the same price,
  // sent (execDetails, commissionReport) to the connections that see the order and kept
  // beside it in the day's executions. The position does not move. False: no execution.
  bool correct_execution(int order_id);
  // The broker forgets the orders under this id: neither in the open orders nor in the
  // completed ones any more; their executions stay in the day's executions (a fill that only
  // the executions list tells).
  void forget_order(int order_id);
  // The next `times` placeOrder requests whose orderRef contains `order_ref_contains` (empty:
  // any) are refused before any report of the order (see Refusal).
  void refuse_orders(Refusal how, std::string order_ref_contains = "", int times = 1);
  std::vector<OrderRecord> orders() const;
  std::optional<OrderRecord> order(int order_id) const;
  std::vector<Execution> executions() const;  // the day's executions, in order
  // What the program's own fills did to each stock (see ProgramStock), sampled at every fill.
  std::vector<ProgramStock> program_stock() const;
  // Names the hedge each of the program's orders belongs to, from its orderRef (none: not a
  // hedge's), so that each hedge's fills are counted apart; without it the symbol's fills are
  // counted together. Runs under the broker's lock: it must not call the broker.
  void set_hedge_of(std::function<std::optional<HedgeOf>(const std::string& order_ref)> hedge_of);
  // `shares` of the user's (signed: negative for short) that the program takes as the named
  // hedge's own, or the symbol's where none is named (a Start or Resume over shares the account
  // holds): counted as the program's from now on.
  void count_as_programs(const std::string& symbol, double shares, const std::string& hedge = "",
                         const std::string& account = "");
  // One line for each named hedge whose fills went past flat the other way (sold more than it
  // bought, where it buys first; bought back more than it sold, where it sells first), and for
  // each stock of no named hedge the program's fills took below the user's own shares while the
  // account held only calls on it, or above them while it held only puts: a hedge that sold (or
  // bought back) shares it did not hold. Empty: none.
  std::vector<std::string> hedge_side_breaches() const;
  int next_valid_id() const;

  // --- prices (each change triggers stops and fills marketable orders)
  void set_price(const std::string& symbol, double last, double bid, double ask);
  void set_price(const std::string& symbol, double last);  // bid and ask = last
  void set_quote(const std::string& symbol, const Quote& q);  // prices and sizes
  void set_price_path(const std::string& symbol, PricePath path);
  bool step_price(const std::string& symbol);  // false: the path has no further point
  std::optional<Quote> quote(const std::string& symbol) const;
  // Market data requests for this symbol get error 200.
  void reject_market_data(const std::string& symbol);

  // --- faults
  void set_faults(Faults faults);
  Faults faults() const;
  void drop_connections();  // every connection, at once
  // Every open connection is closed once it has been sent `frames` more frames.
  void drop_connections_after(int frames);
  void send_raw(std::string bytes);  // to every connection that has been answered
  void send_garbage_frame();         // a frame whose fields are no message
  void send_oversized_frame();       // a length header above 16 MiB, then a few bytes
  void send_error(int id, int code, const std::string& text);  // to every ready connection
  // Replaces any plan made before; the plan ends after serving plan.times moments.
  void plan_drop(DropPlan plan);
  void cancel_drop_plan();
  int planned_drops_done() const;  // drops a plan has made since construction
  // The broker goes down now and comes back after `down` (see DropPlan); returns once the
  // listener is closed. No-op when the broker is not running.
  void restart_listener(std::chrono::milliseconds down);
  bool listening() const;  // running and not down for a restart
  // The broker restarts into a new day: every connection dropped, the day's orders (working
  // or done, the user's included), executions and completed orders forgotten; positions,
  // stock and options, kept with their costs; order ids and permanent ids go on from where
  // they were, never reused. `down` 0: the listener stays up and takes a reconnection at
  // once; else it is down that long (see restart_listener). Returns once the day is gone.
  void restart_new_day(std::chrono::milliseconds down = std::chrono::milliseconds(0));
  // The broker restarts as restart_listener() does, its orders kept, and from then on hands
  // out `next_valid_id` as its next valid id, below the ids of the orders it still holds, as
  // a trading platform may after a restart.
  void restart_rolling_back_ids(int next_valid_id, std::chrono::milliseconds down);
  // Withholds a list's end marker (see Withhold); the list's items are still sent.
  void withhold_end(ListEnd list, Withhold how);
  // The broker stops reading its sockets, as a frozen platform does: requests wait in the
  // socket buffers and, once those are full, a client's send blocks. What the broker sends
  // still goes out. resume_reading() reads on (the waiting requests are then answered);
  // drop_connections() drops them.
  void stop_reading();
  void resume_reading();
  bool reading() const;
  // The broker's thread is kept from its turn for `how_long` once it next wakes, as a loaded
  // machine keeps it: what the clients send meanwhile waits in the socket buffers and is read
  // together afterwards.
  void keep_from_its_turn(std::chrono::milliseconds how_long);
  // The connections open now fall silent with their sockets open, as a hung session does:
  // nothing more is sent to them and their requests are recorded but never answered. A new
  // connection is served as usual.
  void go_silent();
  // Requests of this name ("reqExecutions", "reqPositions", ...) are recorded as they come but
  // answered only at release_requests(), in the order they came (requests of other names are
  // answered as usual meanwhile): a test's moment between two of the program's steps, e.g. a
  // fill after the open orders were listed and before the executions are.
  void hold_requests(std::string name);
  // Answers every held request of a connection still open; no request is held after it.
  void release_requests();
  size_t held_request_count() const;
  // The platform's link to its servers breaks (error 1100 to every connection, the sockets
  // kept): no ticks until it is restored. Restored with the data lost (1101), every market-data
  // stream and account subscription of the connections is dead and must be asked for again;
  // with the data kept (1102), they go on.
  void lose_connectivity();
  void restore_connectivity(bool data_lost);

  // --- what the broker received
  std::vector<Request> requests_received() const;
  size_t request_count() const;
  void clear_requests();
  // The first request at index >= `from` matching `pred`, waiting up to `timeout` for it.
  // `pred` runs under the broker's lock and must not call the broker.
  std::optional<Request> wait_for_request(const std::function<bool(const Request&)>& pred,
                                          std::chrono::milliseconds timeout, size_t from = 0);
  std::optional<Request> wait_for_request(std::string_view name, std::chrono::milliseconds timeout,
                                          size_t from = 0);
  // Re-evaluates `pred` (outside the broker's lock) after every change the broker makes
  // until it holds or `timeout` passes.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  int connection_count() const;     // open connections now
  int connections_accepted() const;  // since construction

 private:
  struct Connection;
  struct Chunk;

  void serve();
  void accept_connections();
  void read_from(Connection& c);
  void handle_greeting(Connection& c);
  void handle_frame(Connection& c, std::string_view payload, std::chrono::steady_clock::time_point arrived);
  void dispatch(Connection& c, const Request& r);
  // Counts a request against the message-rate limit: true when it broke the limit (error 100
  // queued, the connection closing).
  // `arrived`: when the request reached the broker, as far as it can tell (see read_from).
  bool over_message_rate(Connection& c, std::chrono::steady_clock::time_point arrived);
  void start_session(Connection& c);
  void send_open_orders(Connection& c, bool all);
  void send_account_download(Connection& c, const std::string& account);
  void subscribe_market_data(Connection& c, const Request& r);
  void place_order(Connection& c, const Request& r);
  void send_executions(Connection& c, const Request& r);
  void send_completed_orders(Connection& c, const Request& r);
  // Planned drops: the moment comes (for every ready connection), a request is counted.
  void plan_moment();
  bool count_planned_request(Connection& c, const Request& r);  // true: discard it
  void planned_close(Connection& c);
  void go_down(std::chrono::milliseconds down);  // on the server thread, or with it stopped
  void listen_again();
  bool end_withheld(Connection& c, ListEnd list);  // counts the request of the list

  void apply_quote(const std::string& symbol, const std::optional<Quote>& old);  // after the quote changed
  void apply_events(const std::vector<BookEvent>& events, Connection* requester);
  void report_position(const Position& p);
  bool sees(const Connection& c, const OrderRecord& o) const;
  std::string managed_accounts_text() const;

  void queue(Connection& c, std::string frame, std::chrono::milliseconds later = {});
  void queue_to_ready(const std::string& frame);
  void end_step();  // hands coalesced batches to the sockets and flushes
  void flush(Connection& c);
  void close_connection(Connection& c);
  void changed();  // wakes the server thread and every waiter

  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned long generation_ = 0;

  SimConfig config_;
  Faults faults_;
  OrderBook book_;
  Portfolio portfolio_;
  ContractDirectory contracts_;
  Market market_;
  std::set<std::string> rejected_symbols_;
  std::vector<Execution> executions_;
  std::vector<Request> requests_;

  std::vector<std::unique_ptr<Connection>> connections_;
  int connections_accepted_ = 0;
  std::array<Withhold, 3> withheld_ends_{};  // kNone, kFirstRequest or kForGood
  bool reading_stopped_ = false;
  std::chrono::milliseconds kept_from_turn_{0};
  // When the thread last began to wait for its sockets: what a read brings arrived since.
  std::chrono::steady_clock::time_point looked_at_{};
  bool connectivity_lost_ = false;
  std::optional<DropPlan> drop_plan_;
  std::set<std::string> held_names_;
  std::vector<Request> held_;
  struct RefusalPlan {
    Refusal how;
    std::string order_ref_contains;
    int times;
  };
  std::optional<RefusalPlan> refusal_;
  std::function<std::optional<HedgeOf>(const std::string&)> hedge_of_;
  int planned_drops_ = 0;
  std::optional<std::chrono::milliseconds> down_requested_;  // for the server thread
  std::optional<std::chrono::steady_clock::time_point> listen_again_at_;
  net::Socket listen_fd_ = net::kNoSocket;
  net::Wake wake_;
  int port_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::sim
