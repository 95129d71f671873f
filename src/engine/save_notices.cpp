/*
 * Turns the outcomes of strategy file saves into lines for the order logs and the status bar.
 * expect() queues an order under the number of its save; settle() takes off the queued orders up
 * to the reported number and words them as saved or not saved. After a failure the affected
 * positions wait in unsaved_ until a save succeeds and settle() tells each of them.
 */
#include "engine/save_notices.h"

#include <algorithm>

namespace tarnwick::engine {
namespace {

std::string order_words(OrderLeg leg, long long perm_id) {
  return std::string(leg == OrderLeg::kEntry ? "Entry" : "Exit") + " order PermId " + std::to_string(perm_id);
}

constexpr const char* kTriedAgain = "tried again at the next change";

}  // namespace

std::string order_saved_line(OrderLeg leg, long long perm_id) { return order_words(leg, perm_id) + " saved"; }

void SaveNotices::expect(std::uint64_t number, const PositionKey& key, OrderLeg leg, long long perm_id) {
  awaited_.push_back({number, key, leg, perm_id});
}

bool SaveNotices::known_saved(const PositionKey& key, OrderLeg leg, long long perm_id) const {
  return !behind_ && std::none_of(awaited_.begin(), awaited_.end(), [&](const Awaited& a) {
    return a.key == key && a.leg == leg && a.perm_id == perm_id;
  });
}

SaveNotices::Told SaveNotices::settle(const store::WriteOutcome& outcome) {
  Told told;
  // One outcome answers for earlier saves too: with 4, 5 and 7 queued, outcome 5 settles 4 and 5
  // and leaves 7. The cut is right only while expect() is called with numbers that never fall.
  const auto settled = std::find_if(awaited_.begin(), awaited_.end(),
                                    [&](const Awaited& a) { return a.number > outcome.number; });
  if (outcome.saved) {
    if (behind_) {
      told.status = "✅ Strategy file saved again";
      for (const PositionKey& key : unsaved_) told.lines.push_back({key, "✅ Strategy file saved again"});
      unsaved_.clear();
    }
    for (auto it = awaited_.begin(); it != settled; ++it)
      told.lines.push_back({it->key, order_saved_line(it->leg, it->perm_id)});
  } else {
    told.status = "❌ Strategy file not saved (" + outcome.short_failure + ") - " + kTriedAgain;
    for (auto it = awaited_.begin(); it != settled; ++it) {
      told.lines.push_back({it->key, "❌ " + order_words(it->leg, it->perm_id) +
                                         " NOT saved - strategy file not written: " + outcome.failure +
                                         " - " + kTriedAgain});
      if (std::find(unsaved_.begin(), unsaved_.end(), it->key) == unsaved_.end()) unsaved_.push_back(it->key);
    }
  }
  // Set after the branches, because the saved branch must still see whether the save before it
  // failed.
  behind_ = !outcome.saved;
  awaited_.erase(awaited_.begin(), settled);
  return told;
}

}  // namespace tarnwick::engine
