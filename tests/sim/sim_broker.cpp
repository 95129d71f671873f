// The simulated broker's core: the listener and its server thread, reading and writing the
// connections, the faults and what tests wait for. Sessions, orders, accounts and market
// data are in sim_session.cpp, sim_orders.cpp, sim_accounts.cpp and sim_market_data.cpp.
#include "sim/sim_broker.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "broker/wire.h"
#include "sim/messages.h"
#include "sim/sim_connection.h"

namespace tarnwick::sim {

// ---------------------------------------------------------------------------------------------
// Construction and the listener

SimBroker::SimBroker(SimConfig config)
    : config_(std::move(config)),
      book_(config_.next_valid_id, config_.first_perm_id),
      portfolio_(config_.accounts) {
  // Gives every account some values from the start, so that a download has something to show
  // before a test sets any.
  for (const auto& account : config_.accounts) {
    portfolio_.set_value(account, {"NetLiquidation", "100000.00", "USD"});
    portfolio_.set_value(account, {"TotalCashValue", "100000.00", "USD"});
    portfolio_.set_value(account, {"AvailableFunds", "100000.00", "USD"});
    portfolio_.set_value(account, {"BuyingPower", "400000.00", "USD"});
  }
}

// The thread must be joined before its member is destroyed, or the program would be terminated.
SimBroker::~SimBroker() { stop(); }

using net::kNoSocket;

int SimBroker::start(int port) {
  std::lock_guard lock(mu_);
  // A second call while running changes nothing and returns the port in use, whatever port it asks
  // for.
  if (thread_.joinable()) return port_;
  std::string why;
  const net::Socket fd = net::open_listener(port, config_.receive_buffer_bytes, why);
  // Thrown before any member is changed, so a failed start leaves the broker stopped.
  if (fd == kNoSocket) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  listen_fd_ = fd;
  // Read back from the socket, because the system may have chosen the port.
  port_ = net::local_port(fd);
  listen_again_at_.reset();
  down_requested_.reset();
  stopping_ = false;
  // The new thread first waits for the mutex held here, so it sees the finished state.
  thread_ = std::thread(&SimBroker::serve, this);
  return port_;
}

void SimBroker::stop() {
  std::thread server;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.signal();
    // Moving the thread out under the lock makes the broker count as stopped at once, so a second
    // caller returns instead of joining twice.
    server = std::move(thread_);
  }
  // Joined without the lock, because the server thread needs the mutex to leave its loop. After
  // this no other code uses the sockets, and orders, positions and recorded requests are left
  // alone for the next start.
  server.join();
  std::lock_guard lock(mu_);
  net::close_socket(listen_fd_);
  listen_fd_ = kNoSocket;
  listen_again_at_.reset();
  down_requested_.reset();
  for (auto& c : connections_) net::close_socket(c->fd);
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

// Called with the mutex held after a change. It wakes tests that wait on the condition variable
// and also the server thread, which must rebuild its watches and deadlines.
void SimBroker::changed() {
  ++generation_;
  cv_.notify_all();
  wake_.signal();
}

namespace {
// How often, in milliseconds, the thread looks at its sockets where it counts the message rate.
constexpr int kRateLook = 50;
}  // namespace

// ---------------------------------------------------------------------------------------------
// The server thread

void SimBroker::serve() {
  // The lock is held for the whole loop except while waiting for sockets and during a nap, so a
  // test's call falls between two turns and sees whole steps.
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<net::Watch> fds;
    // Dead connections are left out of the watches, so positions in connections_ do not match.
    // Entry i of fds, from 2 on, belongs to the connection with id ids[i - 2].
    std::vector<int> ids;
    fds.push_back(net::watch(wake_.socket(), true));
    fds.push_back(net::watch(listen_fd_, true));  // passed over while down
    const auto now = Clock::now();
    // The earliest of three deadlines ends the wait: the next price step, the listener's return
    // and the first output held for later.
    std::optional<Clock::time_point> wake_at = market_.next_due();
    if (listen_again_at_ && (!wake_at || *listen_again_at_ < *wake_at)) wake_at = listen_again_at_;
    for (auto& c : connections_) {
      if (c->dead) continue;
      // While reading is stopped, unread input must not count as an event, or the wait would
      // return at once on every turn.
      net::Watch watch = net::watch(c->fd, !reading_stopped_);
      if (!c->out.empty()) {
        // Only the front chunk matters, since flush sends in order. Asking for writability before
        // it is due would keep waking the thread for nothing.
        if (c->out.front().due <= now) {
          watch.write = true;
        } else if (!wake_at || c->out.front().due < *wake_at) {
          wake_at = c->out.front().due;
        }
      }
      fds.push_back(watch);
      ids.push_back(c->id);
    }
    // Stays -1, a wait without limit, when no deadline is set; the wake socket can still end it.
    int timeout = -1;
    if (wake_at) {
      // Rounded up, because 0.4 ms cut to 0 would spin until the deadline. A deadline already past
      // gives a negative number, which the clamp turns into 0.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    // Where the message rate is counted, the thread looks at its sockets at least this often,
    // so that the time since it last looked bounds when a request it reads arrived.
    if (config_.max_messages_per_second > 0) timeout = timeout < 0 ? kRateLook : std::min(timeout, kRateLook);
    // Taken before the wait, since whatever is read afterwards arrived later than this moment.
    looked_at_ = Clock::now();
    lock.unlock();
    net::wait_for_any(fds, timeout);
    lock.lock();
    if (stopping_) break;
    if (kept_from_turn_.count() > 0) {
      // Taken and reset in one step, so the nap happens once. looked_at_ is not renewed after it,
      // so requests that arrive meanwhile are spread over the nap as well.
      const auto nap = std::exchange(kept_from_turn_, std::chrono::milliseconds(0));
      lock.unlock();
      std::this_thread::sleep_for(nap);
      lock.lock();
      if (stopping_) break;
    }

    wake_.drain();
    // A requested shutdown goes before accepting: go_down closes the listener, after which the
    // readiness noted in fds[1] no longer means anything.
    if (down_requested_) {
      go_down(*down_requested_);
      down_requested_.reset();
    } else if (listen_fd_ != kNoSocket && fds[1].readable) {
      accept_connections();
    }
    if (listen_again_at_ && Clock::now() >= *listen_again_at_) listen_again();
    for (size_t i = 2; i < fds.size(); ++i) {
      // Where the rate is counted every connection is read at each look, told readable or
      // not: a socket layer that reports readiness late (Wine's, on a busy machine) would
      // otherwise hand over what came in over a while in one read.
      if (!fds[i].readable && !fds[i].hung_up && config_.max_messages_per_second <= 0) continue;
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return c->id == ids[i - 2]; });
      // A test may have dropped the connection during the wait, or go_down just above, so it is
      // looked up afresh.
      if (it == connections_.end() || (*it)->dead) continue;
      if (!reading_stopped_) {
        read_from(**it);
      } else if (fds[i].hung_up) {
        close_connection(**it);  // reset by the client: nothing left to read or send
      }
    }
    for (const auto& symbol : market_.due(Clock::now())) {
      std::optional<Quote> old;
      // Copied before the step, because the quote is changed in place and apply_quote needs the
      // old one to find what moved.
      if (const Quote* q = market_.quote(symbol)) old = *q;
      if (market_.step(symbol)) apply_quote(symbol, old);
    }
    // Before the clean-up, so that a connection closed by its last flush is removed in the same
    // turn.
    end_step();
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->dead) {
        // Running, the server closes descriptors here and not where a drop happens, so that a
        // number cannot be reused while it is still being watched.
        net::close_socket((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // Not changed(), which would also signal the wake socket and make the next wait return at
    // once, without end.
    ++generation_;
    cv_.notify_all();
  }
}

void SimBroker::accept_connections() {
  // Takes every connection that is waiting, since one readiness event may stand for several.
  while (true) {
    const net::Socket fd = net::accept_connection(listen_fd_);
    if (fd == kNoSocket) return;
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++connections_accepted_;
    // Copied now, so later changes to the faults leave this connection's limit alone.
    c->frames_left = faults_.drop_after_frames;
    // A connection dropped at once is still added to the list, where the server's clean-up closes
    // its descriptor.
    if (c->frames_left == 0) close_connection(*c);
    connections_.push_back(std::move(c));
  }
}

void SimBroker::read_from(Connection& c) {
  // The requests read now reached the socket since the thread last looked at it: each is taken
  // to have arrived at its share of that time, by its bytes (a thread kept from its turn reads
  // at once what came in over a long while; counted at the read, well-paced requests would look
  // like a burst).
  const auto read_at = Clock::now();
  const std::size_t waiting_before = c.in.buffered();
  std::size_t read_now = 0;
  // At most 16 rounds of 16 KiB, or 256 KiB, so that one busy client cannot keep the others
  // waiting. The rest is read on a later turn.
  for (int round = 0; round < 16; ++round) {
    auto space = c.in.prepare(16 * 1024);
    const long n = net::receive_now(c.fd, space.data(), space.size());
    if (n > 0) {
      c.in.commit(static_cast<size_t>(n));
      read_now += static_cast<std::size_t>(n);
      continue;
    }
    if (n == net::kWouldBlock) break;
    close_connection(c);  // end of stream or a socket error
    break;
  }
  // Done before the frames, because the greeting comes first in the stream and finishing it may
  // allow frames from the same read to be handled below.
  if (c.state == Connection::State::kPrefix || c.state == Connection::State::kVersion) handle_greeting(c);
  // A stalled session's frames are taken out of the buffer too, although its handshake gets no
  // answer.
  while (!c.dead && !c.close_when_flushed && (c.answered() || c.state == Connection::State::kStalled)) {
    std::string_view payload;
    auto result = c.in.next(payload);
    if (result == broker::FrameSplitter::Result::kNeedMore) break;
    if (result == broker::FrameSplitter::Result::kTooLong) {
      close_connection(c);
      break;
    }
    // Bytes used so far, counting those left from before. With 10 left over, 90 read and 60 still
    // buffered, 40 are taken and the share is 40/90. If the last look was 90 ms ago, the request
    // is dated 40 ms after it.
    const std::size_t taken = waiting_before + read_now - c.in.buffered();
    // Leftover bytes can push the quotient above 1, as 100/90 would, so it is capped at the time
    // of the read.
    const double share = read_now == 0 ? 1.0 : std::min(1.0, static_cast<double>(taken) / static_cast<double>(read_now));
    const auto arrived = looked_at_ + std::chrono::duration_cast<Clock::duration>((read_at - looked_at_) * share);
    // Arrival times must not run backwards within a connection, so an earlier estimate is raised
    // to the previous one.
    handle_frame(c, payload, std::max(arrived, c.last_arrival));
    c.last_arrival = std::max(arrived, c.last_arrival);
  }
}

// ---------------------------------------------------------------------------------------------
// Output

void SimBroker::queue(Connection& c, std::string frame, std::chrono::milliseconds later) {
  // frames_left is negative without a limit and 0 once the limit is used up, after which further
  // frames are discarded.
  if (c.dead || c.silent || c.frames_left == 0) return;
  // The frame that uses up the limit is still sent. With 3 left, the third frame sets the flag and
  // the connection closes once that frame is out.
  if (c.frames_left > 0 && --c.frames_left == 0) c.close_when_flushed = true;
  if (faults_.coalesce) {
    // Gathered until end_step, which sends everything from the step as one chunk; hold and lag do
    // not apply here.
    c.batch += frame;
    return;
  }
  // Not before last_due, so that a frame without lag cannot overtake an earlier one that has it.
  const auto now = std::max(Clock::now() + faults_.hold_frames + later, c.last_due);
  if (later.count() > 0) c.last_due = now;
  if (faults_.split_chunk == 0) {
    c.out.push_back({std::move(frame), 0, now});
    return;
  }
  for (size_t at = 0; at < frame.size(); at += faults_.split_chunk) {
    // A frame of 10 bytes split by 3 goes out as 3, 3, 3 and 1, each piece split_delay after the
    // one before. The next frame continues from the last piece's time.
    auto due = std::max(now, c.last_due + faults_.split_delay);
    c.out.push_back({frame.substr(at, faults_.split_chunk), 0, due});
    c.last_due = due;
  }
}

void SimBroker::queue_to_ready(const std::string& frame) {
  for (auto& c : connections_)
    if (!c->dead && c->state == Connection::State::kReady) queue(*c, frame);
}

// Ends a step of work with the mutex held: batches become chunks, and whatever is due is sent. It
// runs on the server thread and on the tests' threads alike.
void SimBroker::end_step() {
  for (auto& c : connections_) {
    if (!c->batch.empty()) {
      std::string batch = std::move(c->batch);
      c->batch.clear();
      c->out.push_back({std::move(batch), 0, Clock::now()});
    }
    // Called even with nothing queued, because flush also carries out a close that was waiting for
    // the output to empty.
    flush(*c);
  }
}

void SimBroker::flush(Connection& c) {
  const auto now = Clock::now();
  while (!c.dead && !c.out.empty()) {
    Chunk& chunk = c.out.front();
    // A chunk that is not yet due, or a full socket, ends the attempt; the server thread takes it
    // up again by deadline or writability.
    if (chunk.due > now) return;
    const long n = net::send_now(c.fd, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset);
    if (n == net::kWouldBlock) return;
    if (n < 0) {
      close_connection(c);
      return;
    }
    chunk.offset += static_cast<size_t>(n);
    // After a partial send the offset marks where to go on, so no byte is repeated.
    if (chunk.offset < chunk.bytes.size()) return;
    c.out.pop_front();
  }
  if (!c.dead && c.out.empty() && c.close_when_flushed) {
    if (c.plan) {
      planned_close(c);
    } else {
      close_connection(c);
    }
  }
}

// Leaves the connection in the list, so callers may close while looping over connections_. A
// second call does nothing, and output not yet sent is lost.
void SimBroker::close_connection(Connection& c) {
  if (c.dead) return;
  // The server thread closes the descriptor; shutting it down here ends the stream for
  // the peer at once, from whichever thread drops the connection.
  net::shut_down(c.fd);
  c.dead = true;
  c.out.clear();
}

// ---------------------------------------------------------------------------------------------
// Control API: faults and what the broker received

void SimBroker::set_faults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
  // The book keeps its own copy of the fill size, so it has to be told whenever the faults change.
  book_.set_fill_part(faults_.fill_part);
  changed();
}

