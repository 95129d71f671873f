// The coalescing outbox of live prices on its own, with a queue the test holds: a task the
// queue drops unrun does not stop the next post.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/price_outbox.h"

namespace tarnwick::engine::test {
namespace {

using ::testing::ElementsAre;

class PriceOutboxTest : public ::testing::Test {
 protected:
  PriceOutbox outbox{[this](std::function<void()> task) {
                       ++posts;
                       if (!dropping) queue.push_back(std::move(task));
                     },
                     [this](const std::string& symbol, const LivePrice& prices) {
                       shown.push_back(symbol + " " + std::to_string(static_cast<int>(prices.last)));
                     }};
  void run_queue() {
    std::vector<std::function<void()>> tasks;
    tasks.swap(queue);
    for (auto& task : tasks) task();
  }

  bool dropping = false;  // the window is gone: a post is dropped at once
  int posts = 0;
  std::vector<std::function<void()>> queue;
  std::vector<std::string> shown;
};

TEST_F(PriceOutboxTest, APostDroppedUnrunGivesWayToTheNextOne) {
  // Dropped at once by the post.
  dropping = true;
  outbox.offer("AAPL", {.bid = 0, .ask = 0, .last = 1});
  dropping = false;
  outbox.offer("AAPL", {.bid = 0, .ask = 0, .last = 2});
  EXPECT_EQ(posts, 2);
  ASSERT_EQ(queue.size(), 1u);
  // Dropped later, with the queue it waited in.
  queue.clear();
  outbox.offer("MSFT", {.bid = 0, .ask = 0, .last = 3});
  EXPECT_EQ(posts, 3);
  run_queue();
  EXPECT_THAT(shown, ElementsAre("AAPL 2", "MSFT 3"));
  EXPECT_EQ(outbox.pending(), 0u);
  // A task that ran posts nothing more by its end.
  outbox.offer("AAPL", {.bid = 0, .ask = 0, .last = 4});
  outbox.offer("AAPL", {.bid = 0, .ask = 0, .last = 5});
  EXPECT_EQ(posts, 4);
}

// The engine, and its outbox with it, can be gone while the window's queue still holds a
// price task: the task then neither draws nor touches the outbox, run or dropped.
TEST(PriceOutboxLifeTest, ATaskThatOutlivesTheOutboxDoesNothing) {
  std::vector<std::function<void()>> queue;
  int shown = 0;
  auto outbox = std::make_unique<PriceOutbox>([&](std::function<void()> task) { queue.push_back(std::move(task)); },
                                              [&](const std::string&, const LivePrice&) { ++shown; });
  outbox->offer("AAPL", {.bid = 0, .ask = 0, .last = 1});
  ASSERT_EQ(queue.size(), 1u);
  std::function<void()> copy = queue.front();  // one to run, one to drop
  outbox.reset();
  copy();
  queue.clear();
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace tarnwick::engine::test
