/*
 * Passes the form's settings through three stages, each entered only when the one before found
 * nothing, so the range comparisons work only on texts that read as numbers. The range stage
 * measures each price against the strike or a neighbouring price, with the put's comparisons
 * mirroring the call's. It keeps no state between calls.
 */
#include "gui/strategy_validation.h"

#include <cmath>

#include "base/text_format.h"

namespace tarnwick::gui {
namespace {

// A setting that is absent counts the same as one holding only blanks.
bool is_blank(const engine::StrategySettings& settings, std::string_view name) {
  const std::string* text = engine::find_setting(settings.texts(), name);
  return !text || text::strip_blanks(*text).empty();
}

}  // namespace

FieldMessages validate_strategy_texts(const ValidationPosition& position,
                                      const engine::StrategySettings& settings) {
  FieldMessages messages;
  for (std::string_view field : kValidatedFields)
    if (is_blank(settings, field)) messages.emplace_back(std::string(field), "Required field");
  if (!messages.empty()) return messages;

  for (std::string_view field : kValidatedFields)
    if (!settings.reads(field)) messages.emplace_back(std::string(field), "Invalid number");
  if (!messages.empty()) return messages;

  const double position_size = settings.contracts();
  const double entry_trigger = settings.entry_trigger();
  const double entry_exec = settings.entry_exec();
  const double sl_trigger = settings.sl_trigger();
  const double sl_exec = settings.sl_exec();
  // A short position is negative, so -3 allows sizes up to 3. With 0 held no size passes: 1 is
  // already above the limit.
  const double max_position = std::fabs(position.position);
  const double strike = position.strike;
  const bool call = position.right == "C";
  const auto fail = [&](std::string_view field, std::string message) {
    messages.emplace_back(std::string(field), std::move(message));
  };

  // The else keeps this field to one message; a fractional size such as 1.5 passes when 2 are
  // held.
  if (position_size < 1)
    fail(engine::setting::kPositionSize, "Must be ≥ 1");
  else if (position_size > max_position)
    fail(engine::setting::kPositionSize, "Must be ≤ " + text::float_text(max_position));
  // With strike 100, entry trigger 100, entry exec 101, stop trigger 99 and stop exec 98 pass;
  // only the strike may be equalled.
  if (call) {
    if (entry_trigger < strike)
      fail(engine::setting::kEntryTrigger, "Must be ≥ strike (" + text::float_text(strike) + ")");
    if (entry_exec <= entry_trigger) fail(engine::setting::kEntryExec, "Must be > trigger price");
    if (sl_trigger >= entry_trigger)
      fail(engine::setting::kSlTrigger,
           "Must be < entry trigger (" + text::float_text(entry_trigger) + ")");
    if (sl_exec >= sl_trigger) fail(engine::setting::kSlExec, "Must be < trigger price");
  } else {
    // Mirrored for strike 100: 100, 99, 101 and 102 pass in the same field order.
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
