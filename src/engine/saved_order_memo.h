// What an order's saved record was last found to hold. The broker reports an order again at
// each change of its status, and each report would save the same record: the memo lets such a
// report be checked without building the record again, as long as nothing it was built from
// (the position, the leg, the permanent id, the settings, the shares held before the entry,
// the strategy's own shares, the order's filled shares)
// and nothing in the store (its generation) has changed since.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/order_ref.h"
#include "engine/records.h"
#include "engine/strategy_config.h"

namespace tarnwick::engine {

class SavedOrderMemo {
 public:
  struct Inputs {
    const PositionKey& key;
    OrderLeg leg;
    long long perm_id;
    const StrategyConfig& config;
    std::optional<double> shares_before_entry;
    std::uint64_t store_generation;
    std::optional<double> strategy_shares;
    std::optional<double> order_filled;
  };
  // The shares last saved with an order's record: the strategy's, the order's filled.
  struct SavedShares {
    std::optional<double> strategy_shares;
    std::optional<double> order_filled;
  };

  bool holds(const Inputs& in) const {
    return seen_ && seen_->leg == in.leg && seen_->perm_id == in.perm_id &&
           seen_->store_generation == in.store_generation &&
           seen_->shares_before_entry == in.shares_before_entry &&
           seen_->strategy_shares == in.strategy_shares && seen_->order_filled == in.order_filled &&
           seen_->key == in.key &&
           seen_->config == in.config;
  }
  // The shares last saved with this order's record, when the memo is of it.
  std::optional<SavedShares> shares_saved_for(const PositionKey& key, OrderLeg leg, long long perm_id) const {
    if (!seen_ || seen_->key != key || seen_->leg != leg || seen_->perm_id != perm_id) return std::nullopt;
    return SavedShares{seen_->strategy_shares, seen_->order_filled};
  }
  void remember(const Inputs& in) {
    seen_ = Seen{in.key, in.leg, in.perm_id, in.config, in.shares_before_entry, in.store_generation,
                 in.strategy_shares, in.order_filled};
  }

 private:
  struct Seen {
    PositionKey key;
    OrderLeg leg;
    long long perm_id;
    StrategyConfig config;
    std::optional<double> shares_before_entry;
    std::uint64_t store_generation;
    std::optional<double> strategy_shares;
    std::optional<double> order_filled;
  };
  std::optional<Seen> seen_;
};

}  // namespace tarnwick::engine
