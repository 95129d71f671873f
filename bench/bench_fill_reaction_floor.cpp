// How close the program's reaction to a fill comes to this machine's floor. Two clients, each
// against its own simulated broker seen through its own timing relay (a small fake TWS in
// front of the broker: it passes every byte on and holds the stopwatch):
// - the program as a user runs it (real_program.h): its window on its own X server (Xvfb), the
//   GUI thread in its event loop, its broker message loop, its session log and console (to a
//   file), its strategy file on the temporary home's disk; the strategy typed into the panel's
//   form and started with its Start button, its panel open with the order log in view;
// - the floor: a minimal native client that shares no code with the program, one thread,
//   blocking reads on a raw socket, that finds the "Filled" orderStatus of its working order
//   and writes the next placeOrder (canned bytes of the same orders the program places).
// The relay starts its stopwatch just before it writes the frame holding the "Filled"
// orderStatus to the client and reads it when the client's next placeOrder has arrived, so
// the time is the client's: its wake-up, its reading and deciding, its send, and the relay's
// wake-up on the answer. Every cycle fills the working order (an entry, then its stop-loss,
// then the next entry...) `pacing` after the previous reaction. The two clients run
// alternately in short blocks so that both see the same machine; the figures are medians and
// 99th percentiles over all blocks, at 1 ms and at 30 ms between fills. Beside them, the CPU
// time per fill of the program's window thread, of its message loop and of the X server, over
// the program's blocks (the window's part of a fill: its order-log lines, status, marks, form).
//
// Targets: median within 1.25x of the floor and p99 within 2x at both pacings, the window
// thread's CPU per fill within 0.5 ms. The run fails when a target is missed, when a client
// sends an order id twice or misses a reaction. An optional argument scales the number of
// cycles (0.1: a quick look).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "real_program.h"
#include "verdict.h"
#include "sim/sim_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tarnwick;

// ---------------------------------------------------------------- raw sockets and frames

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  no_delay(fd);
  return fd;
}

std::uint32_t length_of(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
         (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

// The i-th NUL-ended field of a payload (empty past its end).
std::string_view field_of(std::string_view payload, int i) {
  for (; i > 0; --i) {
    const auto nul = payload.find('\0');
    if (nul == std::string_view::npos) return {};
    payload.remove_prefix(nul + 1);
  }
  return payload.substr(0, payload.find('\0'));
}

// Splits a byte stream into frames; `skip` leading bytes (the client's "API\0") are no frame.
class Frames {
 public:
  explicit Frames(std::size_t skip = 0) : skip_(skip) {}
  void add(const char* data, std::size_t n) { buffer_.append(data, n); }
  // The next whole frame's payload, valid until the next call.
  std::optional<std::string_view> next() {
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, buffer_.size() - at_);
      at_ += n;
      skip_ -= n;
      if (skip_ > 0) return std::nullopt;
    }
    if (buffer_.size() - at_ < 4) return compact();
    const std::uint32_t len = length_of(buffer_.data() + at_);
    if (buffer_.size() - at_ - 4 < len) return compact();
    std::string_view payload(buffer_.data() + at_ + 4, len);
    at_ += 4 + len;
    return payload;
  }

 private:
  std::optional<std::string_view> compact() {
    buffer_.erase(0, at_);
    at_ = 0;
    return std::nullopt;
  }
  std::size_t skip_;
  std::string buffer_;
  std::size_t at_ = 0;
};

// ---------------------------------------------------------------- the timing relay

