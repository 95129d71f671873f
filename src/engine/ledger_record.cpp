// The ledger's members in the strategy file.
#include "engine/ledger_record.h"

#include "base/text_format.h"

namespace tarnwick::engine {

StrategyConfig with_ledger_members(StrategyConfig config, const StrategyLedger& ledger) {
  if (ledger.knows_shares()) set_setting(config, ledger_member::kStrategyShares, text::float_text(ledger.shares()));
  return config;
}

std::optional<double> take_ledger_members(StrategyConfig& config) {
  std::optional<double> shares;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it->first != ledger_member::kStrategyShares) continue;
    try {
      shares = price_from_text(it->second);
    } catch (const ConfigError&) {
      // An unreadable figure is no figure: the broker's lists decide.
    }
    config.erase(it);
    break;
  }
  return shares;
}

}  // namespace tarnwick::engine
