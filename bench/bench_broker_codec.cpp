// Throughput of the broker wire code on one core: frames cut from a byte stream and decoded
// into callbacks (tickPrice, openOrder), placeOrder requests encoded and prepared ones put
// together; with the heap allocations each message costs once buffers have grown and, where
// the kernel lets a process count them, the instructions it takes.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "broker/broker_test_util.h"
#include "broker/decoder.h"
#include "broker/encoder.h"
#include "broker/prepared_order.h"
#include "broker/wire.h"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwick::broker {
namespace {

using Clock = std::chrono::steady_clock;

std::string frame(std::initializer_list<std::string_view> fields) {
  FieldWriter w;
  for (auto f : fields) w.put_string(f);
  return w.take_frame();
}

// A receiver that keeps what it is given, so nothing is optimised away.
class Sink : public EWrapper {
 public:
  double sum = 0;
  long long messages = 0;
  void tickPrice(TickerId id, TickType, double price, const TickAttrib&) override {
    sum += price + static_cast<double>(id);
    ++messages;
  }
  void tickSize(TickerId, TickType, int size) override { sum += size; }
  void openOrder(OrderId id, const Contract& c, const Order& o, const OrderState& s) override {
    sum += static_cast<double>(id) + o.lmtPrice + static_cast<double>(c.symbol.size() + s.status.size());
    ++messages;
  }
};

// The instructions the calling thread retires in user space; none counted where the kernel
// does not let the process count them.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  long long read() const {
    long long count = 0;
    if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

 private:
  int fd_ = -1;
};

struct Figure {
  double per_second;
  double allocations_per_message;
  double instructions_per_message;  // 0 when not counted
};

// Runs `round` (which handles `per_round` messages) for about `seconds`, best of three.
Figure measure(const std::function<void()>& round, long long per_round, double seconds) {
  static const InstructionCounter instructions;
  round();  // warm up: buffers reach their steady size
  Figure best{0, 0, 0};
  for (int attempt = 0; attempt < 3; ++attempt) {
    long long rounds = 0;
    const long long allocations_before = g_allocations.load();
    const long long instructions_before = instructions.read();
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      round();
      ++rounds;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds / 3);
    const double messages = static_cast<double>(rounds * per_round);
    const Figure f{messages / elapsed,
                   static_cast<double>(g_allocations.load() - allocations_before) / messages,
                   static_cast<double>(instructions.read() - instructions_before) / messages};
    if (f.per_second > best.per_second) best = f;
  }
  return best;
}

// " ..., 1234 instructions" per request, or nothing where they were not counted.
std::string instructions_text(const Figure& f) {
  if (f.instructions_per_message <= 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, ", %.0f instructions", f.instructions_per_message);
  return text;
}

// Feeds `stream` to a splitter in reads of 64 KiB, as the socket hands it over, and decodes
// every frame.
Figure decode_stream(const std::string& stream, long long frames, double seconds) {
  Sink sink;
  Decoder decoder(sink, nullptr);
  FrameSplitter splitter;
  auto round = [&] {
    constexpr std::size_t kRead = 64 * 1024;
    for (std::size_t pos = 0; pos < stream.size(); pos += kRead) {
      const std::size_t n = std::min(kRead, stream.size() - pos);
      auto space = splitter.prepare(n);
      std::memcpy(space.data(), stream.data() + pos, n);
      splitter.commit(n);
      std::string_view payload;
      while (splitter.next(payload) == FrameSplitter::Result::kFrame) decoder.decode(payload);
    }
  };
  Figure f = measure(round, frames, seconds);
  if (sink.messages == 0) std::abort();
  return f;
}