// Relays one client's connection to the simulated broker and times, for every "Filled"
// orderStatus it passes to the client, the client's next placeOrder.
class TimingRelay {
 public:
  // `name` names its thread (for perf and the like).
  TimingRelay(int upstream_port, const char* name) : upstream_port_(upstream_port) {
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      run();
    });
  }
  ~TimingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

  // The reactions timed since the last call, in microseconds.
  std::vector<double> take_samples() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }
  // How many placeOrder requests passed, and the order ids sent more than once.
  std::size_t placements() const {
    std::lock_guard lock(mutex_);
    return placed_;
  }
  // Waits until more than `seen` placeOrder requests have passed. The harness waits here, not
  // on the broker, so that nothing wakes it while a client reacts: the broker's thread wakes
  // its waiters at every step, and a waiter woken onto the client's processor would take it
  // from the client in the middle of the timed reaction.
  bool wait_for_placement(std::size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return placed_cv_.wait_for(lock, timeout, [&] { return placed_ > seen; });
  }
  std::vector<long> repeated_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<long> out;
    for (const auto& [id, n] : sent_)
      if (n > 1) out.push_back(id);
    return out;
  }
  // The payloads of the first placeOrder requests that passed.
  std::vector<std::string> first_orders() const {
    std::lock_guard lock(mutex_);
    return first_orders_;
  }

 private:
  void run() {
    pollfd accept_poll{listen_fd_, POLLIN, 0};
    while (!stop_ && ::poll(&accept_poll, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int upstream = connect_loopback(upstream_port_);
    no_delay(client);
    Frames from_client(4), from_broker;
    char buf[64 * 1024];
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open = true, placed_now = false;
    while (open && !stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        const auto arrived = Clock::now();
        if (n <= 0) break;
        from_client.add(buf, static_cast<std::size_t>(n));
        while (auto payload = from_client.next()) {
          if (field_of(*payload, 0) != "3") continue;  // placeOrder
          std::lock_guard lock(mutex_);
          ++sent_[std::atol(std::string(field_of(*payload, 1)).c_str())];
          ++placed_;
          placed_now = true;
          if (first_orders_.size() < 2) first_orders_.emplace_back(*payload);
          if (timing_) {
            timing_ = false;
            samples_.push_back(std::chrono::duration<double, std::micro>(arrived - filled_at_).count());
          }
        }
        try {
          send_all(upstream, std::string_view(buf, static_cast<std::size_t>(n)));
        } catch (const std::exception&) {
          open = false;
        }
        if (std::exchange(placed_now, false)) placed_cv_.notify_all();
      }
      if (fds[1].revents) {
        const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_broker.add(buf, static_cast<std::size_t>(n));
        while (auto payload = from_broker.next()) {
          if (field_of(*payload, 0) == "3" && field_of(*payload, 2) == "Filled") {
            std::lock_guard lock(mutex_);
            if (!timing_) {
              timing_ = true;
              filled_at_ = Clock::now();
            }
          }
        }
        try {
          send_all(client, std::string_view(buf, static_cast<std::size_t>(n)));
        } catch (const std::exception&) {
          open = false;
        }
      }
    }
    ::close(client);
    ::close(upstream);
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  bool timing_ = false;
  Clock::time_point filled_at_;
  std::vector<double> samples_;
  std::map<long, int> sent_;
  std::size_t placed_ = 0;
  std::condition_variable placed_cv_;
  std::vector<std::string> first_orders_;
};

// ---------------------------------------------------------------- the native floor

// The orders the program places in this run (an entry BUY stop-limit at 150.00/150.50 and its
// SELL stop-loss at 145.50/145.25 on AAPL), as the fields of placeOrder at version 151.
// Field 1 is the order id; the order reference (field 50) names it too.
// NOLINTBEGIN
const char* const kEntryFields[] = {
#include "floor_entry_order.inc"
};
const char* const kExitFields[] = {
#include "floor_exit_order.inc"
};
// NOLINTEND

std::string frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload += '\0';
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + payload;
}

template <std::size_t N>
std::string order_frame(const char* const (&canned)[N], long id) {
  std::vector<std::string> fields(canned, canned + N);
  const std::string old_id = fields[1];
  fields[1] = std::to_string(id);
  for (auto& f : fields)  // the reference ends in the order id
    if (f.size() > old_id.size() + 1 && f.ends_with(":" + old_id)) f = f.substr(0, f.size() - old_id.size()) + fields[1];
  return frame(fields);
}

