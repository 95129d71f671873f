// Prices per symbol: the current quote, set by the test or stepped along a scripted path.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/model.h"

namespace tarnwick::sim {

struct PricePath {
  std::vector<Quote> points;
  std::chrono::milliseconds interval{0};  // 0: stepped only by the test
  bool loop = false;                       // start again after the last point
};

class Market {
 public:
  // The symbol's quote, or null when it has no price yet.
  const Quote* quote(const std::string& symbol) const;
  void set(const std::string& symbol, const Quote& q) { quotes_[symbol] = q; }

  // Installs a path; the first step applies its first point.
  void set_path(const std::string& symbol, PricePath path);
  // Applies the next point of the symbol's path; none when it has no further point.
  std::optional<Quote> step(const std::string& symbol);
  // Symbols whose path is due at `now` (an interval elapsed since its last step).
  std::vector<std::string> due(std::chrono::steady_clock::time_point now);
  // The earliest time a timed path is next due, if any.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;

 private:
  struct Track {
    PricePath path;
    size_t next = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::map<std::string, Quote> quotes_;
  std::map<std::string, Track> tracks_;
};

}  // namespace tarnwick::sim
