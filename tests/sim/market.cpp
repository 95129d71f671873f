/*
 * Keeps a current quote and at most one scripted path per symbol. A caller can wait until
 * next_due, ask due which symbols are ready and call step for each; step copies the next point
 * into the quotes and sets the following due time. Asking alone changes nothing, so a symbol stays
 * due until it is stepped.
 */
#include "sim/market.h"

namespace tarnwick::sim {

const Quote* Market::quote(const std::string& symbol) const {
  auto it = quotes_.find(symbol);
  return it == quotes_.end() ? nullptr : &it->second;
}

// Replaces the symbol's former path and position; the current quote stays until the first step.
void Market::set_path(const std::string& symbol, PricePath path) {
  Track t;
  t.path = std::move(path);
  t.due = std::chrono::steady_clock::now();  // a timed path starts at once
  tracks_[symbol] = std::move(t);
}

std::optional<Quote> Market::step(const std::string& symbol) {
  auto it = tracks_.find(symbol);
  if (it == tracks_.end()) return std::nullopt;
  Track& t = it->second;
  if (t.next >= t.path.points.size()) {
    // The check for an empty path keeps a looping one from reading a point that does not exist.
    if (!t.path.loop || t.path.points.empty()) return std::nullopt;
    t.next = 0;
  }
  Quote q = t.path.points[t.next++];
  quotes_[symbol] = q;
  // Counted from now and not from the last due time, so a late step is not followed by a burst to
  // catch up.
  t.due = std::chrono::steady_clock::now() + t.path.interval;
  return q;
}

std::vector<std::string> Market::due(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& [symbol, t] : tracks_) {
    bool more = t.next < t.path.points.size() || (t.path.loop && !t.path.points.empty());
    if (t.path.interval.count() > 0 && more && t.due <= now) out.push_back(symbol);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> Market::next_due() const {
  std::optional<std::chrono::steady_clock::time_point> best;
  for (const auto& [symbol, t] : tracks_) {
    bool more = t.next < t.path.points.size() || (t.path.loop && !t.path.points.empty());
    if (t.path.interval.count() > 0 && more && (!best || t.due < *best)) best = t.due;
  }
  return best;
}

}  // namespace tarnwick::sim