// One thread, a blocking socket: read, find the working order's "Filled", write the next order.
class FloorClient {
 public:
  explicit FloorClient(int port) : fd_(connect_loopback(port)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "floor-client");
      run();
    });
  }
  ~FloorClient() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    const std::string version = "v100..151";
    std::string hello = std::string("API") + '\0';
    hello += frame({}).substr(0, 4);  // placeholder, replaced below
    const auto n = static_cast<std::uint32_t>(version.size());
    hello.replace(4, 4, std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
    hello += version;
    try {
      send_all(fd_, hello);
      Frames in;
      char buf[64 * 1024];
      bool answered = false, placed = false, selling = false;
      long next_id = 0, working = 0;
      for (;;) {
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) return;
        in.add(buf, static_cast<std::size_t>(got));
        while (auto p = in.next()) {
          if (!answered) {  // the server's version and time
            answered = true;
            send_all(fd_, frame({"71", "2", "1", ""}));  // startApi, client id 1
            continue;
          }
          const std::string_view id = field_of(*p, 0);
          if (id == "9" && !placed) {  // nextValidId
            placed = true;
            next_id = std::atol(std::string(field_of(*p, 2)).c_str());
            working = next_id++;
            send_all(fd_, order_frame(kEntryFields, working));
          } else if (id == "3" && field_of(*p, 2) == "Filled" &&
                     std::atol(std::string(field_of(*p, 1)).c_str()) == working) {
            selling = !selling;
            working = next_id++;
            send_all(fd_, selling ? order_frame(kExitFields, working) : order_frame(kEntryFields, working));
          }
        }
      }
    } catch (const std::exception&) {
    }
  }

  int fd_;
  std::thread thread_;
};

// ---------------------------------------------------------------- the program

// The program's strategy: an entry BUY stop-limit at 150.00/150.50 and its SELL stop-loss at
// 145.50/145.25, typed into the panel's form and started with its Start button.
const std::map<std::string, std::string> kStrategyForm = {{"position_size", "1"},
                                                          {"entry_trigger", "150"},
                                                          {"entry_exec", "150.5"},
                                                          {"sl_trigger", "145.5"},
                                                          {"sl_exec", "145.25"}};

// ---------------------------------------------------------------- the harness

std::unique_ptr<sim::SimBroker> make_broker() {
  auto broker = std::make_unique<sim::SimBroker>(sim::SimConfig{.accounts = {"DU1234567"}, .next_valid_id = 100});
  broker->add_position({.contract = sim::option("AAPL", "C", 150, "20250117"), .quantity = 2, .avg_cost = 512.31});
  broker->set_price("AAPL", 149);
  broker->start();
  return broker;
}

// One client's side: its broker, its relay, the order it has working.
struct Side {
  explicit Side(const char* relay_name)
      : broker(make_broker()), relay(std::make_unique<TimingRelay>(broker->port(), relay_name)) {}
  std::unique_ptr<sim::SimBroker> broker;
  std::unique_ptr<TimingRelay> relay;
  int working = 0;
  bool entry_working = true;
  int cycles = 0;
  std::vector<double> samples;

  // Waits for the client's first order, then prices the market so that each entry triggers
  // when placed and works until filled, and each stop-loss waits untriggered.
  void start(const std::function<void()>& arm) {
    const std::size_t mark = broker->request_count();
    arm();
    auto placed = broker->wait_for_request("placeOrder", 10s, mark);
    if (!placed) throw std::runtime_error("no first order");
    working = placed->int_field(1);
    broker->set_price("AAPL", 150.2, 150.1, 150.6);
  }
  // `n` fills, each `pacing` after the reaction to the one before.
  void block(int n, std::chrono::microseconds pacing) {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(pacing);
      const std::size_t mark = broker->request_count();
      const std::size_t placed = relay->placements();
      broker->fill_order(working, entry_working ? 150.5 : 145.25);
      entry_working = !entry_working;
      relay->wait_for_placement(placed, 5s);
      auto next = broker->wait_for_request("placeOrder", 5s, mark);
      if (!next) throw std::runtime_error("no order after the fill of order " + std::to_string(working));
      working = next->int_field(1);
      ++cycles;
    }
    auto got = relay->take_samples();
    samples.insert(samples.end(), got.begin(), got.end());
  }
};

struct Summary {
  double median = 0, p99 = 0;
  std::size_t n = 0;
};

