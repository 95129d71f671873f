// main() of the GUI tests: every test process gets an X display before its first
// test, its own Xvfb when DISPLAY is unset or OWN_XVFB=1. Without a display the
// tests are skipped, and fail instead when CI is set, so a CI without Xvfb cannot
// pass unseen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gui/tk/process.h"
#include "support/own_display.h"

namespace tarnwick::testing {
namespace {

bool env_is(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set && std::string(set) == value;
}

bool env_set(const char* name) {
  const char* set = std::getenv(name);
  return set && *set;
}

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string problem;
    if (!env_set("DISPLAY") || env_is("OWN_XVFB", "1")) {
      display_ = OwnDisplay::start(problem);
      if (display_) setenv("DISPLAY", display_->name().c_str(), 1);
    } else if (!display_reachable(std::getenv("DISPLAY"))) {
      problem = std::string("cannot open DISPLAY ") + std::getenv("DISPLAY");
    }
    if (problem.empty() || display_) return;
    if (env_set("CI")) {
      GTEST_FAIL() << "no X display for the GUI tests: " << problem;
    }
    GTEST_SKIP() << "no X display for the GUI tests: " << problem;
  }

  void TearDown() override {
    tk::finalize_process();
    display_.reset();
  }

 private:
  std::unique_ptr<OwnDisplay> display_;
};

}  // namespace
}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::tk::initialize_process(argc > 0 ? argv[0] : nullptr);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}
