// The ledger's members in the strategy file.
#include "engine/ledger_record.h"

#include "base/text_format.h"

namespace tarnwick::engine {

// Shares the ledger doesn't know are left out rather than written as 0, which would read back as a
// known count.
StrategyConfig with_ledger_members(StrategyConfig config, const StrategyLedger& ledger,
                                   std::optional<OrderId> order_id) {
  if (ledger.knows_shares()) set_setting(config, ledger_member::kStrategyShares, text::float_text(ledger.shares()));
  if (order_id && ledger.order(*order_id))
    set_setting(config, ledger_member::kOrderFilledShares, text::float_text(ledger.filled_shares(*order_id)));
  return config;
}

// An unreadable figure is no figure: the broker's lists decide.
std::optional<double> take_ledger_members(StrategyConfig& config) {
  // Called only to take the member out of the settings; its figure is dropped.
  take_number_member(config, ledger_member::kOrderFilledShares);
  return take_number_member(config, ledger_member::kStrategyShares);
}

std::optional<double> saved_order_filled_shares(const store::SavedOrder& saved) {
  StrategyConfig config = saved.config;
  const auto filled = take_number_member(config, ledger_member::kOrderFilledShares);
  // Zero filled is a real answer; a negative figure counts as none.
  if (filled && *filled >= 0) return filled;
  return std::nullopt;
}

std::optional<double> saved_strategy_shares(const store::SavedStrategy& saved) {
  const auto perm = [](const std::optional<store::SavedOrder>& o) { return o && o->perm_id ? *o->perm_id : 0; };
  // A missing record or permanent id counts as 0. Entry 12 and exit 15 give the exit, as do equal
  // ids; without an exit the entry is taken, itself possibly empty.
  const auto& later = perm(saved.entry) > perm(saved.exit) || !saved.exit ? saved.entry : saved.exit;
  if (!later) return std::nullopt;
  StrategyConfig config = later->config;
  return take_ledger_members(config);
}

}  // namespace tarnwick::engine
