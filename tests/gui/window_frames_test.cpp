// The pace of the engine's work on the window: at once after a quiet frame, otherwise held to the
// frame's end with whatever else came, in order; the window's own step takes the held work first.
#include "gui/window_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tk_test.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
using testing::TkTest;

class WindowFramesTest : public TkTest {
 protected:
  void TearDown() override {
    frames.reset();
    TkTest::TearDown();
  }
  WindowFrames& make(std::chrono::milliseconds frame) {
    frames = std::make_unique<WindowFrames>(*interp, frame);
    return *frames;
  }
  std::function<void()> note(std::string name) {
    return [this, name] { ran.push_back(name); };
  }
  std::unique_ptr<WindowFrames> frames;
  std::vector<std::string> ran;
};

TEST_F(WindowFramesTest, WorkInAFrameWaitsForItsEndAndRunsWithTheRestInOrder) {
  WindowFrames& f = make(150ms);
  const auto start = std::chrono::steady_clock::now();
  f.run(note("a"));  // nothing ran lately: at once
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  f.run(note("b"));
  f.run(note("c"));
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_TRUE(f.holding());
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(f.holding());
  // Work that came after the held work ran waits for the next frame, never ahead of older work.
  f.run(note("d"));
  EXPECT_EQ(ran.size(), 3u);
  ASSERT_TRUE(pump_until([&] { return ran.size() == 4; }));
}

TEST_F(WindowFramesTest, TheWindowsOwnStepRunsTheHeldWorkFirst) {
  WindowFrames& f = make(10s);
  f.run(note("a"));
  f.run(note("b"));
  f.run_held();
  f.run(note("c"));  // a frame began with the held work: this one waits again
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  f.run_held();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  f.run_held();  // nothing held: nothing runs
  EXPECT_EQ(ran.size(), 3u);
}

TEST_F(WindowFramesTest, AWorkThatThrowsLeavesTheOthersToRun) {
  WindowFrames& f = make(50ms);
  f.run(note("a"));
  f.run([] { throw std::runtime_error("broken"); });
  f.run(note("c"));
  ASSERT_TRUE(pump_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
}

TEST_F(WindowFramesTest, HeldWorkIsDroppedWithTheWindowsFrames) {
  WindowFrames& f = make(50ms);
  f.run(note("a"));
  f.run(note("b"));
  f.drop_held();
  EXPECT_FALSE(f.holding());
  frames.reset();
  pump_until([] { return false; }, 150ms);
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  EXPECT_EQ(interp->pending_timers(), 0u);
}

TEST_F(WindowFramesTest, ANoughtFrameRunsEveryWorkAtOnce) {
  WindowFrames& f = make(0ms);
  for (const char* name : {"a", "b", "c"}) f.run(note(name));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarnwick::gui
