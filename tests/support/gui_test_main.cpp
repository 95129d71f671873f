// main() of the GUI tests: every test process gets an X display before its first
// test, its own Xvfb when DISPLAY is unset or OWN_XVFB=1. Without a display the
// process fails, so that a run without Xvfb cannot pass unseen; it reports itself
// skipped to ctest instead only when TARNWICK_GUI_TESTS_MAY_SKIP=1 asks for that.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/tk/process.h"
#include "support/own_display.h"

namespace tarnwick::testing {
namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Finds the display the tests will use; null with `problem` set when there is none.
std::unique_ptr<OwnDisplay> acquire_display(std::string& problem) {
  const char* own = std::getenv("OWN_XVFB");
  if (!env_set("DISPLAY") || (own && std::string(own) == "1")) {
    auto display = OwnDisplay::start(problem);
    if (display) {
      setenv("DISPLAY", display->name().c_str(), 1);
      problem.clear();
    }
    return display;
  }
  if (!display_reachable(std::getenv("DISPLAY"))) {
    problem = std::string("cannot open DISPLAY ") + std::getenv("DISPLAY");
  }
  return nullptr;
}

// fontconfig leaks a block while it loads its configuration, on the first font lookup.
// Loading it here, once, with leak checking paused for this call alone, leaves only
// leaks of ours to report (fontconfig has no frame pointers, so the fast unwinder
// could not tell that block from one of ours).
void load_font_configuration() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
  FcInit();
  __lsan_enable();
#else
  FcInit();
#endif
}

// Holds the display for the whole run; Tcl is finalized once, after the last test.
class DisplayEnvironment : public ::testing::Environment {
 public:
  explicit DisplayEnvironment(std::unique_ptr<OwnDisplay> display) : display_(std::move(display)) {}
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
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // test discovery needs no display

  tarnwick::tk::initialize_process(argc > 0 ? argv[0] : nullptr);
  tarnwick::testing::load_font_configuration();
  std::string problem;
  auto display = tarnwick::testing::acquire_display(problem);
  if (!problem.empty()) {
    const char* may_skip = std::getenv("TARNWICK_GUI_TESTS_MAY_SKIP");
    if (!may_skip || std::string(may_skip) != "1") {
      std::fprintf(stderr, "FAILED: no X display for the GUI tests: %s\n", problem.c_str());
      return 1;
    }
    // ctest reads this marker as a skipped test.
    std::printf("[  SKIPPED ] no X display for the GUI tests: %s\n", problem.c_str());
    return 0;
  }
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment(std::move(display)));
  return RUN_ALL_TESTS();
}
