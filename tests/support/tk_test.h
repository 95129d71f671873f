// A fixture with a fresh interpreter and main window per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "gui/tk/interp.h"

namespace tarnwick::testing {

// Runs the event loop of `interp` until `done` holds; false when `timeout` passes first.
bool pump_until(tk::Interp& interp, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

class TkTest : public ::testing::Test {
 protected:
  void SetUp() override { interp = std::make_unique<tk::Interp>(); }
  void TearDown() override { interp.reset(); }

  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testing::pump_until(*interp, done, timeout);
  }

  std::unique_ptr<tk::Interp> interp;
};

}  // namespace tarnwick::testing
