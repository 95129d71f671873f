// The ledger's members in the strategy file: with each record of a strategy, beside its
// settings, the shares its own fills add up to and the shares its order (the one the record's
// permanent id names) had filled when saved. A file without them (of an earlier version) reads
// as before: the strategy then knows no shares of its own until the broker tells, and a saved
// order's fills are all taken as new.
#pragma once

#include <optional>
#include <string_view>

#include "engine/strategy_config.h"
#include "engine/strategy_ledger.h"
#include "store/records.h"

namespace tarnwick::engine {

namespace ledger_member {
// The strategy's own shares (signed: a put's hedge holds them short).
inline constexpr std::string_view kStrategyShares = "strategy_shares";
// The filled shares of the record's own order when the record was saved.
inline constexpr std::string_view kOrderFilledShares = "order_filled_shares";
}  // namespace ledger_member

// The record's config with the ledger's members: the strategy's shares, where the ledger knows
// them; the filled shares of `order_id` (the record's order), where the ledger holds it.
StrategyConfig with_ledger_members(StrategyConfig config, const StrategyLedger& ledger,
                                   std::optional<OrderId> order_id = std::nullopt);
// Takes the ledger's members out of a config read from the file: the shares, or none.
std::optional<double> take_ledger_members(StrategyConfig& config);
// The filled shares a saved record gives for its own order, or none (a file without them).
std::optional<double> saved_order_filled_shares(const store::SavedOrder& saved);
// The shares a saved strategy's records carry: those of its later record (the higher
// permanent id), which was saved last; none when that record carries none.
std::optional<double> saved_strategy_shares(const store::SavedStrategy& saved);

}  // namespace tarnwick::engine