void SimBroker::withhold_end(ListEnd list, Withhold how) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<size_t>(list);
  // Withholding by connection is recorded on the connections below, so the broker-wide setting is
  // cleared and later connections are not affected.
  withheld_ends_[i] = how == Withhold::kConnection ? Withhold::kNone : how;
  for (auto& c : connections_) c->end_withheld[i] = how == Withhold::kConnection && !c->dead;
  changed();
}

bool SimBroker::end_withheld(Connection& c, ListEnd list) {
  const auto i = static_cast<size_t>(list);
  // Counted before any return, so the number stays right whatever the setting. With kFirstRequest
  // a connection's first list lacks its end and its second has it.
  const int request = ++c.list_requests[i];
  if (c.end_withheld[i]) return true;
  switch (withheld_ends_[i]) {
    case Withhold::kFirstRequest: return request == 1;
    case Withhold::kForGood: return true;
    default: return false;
  }
}

void SimBroker::stop_reading() {
  std::lock_guard lock(mu_);
  reading_stopped_ = true;
  changed();
}

void SimBroker::keep_from_its_turn(std::chrono::milliseconds how_long) {
  std::lock_guard lock(mu_);
  kept_from_turn_ = how_long;
  // Wakes the server thread, so the nap starts now and not at its next event.
  changed();
}

