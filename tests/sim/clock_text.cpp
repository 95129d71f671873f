/*
 * Formats the current time in the chosen zone; the Windows and POSIX conversion calls take their
 * arguments in opposite order.
 */
#include "sim/clock_text.h"

#include <ctime>

namespace tarnwick::sim {

std::string clock_text(const char* format, Zone zone) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  if (zone == Zone::kUtc) {
    gmtime_s(&tm, &t);
  } else {
    localtime_s(&tm, &t);
  }
#else
  if (zone == Zone::kUtc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
#endif
  char buf[64];
  // Zero means an empty result or one over 63 characters, when buf's contents are unspecified.
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
  return buf;
}

}  // namespace tarnwick::sim
