// Request-reply round trips between the client and the simulated paper broker over
// loopback TCP: reqCurrentTime answered by currentTime, and placeOrder answered by the
// order's first orderStatus, measured from the request to the callback on the message thread;
// and the time placeOrder itself takes (encoding, the check that the broker has not closed
// its end, the send).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "broker/broker_test_util.h"
#include "broker/eclient.h"
#include "sim/sim_broker.h"

namespace tarnwick::broker {
namespace {

using Clock = std::chrono::steady_clock;

class Counter : public EWrapper {
 public:
  std::atomic<long long> replies{0};
  std::atomic<bool> ready{false};
  void nextValidId(OrderId) override {
    ready = true;
    ready.notify_all();
  }
  void currentTime(long) override { bump(); }
  // Counts only the first status of each order (ids rise), not later repeats.
  void orderStatus(OrderId id, const std::string&, double, double, double, long long, int, double,
                   int, const std::string&, double) override {
    if (id > last_order_.exchange(id)) bump();
  }
  void bump() {
    replies.fetch_add(1);
    replies.notify_all();
  }
  void wait_beyond(long long seen) {
    for (long long now = replies.load(); now <= seen; now = replies.load()) replies.wait(now);
  }

 private:
  std::atomic<OrderId> last_order_{0};
};

struct Stats {
  double per_second;
  double p50_us;
  double p99_us;
};

template <class Request>
Stats round_trips(Counter& counter, int count, Request&& request) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const long long seen = counter.replies.load();
    const auto sent = Clock::now();
    request(i);
    counter.wait_beyond(seen);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  return {count / seconds, micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace

int run() {
  sim::SimBroker broker;
  const int port = broker.start();
  Counter counter;
  // The round trips come back to back, far above the platform's 50 messages a second: unpaced,
  // so that the figures are those of the wire and the client, not of the pacer's waits.
  EClient client(counter, EClient::Options{.pacing = {.messages = 0}});
  if (!client.connect("127.0.0.1", port, 0)) return 1;
  std::thread loop([&] { client.run(); });
  while (!counter.ready.load()) counter.ready.wait(false);

  const Stats time = round_trips(counter, 20000, [&](int) { client.reqCurrentTime(); });
  std::printf("reqCurrentTime -> currentTime over loopback: %.0f round trips/s, p50 %.0f us, "
              "p99 %.0f us\n",
              time.per_second, time.p50_us, time.p99_us);

  const Contract stock = testing::stock("AAPL");
  broker.set_price("AAPL", 150.0);
  const Order order = testing::stop_limit("BUY", 160, 160.5);  // above the market: the order rests
  std::vector<double> call_micros;
  call_micros.reserve(2000);
  const Stats place = round_trips(counter, 2000, [&](int i) {
    const auto before = Clock::now();
    client.placeOrder(100 + i, stock, order);
    call_micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  });
  std::printf("placeOrder -> first orderStatus over loopback: %.0f round trips/s, p50 %.0f us, "
              "p99 %.0f us\n",
              place.per_second, place.p50_us, place.p99_us);
  std::sort(call_micros.begin(), call_micros.end());
  std::printf("placeOrder call (encode, hang-up check, send): p50 %.1f us, p99 %.1f us\n",
              call_micros[call_micros.size() / 2], call_micros[call_micros.size() * 99 / 100]);

  client.disconnect();
  loop.join();
  return 0;
}

}  // namespace tarnwick::broker

int main() { return tarnwick::broker::run(); }
