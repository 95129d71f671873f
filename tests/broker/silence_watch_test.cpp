// The silence watch's rule on a clock the test moves: when it asks the broker for its time,
// when it gives the connection up, and what counts as hearing from the broker.
#include <gtest/gtest.h>

#include <vector>

#include "broker/eclient.h"
#include "broker/silence_watch.h"

namespace tarnwick::broker {
namespace {

using namespace std::chrono_literals;
using Step = SilenceWatch::Step;

// A look at the connection: at `at`, `received` bytes read so far, `waiting` bytes unread.
struct Look {
  std::chrono::milliseconds at;
  std::uint64_t received;
  bool waiting;
  Step expected;
};

struct WatchCase {
  const char* name;
  std::vector<Look> looks;
};

const WatchCase kWatchCases[] = {
    {"silence: asked, then given up",
     {{999ms, 10, false, Step::kNothing}, {1000ms, 10, false, Step::kProbe}, {1400ms, 10, false, Step::kNothing},
      {1499ms, 10, false, Step::kNothing}, {1500ms, 10, false, Step::kLost}}},
    {"an answer, however late, starts the count again",
     {{1000ms, 10, false, Step::kProbe}, {1450ms, 30, false, Step::kNothing}, {2000ms, 30, false, Step::kNothing},
      {2450ms, 30, false, Step::kProbe}, {2900ms, 30, false, Step::kNothing}, {2950ms, 30, false, Step::kLost}}},
    {"steady traffic is never asked",
     {{800ms, 20, false, Step::kNothing}, {1600ms, 30, false, Step::kNothing}, {2400ms, 40, false, Step::kNothing}}},
    {"bytes the busy reader has not taken count as heard",
     {{1000ms, 10, false, Step::kProbe}, {1499ms, 10, true, Step::kNothing}, {2000ms, 10, true, Step::kNothing},
      {2999ms, 10, false, Step::kNothing}, {3000ms, 10, false, Step::kProbe}}},
};

TEST(SilenceWatch, AsksASilentBrokerThenGivesItUp) {
  const SilenceWatch::Limits limits{.probe_after = 1000ms, .answer_within = 500ms};
  for (const WatchCase& c : kWatchCases) {
    SCOPED_TRACE(c.name);
    const auto start = SilenceWatch::Clock::now();
    SilenceWatch watch(limits, start);
    watch.look(10, false, start);  // the handshake's bytes
    for (const Look& l : c.looks)
      EXPECT_EQ(watch.look(l.received, l.waiting, start + l.at), l.expected) << "at " << l.at.count() << " ms";
  }
}

// The limits the program runs with (the client's own, which the engine and the window pass on):
// a broker silent for 10 s is asked for its time, and given up 8 s after that, the watch
// looking every second.
TEST(SilenceWatch, TheProgramsOwnLimitsAskAfterTenSecondsAndGiveUpEightSecondsLater) {
  const SilenceWatch::Limits limits = EClient::Options{}.silence;
  EXPECT_EQ(limits.look_every, 1000ms);
  const auto start = SilenceWatch::Clock::now();
  SilenceWatch watch(limits, start);
  watch.look(10, false, start);
  EXPECT_EQ(watch.look(10, false, start + 9999ms), Step::kNothing);
  EXPECT_EQ(watch.look(10, false, start + 10000ms), Step::kProbe);
  EXPECT_EQ(watch.look(10, false, start + 17999ms), Step::kNothing);
  EXPECT_EQ(watch.look(10, false, start + 18000ms), Step::kLost);
  EXPECT_EQ(watch.lost_text(start + 18000ms),
            "Nothing came from the broker for 18 s, not even an answer to the question for its time asked 8 s ago - "
            "the connection is taken as lost");
}

TEST(SilenceWatch, OffAsksNothing) {
  const auto start = SilenceWatch::Clock::now();
  SilenceWatch watch({.probe_after = 0ms}, start);
  EXPECT_EQ(watch.look(0, false, start + 1h), Step::kNothing);
}

}  // namespace
}  // namespace tarnwick::broker
