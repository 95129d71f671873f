// The rules a position's five hedge settings must meet before a strategy may start on them,
// as a pure function of the position and the settings read from the form; the window shows
// its messages beside the fields.
#pragma once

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

// The messages for the five settings as read (a missing setting reads as empty): "Required
// field" for each blank text, and nothing else then; otherwise "Invalid number" for each text
// that is no number (base/number_text.h, the reader the engine's orders use too), and nothing
// else then; otherwise the range rules of the position's right, on the numbers read. Empty
// when the form may start a strategy.
FieldMessages validate_strategy_texts(const ValidationPosition& position,
                                      const engine::StrategySettings& settings);

}  // namespace tarnwick::gui
