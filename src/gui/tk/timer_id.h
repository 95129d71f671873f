// The id of a one-shot main-loop timer or idle call.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace tarnwick::tk {

// Ids count up from 1 per interpreter and are never reused; the default id names no
// timer. Cancelling an id whose timer has run, or was cancelled, does nothing.
struct TimerId {
  std::uint64_t value = 0;

  bool valid() const { return value != 0; }
  std::string str() const { return "after#" + std::to_string(value); }
  friend auto operator<=>(const TimerId&, const TimerId&) = default;
};

}  // namespace tarnwick::tk
