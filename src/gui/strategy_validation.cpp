#include "gui/strategy_validation.h"

#include <charconv>
#include <cmath>

#include "base/text_format.h"

namespace tarnwick::gui {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], whole.
bool is_plain_number(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string field_text(const engine::StrategyConfig& config, std::string_view name) {
  const std::string* text = engine::find_setting(config, name);
  return text ? std::string(text::strip_blanks(*text)) : std::string();
}

}  // namespace

std::optional<double> read_form_number(std::string_view text) {
  std::string_view s = text::strip_blanks(text);
  if (!is_plain_number(s)) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

FieldMessages validate_strategy_texts(const ValidationPosition& position,
                                      const engine::StrategyConfig& config) {
  FieldMessages messages;
  std::vector<std::string> texts;
  for (std::string_view field : kValidatedFields) texts.push_back(field_text(config, field));

  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].empty()) messages.emplace_back(std::string(kValidatedFields[i]), "Required field");
  if (!messages.empty()) return messages;

  std::vector<double> values;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<double> value = read_form_number(texts[i]);
    if (!value) messages.emplace_back(std::string(kValidatedFields[i]), "Invalid number");
    values.push_back(value.value_or(0.0));
  }
  if (!messages.empty()) return messages;

  const double position_size = values[0];
  const double entry_trigger = values[1];
  const double entry_exec = values[2];
  const double sl_trigger = values[3];
  const double sl_exec = values[4];
  const double max_position = std::fabs(position.position);
  const double strike = position.strike;
  const bool call = position.right == "C";
  const auto fail = [&](std::string_view field, std::string message) {
    messages.emplace_back(std::string(field), std::move(message));
  };

  if (position_size < 1)
    fail(engine::setting::kPositionSize, "Must be ≥ 1");
  else if (position_size > max_position)
    fail(engine::setting::kPositionSize, "Must be ≤ " + text::float_text(max_position));
  if (call) {
    if (entry_trigger < strike)
      fail(engine::setting::kEntryTrigger, "Must be ≥ strike (" + text::float_text(strike) + ")");
    if (entry_exec <= entry_trigger) fail(engine::setting::kEntryExec, "Must be > trigger price");
    if (sl_trigger >= entry_trigger)
      fail(engine::setting::kSlTrigger,
           "Must be < entry trigger (" + text::float_text(entry_trigger) + ")");
    if (sl_exec >= sl_trigger) fail(engine::setting::kSlExec, "Must be < trigger price");
  } else {
    if (entry_trigger > strike)
      fail(engine::setting::kEntryTrigger, "Must be ≤ strike (" + text::float_text(strike) + ")");
    if (entry_exec >= entry_trigger) fail(engine::setting::kEntryExec, "Must be < trigger price");
    if (sl_trigger <= entry_trigger)
      fail(engine::setting::kSlTrigger,
           "Must be > entry trigger (" + text::float_text(entry_trigger) + ")");
    if (sl_exec <= sl_trigger) fail(engine::setting::kSlExec, "Must be > trigger price");
  }
  return messages;
}

}  // namespace tarnwick::gui