Summary summarise(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  struct Pacing {
    const char* name;
    std::chrono::microseconds gap;
    int blocks, per_block;
  };
  const Pacing pacings[] = {{"1 ms", 1000us, 20, std::max(1, int(250 * scale))},
                            {"30 ms", 30000us, 10, std::max(1, int(40 * scale))}};
  // The capture argument prints the program's two orders as the floor's canned fields.
  const bool capture = argc > 2 && std::string_view(argv[2]) == "capture";
  try {
    Side program("relay-program"), floor("relay-floor");
    bench::RealProgram real("tarnwick-bench-reaction", program.relay->port());
    return real.run([&](bench::RealProgram& app) {
      std::FILE* out = app.report();
      if (!app.wait_until_ready(1)) throw std::runtime_error("the program did not become ready");
      program.start([&] { app.start_strategy(0, kStrategyForm); });
      if (capture) {
        program.block(2, 1000us);
        for (const std::string& fields : program.relay->first_orders()) {
          std::fprintf(out, "// next\n");
          for (std::string_view rest = fields; !rest.empty();) {
            const auto nul = rest.find('\0');
            std::fprintf(out, "\"%s\",\n", std::string(rest.substr(0, nul)).c_str());
            rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
          }
        }
        return 0;
      }
      FloorClient native(floor.relay->port());
      floor.start([] {});
      program.block(20, 1000us);  // warm both up; not counted
      floor.block(20, 1000us);
      program.relay->take_samples();
      program.samples.clear();
      floor.samples.clear();

      bool targets_met = true, error = false;
      std::fprintf(out, "fill reaction of the program (its window under Xvfb, its console) against the native "
                        "floor: the relay's \"Filled\" written to the client's next placeOrder read, blocks of "
                        "both clients interleaved\n");
      // BENCH_FILL_PACING="30 ms" (or "1 ms") runs that pacing alone, for a profile of it.
      const char* only = std::getenv("BENCH_FILL_PACING");
      for (const Pacing& p : pacings) {
        if (only && std::string_view(only) != p.name) continue;
        bench::CpuReading used;
        int fills = 0;
        for (int b = 0; b < p.blocks; ++b) {
          const bench::CpuReading before = app.cpu();
          program.block(p.per_block, p.gap);
          // The window's last work: its frame, and the drawing after it.
          std::this_thread::sleep_for(std::chrono::milliseconds(gui::WindowDelays{}.window_frame_ms) +
                                      std::max<std::chrono::microseconds>(p.gap, 20ms));
          const bench::CpuReading after = app.cpu();
          used.window_thread += after.window_thread - before.window_thread;
          used.message_loop += after.message_loop - before.message_loop;
          used.x_server += after.x_server - before.x_server;
          fills += p.per_block;
          floor.block(p.per_block, p.gap);
        }
        const Summary t = summarise(std::exchange(program.samples, {}));
        const Summary f = summarise(std::exchange(floor.samples, {}));
        const double median_ratio = t.median / f.median, p99_ratio = t.p99 / f.p99;
        const auto per_fill_us = [&](long long ns) { return ns / 1000.0 / std::max(1, fills); };
        const bool met = median_ratio <= 1.25 && p99_ratio <= 2.0;
        const bool window_met = per_fill_us(used.window_thread) <= 500;
        std::fprintf(out,
                     "  pacing %-5s cycles=%zu+%zu  Tarnwick median_us=%.1f p99_us=%.1f  floor median_us=%.1f "
                     "p99_us=%.1f  ratio median=%.2f p99=%.2f  target(median<=1.25x,p99<=2x)=%s\n",
                     p.name, t.n, f.n, t.median, t.p99, f.median, f.p99, median_ratio, p99_ratio,
                     met ? "met" : "MISSED");
        std::fprintf(out,
                     "  pacing %-5s CPU per fill: window thread %.0f us (target <= 500 us: %s), message loop "
                     "%.0f us, X server %.0f us\n",
                     p.name, per_fill_us(used.window_thread), window_met ? "met" : "MISSED",
                     per_fill_us(used.message_loop), per_fill_us(used.x_server));
        std::fflush(out);
        if (!met || !window_met) targets_met = false;
      }
      for (auto* side : {&program, &floor}) {
        const char* who = side == &program ? "Tarnwick" : "floor";
        const auto repeated = side->relay->repeated_ids();
        const std::size_t expected = static_cast<std::size_t>(side->cycles) + 1;
        std::fprintf(out, "  %s: %zu orders for %d fills, each id sent once: %s\n", who,
                     side->relay->placements(), side->cycles,
                     repeated.empty() && side->relay->placements() == expected ? "yes" : "NO");
        if (!repeated.empty() || side->relay->placements() != expected) error = true;
      }
      return error ? 1 : bench::verdict(targets_met);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fill_reaction_floor: %s\n", e.what());
    return 1;
  }
}
