/*
 * Alternates between the caller's condition and single Tk events, and sleeps for a millisecond
 * whenever do_one_event returns false.
 */
#include "support/tk_test.h"

#include <thread>

namespace tarnwick::testing {

bool pump_until(tk::Interp& interp, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after `done`, so a condition that already holds succeeds even with no time left.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!interp.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwick::testing
