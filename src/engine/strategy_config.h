// The five settings of a hedge: the texts the user typed (which the form shows and the
// strategy file keeps), and the numbers they read as, read once (StrategySettings): the size
// as an exact decimal number of contracts, the prices as floating-point numbers.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/number_text.h"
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
// Not a setting: the account's own shares of the stock, what it held beyond the strategies'
// fills when both were last known together; the strategy file keeps it with each record of
// the strategy.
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
// Takes the member `name` out of `config` and reads its figure; an unreadable figure is none.
std::optional<double> take_number_member(StrategyConfig& config, std::string_view name);

// The config as the console shows a map: {'position_size': '2', ...}.
text::Value config_value(const StrategyConfig& config);

// Number of shares for a size in option contracts: the text read as a typed number
// (base/number_text.h), its exact decimal times 100, any fraction dropped ("2" -> 200,
// "1.13" -> 113, "0.015" -> 1). Throws ConfigError.
long long shares_from_position_size(std::string_view text);

// A price text read as a typed number ("150" -> 150.0). Throws ConfigError "could not
// convert string to float: '...'".
double price_from_text(std::string_view text);

// The settings of a strategy read once into numbers, beside the texts they were read from
// (which the form shows and the strategy file keeps as they are). A setting that is missing
// or is no number keeps the reason, given by the reads that need it; the rest still read.
class StrategySettings {
 public:
  StrategySettings() : StrategySettings(StrategyConfig{}) {}
  // Reads the texts; every setting is read here and nowhere else. Not explicit, so that a
  // config stands where its settings are asked for; the engine itself reads only the form's
  // settings (which the window reads) and the strategy file's, each written out where read.
  StrategySettings(StrategyConfig texts);  // NOLINT(google-explicit-constructor)

  const StrategyConfig& texts() const { return texts_; }

  // The size as typed, in contracts, and in shares (its exact decimal times 100, the
  // fraction dropped); the prices. Each throws ConfigError naming what keeps it from being read.
  double contracts() const { return contracts_.get(); }
  long long shares() const { return shares_.get(); }
  double entry_trigger() const { return entry_trigger_.get(); }
  double entry_exec() const { return entry_exec_.get(); }
  double sl_trigger() const { return sl_trigger_.get(); }
  double sl_exec() const { return sl_exec_.get(); }

  // Whether the setting is there and reads as a number (the form's "Invalid number").
  bool reads(std::string_view name) const;

  // Settings of equal texts are equal.
  bool operator==(const StrategySettings& other) const { return texts_ == other.texts_; }

 private:
  template <typename T>
  struct Read {
    std::optional<T> value;
    std::string problem;
    const T& get() const {
      if (!value) throw ConfigError(problem);
      return *value;
    }
  };
  static Read<double> read_price(const StrategyConfig& texts, std::string_view name);

  StrategyConfig texts_;
  Read<double> contracts_;
  Read<long long> shares_;
  Read<double> entry_trigger_, entry_exec_, sl_trigger_, sl_exec_;
};

// The overloads of a config's for its settings, which work on the texts.
inline text::Value config_value(const StrategySettings& settings) { return config_value(settings.texts()); }
inline StrategyConfig stop_loss_record_config(const StrategySettings& settings) {
  return stop_loss_record_config(settings.texts());
}
inline StrategyConfig with_shares_before_entry(const StrategySettings& settings, std::optional<double> shares) {
  return with_shares_before_entry(settings.texts(), shares);
}

}  // namespace tarnwick::engine