void SimBroker::resume_reading() {
  std::lock_guard lock(mu_);
  reading_stopped_ = false;
  changed();
}

bool SimBroker::reading() const {
  std::lock_guard lock(mu_);
  return !reading_stopped_;
}

void SimBroker::go_silent() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) {
    if (c->dead) continue;
    // Input is still read and recorded; queue discards the answers. Output already waiting is
    // cleared below so that nothing more trickles out.
    c->silent = true;
    c->out.clear();
    c->batch.clear();
  }
  changed();
}

void SimBroker::hold_requests(std::string name) {
  std::lock_guard lock(mu_);
  held_names_.insert(std::move(name));
  changed();
}

void SimBroker::release_requests() {
  std::lock_guard lock(mu_);
  held_names_.clear();
  // Moved out first, so that handling a request cannot disturb the list being walked.
  std::vector<Request> held = std::move(held_);
  held_.clear();
  for (const Request& r : held) {
    // A held request remembers its connection by id, as the connection may have gone in the
    // meantime; its request is then skipped.
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& c) { return c->id == r.connection; });
    if (it == connections_.end() || (*it)->dead || (*it)->silent || (*it)->state != Connection::State::kReady)
      continue;
    dispatch(**it, r);
  }
  end_step();
  changed();
}

size_t SimBroker::held_request_count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void SimBroker::lose_connectivity() {
  std::lock_guard lock(mu_);
  connectivity_lost_ = true;
  queue_to_ready(msg::error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost."));
  end_step();
  changed();
}

void SimBroker::restore_connectivity(bool data_lost) {
  std::lock_guard lock(mu_);
  connectivity_lost_ = false;
  for (auto& c : connections_) {
    if (c->dead || c->state != Connection::State::kReady) continue;
    // Lost data ends the market data and account subscriptions, so the client has to ask again.
    // With data kept they stay, and the next price change is sent as before.
    if (data_lost) {
      c->tickers.clear();
      c->account_updates.clear();
    }
    queue(*c, msg::error(-1, data_lost ? 1101 : 1102,
                         data_lost ? "Connectivity between IB and Trader Workstation has been restored - data lost."
                                   : "Connectivity between IB and Trader Workstation has been restored - data maintained."));
  }
  end_step();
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
    // Above zero the count runs down in queue as frames are queued; zero or less closes the
    // connection at once.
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
  // The frame is well formed, but 0xff and 0xfe cannot occur in valid UTF-8.
  w.put_string("garbage").put_string("\xff\xfe\x01").put_string("-");
  send_raw(w.take_frame());
}

void SimBroker::send_oversized_frame() {
  std::string bytes(broker::kFrameHeaderSize, '\0');
  // One more than the longest frame allowed, so a reader can refuse it from the header alone.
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

// ---------------------------------------------------------------------------------------------
// Planned drops and restarts

void SimBroker::plan_drop(DropPlan plan) {
  std::lock_guard lock(mu_);
  drop_plan_ = std::move(plan);
  // A plan with no drops to make is the same as no plan.
  if (drop_plan_->times <= 0) drop_plan_.reset();
  if (drop_plan_ && drop_plan_->from == DropPlan::From::kNow) plan_moment();
  // A plan for zero frames is due already, and this flush carries it out.
  end_step();
  changed();
}

void SimBroker::cancel_drop_plan() {
  std::lock_guard lock(mu_);
  drop_plan_.reset();
  for (auto& c : connections_) {
    if (!c->plan || c->dead) continue;
    c->plan.reset();
    // -1 lifts both limits, so the connection goes on as if it had not been planned to drop.
    c->requests_left = -1;
    c->frames_left = -1;
    c->close_when_flushed = false;
  }
  changed();
}

int SimBroker::planned_drops_done() const {
  std::lock_guard lock(mu_);
  return planned_drops_;
}

// Arms the ready connections that have no plan yet. It needs drop_plan_ to be set and the mutex
// held.
void SimBroker::plan_moment() {
  bool armed = false;
  const DropPlan& plan = *drop_plan_;
  for (auto& c : connections_) {
    if (c->dead || c->state != Connection::State::kReady || c->plan) continue;
    armed = true;
    // A copy, since drop_plan_ may be reset below while the connection still needs its plan.
    c->plan = plan;
    if (plan.count == DropPlan::Count::kSent) {
      c->frames_left = std::max(0, plan.frames);
      // With no frame to wait for, queue would not set the flag, so it is set here.
      if (c->frames_left == 0) c->close_when_flushed = true;
    } else {
      c->requests_left = std::max(0, plan.frames);
      if (c->requests_left == 0) {
        c->frames_left = 0;
        c->close_when_flushed = true;
      }
    }
  }
  // One moment uses up one drop however many connections it armed, and none if it armed nobody.
  // With times at 2, a second moment is still to come.
  if (armed && --drop_plan_->times <= 0) drop_plan_.reset();
}

// Returns true when the request just counted is to be discarded instead of handled. With a name in
// the plan other requests do not count: at 2 left, the second request of that name triggers the
// drop.
bool SimBroker::count_planned_request(Connection& c, const Request& r) {
  if (!c.plan || c.requests_left <= 0) return false;
  if (!c.plan->request_name.empty() && c.plan->request_name != r.name) return false;
  if (--c.requests_left > 0) return false;
  c.frames_left = 0;  // its answers are not sent
  c.close_when_flushed = true;
  return c.plan->discard_last;
}

void SimBroker::planned_close(Connection& c) {
  ++planned_drops_;
  // Copied before the plan is reset. Without a plan, a later flush cannot count the same drop
  // twice.
  const auto down = c.plan->listener_down;
  c.plan.reset();
  if (down.count() <= 0) {
    close_connection(c);
    return;
  }
  // The server thread closes the listener before every connection, so that the client
  // cannot reconnect in between; a drop met on another thread hands it over.
  if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
    go_down(down);
  } else {
    down_requested_ = down;
    changed();
  }
}

void SimBroker::go_down(std::chrono::milliseconds down) {
  // port_ is kept, because listen_again needs it to return to the same place.
  net::close_socket(listen_fd_);
  listen_fd_ = kNoSocket;
  for (auto& c : connections_) close_connection(*c);
  listen_again_at_ = Clock::now() + down;
}

void SimBroker::listen_again() {
  std::string why;
  const net::Socket fd = net::open_listener(port_, config_.receive_buffer_bytes, why);
  if (fd == kNoSocket) {
    // Tried again every 20 ms until the port can be bound, so the time down may be longer than
    // asked for.
    listen_again_at_ = Clock::now() + std::chrono::milliseconds(20);  // the port is still held
    return;
  }
  listen_fd_ = fd;
  listen_again_at_.reset();
}

void SimBroker::restart_listener(std::chrono::milliseconds down) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) return;
  down_requested_ = down;
  changed();
  // Returns once the listener is down, not when it is back. A stop in the meantime ends the wait
  // too.
  cv_.wait(lock, [&] { return !down_requested_ || !thread_.joinable(); });
}