std::string open_order_frame(int id) {
  const std::string order_id = std::to_string(id);
  FieldWriter w;
  for (std::string_view f :
       {"5", order_id.c_str(), "76792991", "TSLA", "STK", "", "0", "?", "", "SMART", "USD", "TSLA",
        "NMS", "SELL", "100", "STP LMT", "149.5", "150", "GTC", "", "DU1236109", "", "0", "", "0",
        "1376327563", "1", "0", "0", "", "1376327563.0/DU1236109/100", "", "", "", "", "", "", "",
        "", "", "0", "", "-1", "0", "", "", "", "", "", "2147483647", "0", "0", "0", "", "3", "0",
        "0", "", "0", "4", "", "0", "None", "", "0", "", "", "", "?", "0", "0", "", "0", "0", "",
        "", "", "", "", "0", "0", "0", "2147483647", "2147483647", "", "", "0", "", "IB", "0", "0",
        "", "0", "0", "PreSubmitted", "1.7976931348623157E308", "1.7976931348623157E308",
        "1.7976931348623157E308", "1.7976931348623157E308", "1.7976931348623157E308",
        "1.7976931348623157E308", "1.7976931348623157E308", "1.7976931348623157E308",
        "1.7976931348623157E308", "", "", "", "", "", "0", "0", "0", "None", "", "", "", "", "",
        "", "0", "", "", "", "0", "1", "0", "0", "0"}) {
    w.put_string(f);
  }
  return w.take_frame();
}

}  // namespace

int run() {
  // tickPrice: bid/ask/last of a few tickers, each followed by its size tick.
  std::string ticks;
  constexpr int kTicks = 20000;
  for (int i = 0; i < kTicks; ++i) {
    const std::string id = std::to_string(1001 + i % 8);
    const std::string type = std::to_string(1 + (i % 3 == 2 ? 3 : i % 3));  // 1, 2, 4
    const std::string price = format_double(150.0 + (i % 100) * 0.01);
    ticks += frame({"1", "6", id, type, price, "300", "1"});
  }
  const Figure tick = decode_stream(ticks, kTicks, 3.0);
  std::printf("tickPrice decode: %.2f million frames/s on one core, %.3f allocations per frame\n",
              tick.per_second / 1e6, tick.allocations_per_message);

  std::string orders;
  constexpr int kOrders = 2000;
  for (int i = 0; i < kOrders; ++i) orders += open_order_frame(10 + i);
  const Figure open = decode_stream(orders, kOrders, 3.0);
  std::printf("openOrder decode (128 fields): %.0f thousand frames/s on one core, %.1f allocations "
              "per frame\n",
              open.per_second / 1e3, open.allocations_per_message);

  const Contract contract = testing::stock("AAPL");
  const Order order = testing::stop_limit("SELL", 150, 149.5);
  std::size_t bytes = 0;
  constexpr int kEncodes = 1000;
  const Figure encode = measure(
      [&] {
        for (int i = 0; i < kEncodes; ++i) {
          FieldWriter w;  // a new writer per request, as the client makes it
          encode_place_order(w, 151, 10 + i, contract, order);
          bytes += w.frame().size();
        }
      },
      kEncodes, 2.0);
  std::printf("placeOrder encode (110 fields): %.2f million requests/s on one core, %.1f "
              "allocations per request\n",
              encode.per_second / 1e6, encode.allocations_per_message);

  // The engine's hedge with its reference, into the writer a thread keeps between requests:
  // encoded whole, and put together from a request prepared before.
  const Contract option = testing::option_contract();
  Order hedge = testing::stop_limit("SELL", 2.05, 2);
  hedge.account = "DU1234567";
  const PreparedOrderRequest prepared(151, option, hedge);
  constexpr std::string_view kRef = "TW:AAPL_C_150.00_20250117:SL:";
  std::string refs[kEncodes];
  for (int i = 0; i < kEncodes; ++i) refs[i] = std::string(kRef) + std::to_string(10 + i);
  FieldWriter kept;
  const Figure whole = measure(
      [&] {
        for (int i = 0; i < kEncodes; ++i) {
          kept.clear();
          hedge.orderRef = refs[i];
          encode_place_order(kept, 151, 10 + i, option, hedge);
          bytes += kept.frame().size();
        }
      },
      kEncodes, 2.0);
  const Figure put_together = measure(
      [&] {
        for (int i = 0; i < kEncodes; ++i) {
          kept.clear();
          prepared.write(kept, 10 + i, refs[i]);
          bytes += kept.frame().size();
        }
      },
      kEncodes, 2.0);
  for (const auto& [name, f] : {std::pair{"encoded", whole}, std::pair{"prepared", put_together}}) {
    std::printf("placeOrder of the hedge into a kept writer, %s: %.0f ns per request%s, %.1f "
                "allocations per request\n",
                name, 1e9 / f.per_second, instructions_text(f).c_str(), f.allocations_per_message);
  }
  return bytes > 0 ? 0 : 1;
}

}  // namespace tarnwick::broker

int main() { return tarnwick::broker::run(); }
