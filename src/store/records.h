// The records the strategy state store hands to and takes from its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::store {

// The settings an order was placed with, as the text typed in the form, in their
// order: the entry's position_size, entry_trigger, entry_exec, sl_trigger, sl_exec;
// the stop-loss's sl_trigger, sl_exec, position_size.
using ConfigMap = std::vector<std::pair<std::string, std::string>>;

// One saved order: the broker's permanent order id (absent when the record holds
// none or null) and the settings it was placed with.
struct SavedOrder {
  std::optional<std::int64_t> perm_id;
  ConfigMap config;
  bool operator==(const SavedOrder&) const = default;
};

// The saved orders of one option position: its entry and its stop-loss, and whether the
// program stopped it (its orders cancelled at close): then it stays paused at the next start.
struct SavedStrategy {
  std::optional<SavedOrder> entry;
  std::optional<SavedOrder> exit;
  bool paused = false;
  // Why the program held it for the user (nothing placed until Resume), or none.
  std::optional<std::string> held;
  bool operator==(const SavedStrategy&) const = default;
};

// One saved order found by its permanent id, with the position it belongs to.
struct StrategyInfo {
  std::string symbol;
  std::string option_type;  // the right, "C" or "P"
  double strike_price = 0.0;
  std::string expiry;
  std::string order_type;  // "entry" or "exit"
  ConfigMap config;
  bool operator==(const StrategyInfo&) const = default;
};

// The four fields of an option position by which saved strategies are matched.
struct PositionIdentity {
  std::string symbol;
  std::string right;
  double strikePrice = 0.0;
  std::string expiry;
};

// Saved orders by permanent id, in the order in which each id was first entered;
// entering an id again replaces its record in place.
class PermIdMap {
 public:
  using Entry = std::pair<std::int64_t, StrategyInfo>;

  void insert_or_assign(std::int64_t perm_id, StrategyInfo info) {
    if (auto it = index_.find(perm_id); it != index_.end()) {
      entries_[it->second].second = std::move(info);
      return;
    }
    index_.emplace(perm_id, entries_.size());
    entries_.emplace_back(perm_id, std::move(info));
  }
  const StrategyInfo* find(std::int64_t perm_id) const {
    auto it = index_.find(perm_id);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::int64_t perm_id) const { return index_.count(perm_id) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::int64_t, std::size_t> index_;
};

}  // namespace tarnwick::store
