// Local wall-clock readings without a time zone, as the update checker stores them, and
// their ISO 8601 text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::updater {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
// Gives the local time now; tests set their own.
using LocalClock = std::function<LocalTime()>;

// The system's local time now, to the microsecond.
LocalTime local_now();

// YYYY-MM-DDTHH:MM:SS, followed by "." and six digits of microseconds unless they are 0.
std::string iso_text(LocalTime time);

// Reads YYYY-MM-DD, optionally followed by "T" or a blank and HH:MM, HH:MM:SS or
// HH:MM:SS with a fraction of one to six digits. Throws std::invalid_argument for any
// other text, a zone designator or UTC offset included.
LocalTime parse_iso_local(std::string_view text);

}  // namespace tarnwick::updater