void SimBroker::restart_rolling_back_ids(int next_valid_id, std::chrono::milliseconds down) {
  std::unique_lock lock(mu_);
  // Under the same lock as the request to go down, so no session is served between the two. It
  // applies even if the broker is not running.
  book_.roll_back_next_valid_id(next_valid_id);
  if (!thread_.joinable()) return;
  down_requested_ = down;
  changed();
  cv_.wait(lock, [&] { return !down_requested_ || !thread_.joinable(); });
}

void SimBroker::restart_new_day(std::chrono::milliseconds down) {
  std::unique_lock lock(mu_);
  // Forgotten and dropped in one step, so that no request sees half a day.
  book_.forget_day();
  executions_.clear();
  for (auto& c : connections_) close_connection(*c);
  // Without a time down the sessions are dropped but the listener stays up, so clients can
  // reconnect at once.
  if (down.count() > 0 && thread_.joinable()) {
    down_requested_ = down;
    changed();
    cv_.wait(lock, [&] { return !down_requested_ || !thread_.joinable(); });
    return;
  }
  changed();
}

bool SimBroker::listening() const {
  std::lock_guard lock(mu_);
  // A shutdown that is asked for but not yet done already counts as not listening.
  return thread_.joinable() && listen_fd_ != kNoSocket && !down_requested_;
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
  // request_count starts again from 0, so a mark taken earlier no longer fits as a starting point.
  requests_.clear();
}

// The condition runs with the mutex held, so it must not call the broker's locking methods. The
// result is a copy and stays valid after the record is cleared.
std::optional<Request> SimBroker::wait_for_request(const std::function<bool(const Request&)>& pred,
                                                   std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t i = from;
  while (true) {
    // An index, because the vector may grow during the wait; it also keeps requests already
    // checked from being tested again.
    for (; i < requests_.size(); ++i)
      if (pred(requests_[i])) return requests_[i];
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A last look for a request recorded just as the time ran out.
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
      // Noted before the condition is tested, so that a change made between the test and the wait
      // is not missed.
      seen = generation_;
    }
    // Run without the lock, so it may call the broker's own methods.
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // On timeout the condition gets one more chance, again without the lock.
      return pred();
    }
  }
}

int SimBroker::connection_count() const {
  std::lock_guard lock(mu_);
  // A dropped connection stays listed until the server thread removes it, so it is left out here.
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->dead; }));
}

int SimBroker::connections_accepted() const {
  std::lock_guard lock(mu_);
  return connections_accepted_;
}

}  // namespace tarnwick::sim
