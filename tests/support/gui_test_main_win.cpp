// main() of the GUI tests on Windows: Tk draws on the desktop (under Wine, on the X display
// Wine was given), so there is no display to start; Tcl is finalized once, after the last test.
#include <gtest/gtest.h>

#include "gui/tk/process.h"

namespace {

class FinalizeTcl : public ::testing::Environment {
 public:
  void TearDown() override { tarnwick::tk::finalize_process(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  tarnwick::tk::initialize_process(argc > 0 ? argv[0] : nullptr);
  ::testing::AddGlobalTestEnvironment(new FinalizeTcl);
  return RUN_ALL_TESTS();
}
