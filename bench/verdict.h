#pragma once

// A benchmark's exit status. Zero: every target met. kMissedTarget: the run went as it should
// and its figures are printed, but a time or memory target was missed. Anything else: a real
// error (an order sent twice, a reaction missing, a window that did not come up).
namespace tarnwick::bench {

inline constexpr int kMissedTarget = 3;

// The exit status of a run that had no error: zero, or kMissedTarget.
constexpr int verdict(bool targets_met) { return targets_met ? 0 : kMissedTarget; }

}  // namespace tarnwick::bench
