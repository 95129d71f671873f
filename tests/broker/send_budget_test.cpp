// The message budget: sends counted in a sliding window, the sends kept for orders, and the
// broker's limit never broken by a client that sends whenever the budget lets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "broker/send_budget.h"

namespace tarnwick::broker {
namespace {

using namespace std::chrono_literals;
using Clock = SendBudget::Clock;

// Sends made at a moment, and what the budget is to answer to each.
struct Burst {
  std::chrono::milliseconds at;
  Lane lane;
  int sends;
  int taken;  // the first `taken` of them go, the rest wait
};

struct BudgetCase {
  const char* name;
  std::vector<Burst> bursts;
};

const BudgetCase kBudgetCases[] = {
    {"other requests leave the kept sends to orders",
     {{0ms, Lane::kOther, 45, 40}, {1ms, Lane::kOrders, 6, 5}}},
    {"orders alone may use every send", {{0ms, Lane::kOrders, 46, 45}}},
    {"orders first leave other requests what is left", {{0ms, Lane::kOrders, 30, 30}, {0ms, Lane::kOther, 20, 10}}},
    {"a send leaves the count a window later, not before",
     {{0ms, Lane::kOther, 40, 40}, {1199ms, Lane::kOther, 1, 0}, {1200ms, Lane::kOther, 41, 40}}},
    {"the window slides with each send",
     {{0ms, Lane::kOther, 20, 20}, {500ms, Lane::kOther, 20, 20}, {1200ms, Lane::kOther, 21, 20},
      {1700ms, Lane::kOther, 21, 20}}},
};

TEST(SendBudget, CountsSendsPerLaneInASlidingWindow) {
  for (const BudgetCase& c : kBudgetCases) {
    SCOPED_TRACE(c.name);
    SendBudget budget({});
    const auto start = Clock::now();
    for (const Burst& b : c.bursts) {
      int taken = 0;
      for (int i = 0; i < b.sends; ++i) taken += budget.take(b.lane, start + b.at);
      EXPECT_EQ(taken, b.taken) << "at " << b.at.count() << " ms";
    }
  }
}

TEST(SendBudget, SaysWhenTheNextSendMayGo) {
  SendBudget budget({});
  const auto start = Clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(budget.take(Lane::kOther, start + std::chrono::milliseconds(i)));
  EXPECT_EQ(budget.free_at(Lane::kOther, start + 50ms), start + 1200ms);  // the first send's exit
  EXPECT_EQ(budget.free_at(Lane::kOrders, start + 50ms), start + 50ms);  // kept for orders
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(budget.take(Lane::kOrders, start + 60ms));
  EXPECT_EQ(budget.free_at(Lane::kOrders, start + 70ms), start + 1200ms);
  EXPECT_FALSE(budget.take(Lane::kOrders, start + 1199ms));
  EXPECT_TRUE(budget.take(Lane::kOrders, start + 1200ms));
}

// Both lanes send whenever the budget lets them, every millisecond, for five seconds: no
// second ever holds more than 45 sends (the broker drops a client at 51), and an order finds
// a send free whenever fewer than 5 orders went in the window.
TEST(SendBudget, AGreedyClientNeverBreaksTheBrokersLimit) {
  SendBudget budget({});
  const auto start = Clock::now();
  std::vector<std::chrono::milliseconds> sent;
  std::deque<std::chrono::milliseconds> orders;
  for (auto t = 0ms; t < 5000ms; t += 1ms) {
    while (!orders.empty() && t - orders.front() >= 1200ms) orders.pop_front();
    // An order every 7 ms, other requests whenever they may go.
    if (t.count() % 7 == 0) {
      const bool went = budget.take(Lane::kOrders, start + t);
      if (orders.size() < 5) {
        EXPECT_TRUE(went) << "an order waited at " << t.count() << " ms";
      }
      if (went) {
        sent.push_back(t);
        orders.push_back(t);
      }
    }
    while (budget.take(Lane::kOther, start + t)) sent.push_back(t);
  }
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; i < sent.size(); ++i) {
    while (sent[i] - sent[j] >= 1000ms) ++j;
    most = std::max(most, i - j + 1);
  }
  EXPECT_LE(most, 45u);
  EXPECT_GT(sent.size(), 4u * 40);  // and it does send what it may
}

TEST(SendBudget, NoLimitTakesEverySend) {
  SendBudget budget({.messages = 0});
  const auto now = Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.take(Lane::kOther, now));
  EXPECT_EQ(budget.free_at(Lane::kOther, now), now);
}

}  // namespace
}  // namespace tarnwick::broker
