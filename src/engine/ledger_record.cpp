// The ledger's members in the strategy file.
#include "engine/ledger_record.h"

#include "base/text_format.h"

namespace tarnwick::engine {

StrategyConfig with_ledger_members(StrategyConfig config, const StrategyLedger& ledger) {
  if (ledger.knows_shares()) set_setting(config, ledger_member::kStrategyShares, text::float_text(ledger.shares()));
  return config;
}

// An unreadable figure is no figure: the broker's lists decide.
std::optional<double> take_ledger_members(StrategyConfig& config) {
  return take_number_member(config, ledger_member::kStrategyShares);
}

}  // namespace tarnwick::engine
