// The rules a position's five hedge settings must meet before a strategy may start on them,
// as a pure function of the position and the five texts; the window shows its messages
// beside the fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/strategy_config.h"

namespace tarnwick::gui {

// What the rules read of the position.
struct ValidationPosition {
  std::string right;      // "C" selects the call rules; every other right the put rules
  double strike = 0.0;    // strikePrice
  double position = 0.0;  // signed contracts held; |position| is the largest size
};

// Field name -> message, in field order, at most one message per field.
using FieldMessages = std::vector<std::pair<std::string, std::string>>;

// The five field names in the order they are checked and shown.
inline constexpr std::string_view kValidatedFields[] = {
    engine::setting::kPositionSize, engine::setting::kEntryTrigger, engine::setting::kEntryExec,
    engine::setting::kSlTrigger, engine::setting::kSlExec};

// A form number: after blanks are trimmed, an optional sign, digits with at most one decimal
// point, and an optional exponent ("150", "-2.5", ".5", "1.5e2"), whose value is a finite
// double. Words such as "inf" or "nan", digit separators, decimal commas and values beyond
// the range of a double ("1e400") are no number.
std::optional<double> read_form_number(std::string_view text);

// The messages for the five texts of `config` (a missing setting reads as empty):
// "Required field" for each blank field, and nothing else then; otherwise "Invalid number"
// for each text that is no form number, and nothing else then; otherwise the range rules of
// the position's right. Empty when the form may start a strategy.
FieldMessages validate_strategy_texts(const ValidationPosition& position,
                                      const engine::StrategyConfig& config);

}  // namespace tarnwick::gui
