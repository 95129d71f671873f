// The five settings of a hedge as the user typed them, and how the engine reads them when
// it builds an order: the size as an exact decimal number of contracts, the prices as
// floating-point numbers.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text_format.h"
#include "store/records.h"

namespace tarnwick::engine {

// Setting name -> text as typed, in order. Normally the five names below; a strategy
// restored from a saved stop-loss alone holds only sl_trigger, sl_exec and position_size.
using StrategyConfig = store::ConfigMap;

namespace setting {
inline constexpr std::string_view kPositionSize = "position_size";
inline constexpr std::string_view kEntryTrigger = "entry_trigger";
inline constexpr std::string_view kEntryExec = "entry_exec";
inline constexpr std::string_view kSlTrigger = "sl_trigger";
inline constexpr std::string_view kSlExec = "sl_exec";
// Not a setting: what the account held in the stock, beside the strategies, when the entry
// was placed; the strategy file keeps it with each record of the strategy.
inline constexpr std::string_view kSharesBeforeEntry = "shares_before_entry";
}  // namespace setting

// A setting that is missing or does not read as a number.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The five settings in their order.
StrategyConfig make_strategy_config(std::string position_size, std::string entry_trigger,
                                    std::string entry_exec, std::string sl_trigger,
                                    std::string sl_exec);

// The text of a setting, or null when the config has none.
const std::string* find_setting(const StrategyConfig& config, std::string_view name);
// The text of a setting; throws ConfigError "missing setting 'name'".
const std::string& require_setting(const StrategyConfig& config, std::string_view name);
// Replaces the setting in its place, or appends it.
void set_setting(StrategyConfig& config, std::string_view name, std::string value);

// `base` with every setting of `over` laid on it.
StrategyConfig merge_configs(const StrategyConfig& base, const StrategyConfig& over);

// What a stop-loss order is saved with: sl_trigger, sl_exec and position_size, in this order.
StrategyConfig exit_config_of(const StrategyConfig& config);
// What the strategy file keeps with a stop-loss order: the three stop-loss settings in their
// order, then the entry's two where the config has them, so that the strategy's settings
// outlive the removal of its entry record.
StrategyConfig stop_loss_record_config(const StrategyConfig& config);

// A record's config as the strategy file keeps it: the settings and, where known, the
// account's shares before the entry.
StrategyConfig with_shares_before_entry(StrategyConfig config, std::optional<double> shares);
// Takes the account's shares before the entry out of a config read from the file.
std::optional<double> take_shares_before_entry(StrategyConfig& config);

// The config as the console shows a map: {'position_size': '2', ...}.
text::Value config_value(const StrategyConfig& config);

// Number of shares for a size in option contracts: the text read as an exact decimal,
// times 100, any fraction dropped ("2" -> 200, "1.13" -> 113, "0.015" -> 1). Blanks
// around the number are accepted. Throws ConfigError.
long long shares_from_position_size(std::string_view text);

// A price text read as a floating-point number ("150" -> 150.0), blanks around it
// accepted. Throws ConfigError "could not convert string to float: '...'".
double price_from_text(std::string_view text);

}  // namespace tarnwick::engine
