/*
 * Builds, searches, merges and trims lists of named setting texts, and reads those texts as
 * numbers. A config is an ordered list searched by name, so settings stay in the order in which
 * they were put in. The free readers throw ConfigError at once, while StrategySettings reads its
 * five texts in the constructor and keeps for each the value or the reason it has none, which the
 * getters throw later. Both word the same failure alike.
 */
#include "engine/strategy_config.h"

#include <optional>
#include <utility>

namespace tarnwick::engine {

StrategyConfig make_strategy_config(std::string position_size, std::string entry_trigger,
                                    std::string entry_exec, std::string sl_trigger,
                                    std::string sl_exec) {
  return {
      {std::string(setting::kPositionSize), std::move(position_size)},
      {std::string(setting::kEntryTrigger), std::move(entry_trigger)},
      {std::string(setting::kEntryExec), std::move(entry_exec)},
      {std::string(setting::kSlTrigger), std::move(sl_trigger)},
      {std::string(setting::kSlExec), std::move(sl_exec)},
  };
}

// The pointer leads into config itself, so it must not be used after config is changed or gone. If
// a name occurs twice, the first match wins.
const std::string* find_setting(const StrategyConfig& config, std::string_view name) {
  for (const auto& [key, value] : config)
    if (key == name) return &value;
  return nullptr;
}

const std::string& require_setting(const StrategyConfig& config, std::string_view name) {
  if (const std::string* value = find_setting(config, name)) return *value;
  throw ConfigError("missing setting '" + std::string(name) + "'");
}

void set_setting(StrategyConfig& config, std::string_view name, std::string value) {
  for (auto& [key, old] : config)
    if (key == name) {
      old = std::move(value);
      return;
    }
  config.emplace_back(std::string(name), std::move(value));
}

StrategyConfig merge_configs(const StrategyConfig& base, const StrategyConfig& over) {
  StrategyConfig merged = base;
  // A setting named in both keeps its place in base and takes the text of over; one that only over
  // has is appended.
  for (const auto& [key, value] : over) set_setting(merged, key, value);
  return merged;
}

StrategyConfig exit_config_of(const StrategyConfig& config) {
  StrategyConfig out;
  // The size comes last here, unlike in make_strategy_config(). A config that lacks one of the
  // three throws instead of giving a shorter list.
  for (std::string_view name : {setting::kSlTrigger, setting::kSlExec, setting::kPositionSize})
    out.emplace_back(std::string(name), require_setting(config, name));
  return out;
}

StrategyConfig stop_loss_record_config(const StrategyConfig& config) {
  StrategyConfig out = exit_config_of(config);
  for (std::string_view name : {setting::kEntryTrigger, setting::kEntryExec})
    if (const std::string* value = find_setting(config, name)) out.emplace_back(std::string(name), *value);
  return out;
}

StrategyConfig with_shares_before_entry(StrategyConfig config, std::optional<double> shares) {
  // Without a figure nothing is written, not even a zero, so that unknown stays apart from an
  // account that held 0 shares.
  if (shares) set_setting(config, setting::kSharesBeforeEntry, text::float_text(*shares));
  return config;
}

std::optional<double> take_number_member(StrategyConfig& config, std::string_view name) {
  std::optional<double> figure;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it->first != name) continue;
    // A text that does not read is swallowed here, so that the member is still erased below and
    // does not stay among the settings.
    try {
      figure = price_from_text(it->second);
    } catch (const ConfigError&) {
    }
    config.erase(it);
    break;
  }
  return figure;
}

std::optional<double> take_shares_before_entry(StrategyConfig& config) {
  return take_number_member(config, setting::kSharesBeforeEntry);
}

text::Value config_value(const StrategyConfig& config) {
  text::Value::Map map;
  for (const auto& [key, value] : config) map.emplace_back(key, value);
  return text::Value(std::move(map));
}

namespace {

std::string quoted(std::string_view text) { return text::Value(std::string(text)).repr(); }

// The shift by two places works on the exact decimal: as a double, 1.13 times 100 falls just under
// 113 and would drop to 112 shares.
std::optional<long long> shares_of(const text::TypedNumber& size) { return size.scaled_whole(2); }

}  // namespace

long long shares_from_position_size(std::string_view text) {
  const auto size = text::read_typed_number(text);
  if (!size) throw ConfigError("invalid decimal text for position size: " + quoted(text));
  const auto shares = shares_of(*size);
  if (!shares) throw ConfigError("position size out of range: " + quoted(text));
  return *shares;
}

double price_from_text(std::string_view text) {
  const auto price = text::read_typed_number(text);
  if (!price) throw ConfigError("could not convert string to float: " + quoted(text));
  return price->value;
}

StrategySettings::Read<double> StrategySettings::read_price(const StrategyConfig& texts, std::string_view name) {
  const std::string* text = find_setting(texts, name);
  if (!text) return {std::nullopt, "missing setting '" + std::string(name) + "'"};
  if (const auto price = text::read_typed_number(*text)) return {price->value, {}};
  return {std::nullopt, "could not convert string to float: " + quoted(*text)};
}

// An unreadable or missing text does not throw here; its problem is kept beside the empty value,
// so the other settings can still be used.
StrategySettings::StrategySettings(StrategyConfig texts) : texts_(std::move(texts)) {
  if (const std::string* size = find_setting(texts_, setting::kPositionSize)) {
    if (const auto number = text::read_typed_number(*size)) {
      contracts_.value = number->value;
      shares_.value = shares_of(*number);
      // A size can read as contracts and still give no share count: then contracts() answers,
      // shares() throws, and reads() is true for position_size.
      if (!shares_.value) shares_.problem = "position size out of range: " + quoted(*size);
    } else {
      contracts_.problem = shares_.problem = "invalid decimal text for position size: " + quoted(*size);
    }
  } else {
    contracts_.problem = shares_.problem = "missing setting '" + std::string(setting::kPositionSize) + "'";
  }
  entry_trigger_ = read_price(texts_, setting::kEntryTrigger);
  entry_exec_ = read_price(texts_, setting::kEntryExec);
  sl_trigger_ = read_price(texts_, setting::kSlTrigger);
  sl_exec_ = read_price(texts_, setting::kSlExec);
}

bool StrategySettings::reads(std::string_view name) const {
  if (name == setting::kPositionSize) return contracts_.value.has_value();
  if (name == setting::kEntryTrigger) return entry_trigger_.value.has_value();
  if (name == setting::kEntryExec) return entry_exec_.value.has_value();
  if (name == setting::kSlTrigger) return sl_trigger_.value.has_value();
  if (name == setting::kSlExec) return sl_exec_.value.has_value();
  // A name outside the five, shares_before_entry included, counts as not read.
  return false;
}

}  // namespace tarnwick::engine
