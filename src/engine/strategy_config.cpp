#include "engine/strategy_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "broker/wire.h"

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
  for (const auto& [key, value] : over) set_setting(merged, key, value);
  return merged;
}

StrategyConfig exit_config_of(const StrategyConfig& config) {
  StrategyConfig out;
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
  if (shares) set_setting(config, setting::kSharesBeforeEntry, text::float_text(*shares));
  return config;
}

std::optional<double> take_shares_before_entry(StrategyConfig& config) {
  std::optional<double> shares;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it->first != setting::kSharesBeforeEntry) continue;
    try {
      shares = price_from_text(it->second);
    } catch (const ConfigError&) {
    }
    config.erase(it);
    break;
  }
  return shares;
}

text::Value config_value(const StrategyConfig& config) {
  text::Value::Map map;
  for (const auto& [key, value] : config) map.emplace_back(key, value);
  return text::Value(std::move(map));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits with single underscores between digits, appending the digits.
// Returns the number of characters consumed (0 when no digit stands at the start).
std::size_t read_digits(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > 0 && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// A finite decimal number split into sign, digits and power of ten: value = digits x 10^exponent.
struct DecimalParts {
  bool negative = false;
  std::string digits;  // no sign, no point; may hold leading zeros
  long long exponent = 0;
  std::string clean;   // the number without underscores, for the floating-point reader
};

// Parses [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]; none otherwise.
std::optional<DecimalParts> parse_decimal(std::string_view s) {
  DecimalParts p;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    p.negative = s[i] == '-';
    p.clean += s[i];
    ++i;
  }
  std::string whole, frac;
  i += read_digits(s.substr(i), whole);
  if (i < s.size() && s[i] == '.') {
    ++i;
    i += read_digits(s.substr(i), frac);
  }
  if (whole.empty() && frac.empty()) return std::nullopt;
  p.clean += whole + "." + frac;
  if (frac.empty()) p.clean += "0";
  if (whole.empty()) p.clean.insert(p.clean.size() - frac.size() - 1, "0");
  p.digits = whole + frac;
  p.exponent = -static_cast<long long>(frac.size());
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::string exp_digits;
    const std::size_t used = read_digits(s.substr(i), exp_digits);
    if (used == 0) return std::nullopt;
    i += used;
    long long e = 0;
    for (char c : exp_digits) {
      e = e * 10 + (c - '0');
      if (e > 1'000'000) break;  // far beyond any usable magnitude
    }
    p.exponent += exp_negative ? -e : e;
    p.clean += (exp_negative ? "e-" : "e") + exp_digits;
  }
  if (i != s.size()) return std::nullopt;
  return p;
}

std::string quoted(std::string_view text) { return text::Value(std::string(text)).repr(); }

}  // namespace

long long shares_from_position_size(std::string_view text) {
  const std::string_view s = text::strip_blanks(text);
  // A whole number of contracts, as the form writes it.
  if (!s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), is_digit)) {
    long long contracts = 0;
    for (char c : s) contracts = contracts * 10 + (c - '0');
    return contracts * 100;
  }
  auto parts = parse_decimal(s);
  if (!parts) throw ConfigError("invalid decimal text for position size: " + quoted(text));
  std::string digits = parts->digits;
  const long long shift = parts->exponent + 2;  // times 100
  if (shift < 0) {
    const auto drop = static_cast<std::size_t>(-shift);
    digits = drop >= digits.size() ? std::string() : digits.substr(0, digits.size() - drop);
  } else {
    if (digits.find_first_not_of('0') == std::string::npos) digits.clear();
    else if (shift > 40) throw ConfigError("position size out of range: " + quoted(text));
    else digits.append(static_cast<std::size_t>(shift), '0');
  }
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  if (digits.size() > 18) throw ConfigError("position size out of range: " + quoted(text));
  long long shares = 0;
  for (char c : digits) shares = shares * 10 + (c - '0');
  return parts->negative ? -shares : shares;
}

double price_from_text(std::string_view text) {
  const std::string_view s = text::strip_blanks(text);
  // The spelling the form writes and the store keeps, read without the general reader's copies.
  if (double plain; broker::read_plain_decimal(s, plain)) return plain;
  const auto fail = [&]() -> ConfigError {
    return ConfigError("could not convert string to float: " + quoted(text));
  };
  // inf, infinity and nan with an optional sign, in any letter case.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  auto parts = parse_decimal(s);
  if (!parts) throw fail();
  std::string_view clean = parts->clean;
  if (!clean.empty() && (clean.front() == '+' || clean.front() == '-')) clean.remove_prefix(1);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: overflow reads as infinity, underflow as zero.
    const bool all_zero = parts->digits.find_first_not_of('0') == std::string::npos;
    value = (!all_zero && parts->exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
    throw fail();
  }
  return negative ? -value : value;
}

}  // namespace tarnwick::engine
