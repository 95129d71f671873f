// The cross-thread queue under load and at the end of the window's life.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gui/tk/interp.h"
#include "support/tk_test.h"

namespace tarnwick::tk {
namespace {

using testing::TkTest;

class TkPost : public TkTest {};

struct LoadCase {
  int producers;
  int posts_each;
};

TEST_F(TkPost, EveryPostArrivesOnTheGuiThreadInEachProducersOrder) {
  const LoadCase cases[] = {{1, 100000}, {4, 25000}};
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.producers);
    Interp* ip = interp.get();
    std::atomic<int> producers_on_gui_thread{0};
    std::vector<int> next(static_cast<std::size_t>(c.producers), 0);
    int received = 0, out_of_order = 0, off_thread = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p) {
      threads.emplace_back([&, p, poster = interp->poster()] {
        if (ip->is_gui_thread()) ++producers_on_gui_thread;
        for (int i = 0; i < c.posts_each; ++i) {
          poster.post([&, p, i] {
            if (!ip->is_gui_thread()) ++off_thread;
            int& expected = next[static_cast<std::size_t>(p)];
            if (i != expected) ++out_of_order;
            expected = i + 1;
            ++received;
          });
        }
      });
    }
    const int total = c.producers * c.posts_each;
    const bool all = pump_until([&] { return received == total; }, std::chrono::seconds(60));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all) << received << " of " << total;
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(producers_on_gui_thread.load(), 0);
  }
}

// A producer that keeps posting while the GUI thread destroys the window and the
// interpreter: later posts are refused, nothing crashes, no closure is leaked.
TEST_F(TkPost, PostsRacingTheEndOfTheWindowAreDroppedCleanly) {
  std::atomic<bool> refused{false};
  std::atomic<int> ran{0};
  std::atomic<int> started{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::thread producer([&, poster = interp->poster(), token = std::move(token)] {
    while (poster.post([&ran, token] { ++ran; })) started.fetch_add(1);
    refused = true;
  });
  ASSERT_TRUE(pump_until([&] { return ran.load() > 100; }));
  interp.reset();  // window and interpreter gone while the producer posts
  producer.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(watch.expired());  // every closure, run or dropped, was destroyed
  EXPECT_LE(ran.load(), started.load());
}

}  // namespace
}  // namespace tarnwick::tk
