/*
 * Wraps the platform's calls for local time and its formatting.
 */
#include "base/local_time.h"

namespace tarnwick::base {

std::tm local_time(std::time_t when) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &when);
#else
  localtime_r(&when, &tm);
#endif
  return tm;
}

std::tm local_now() { return local_time(std::time(nullptr)); }

std::string format_time(const std::tm& tm, const char* format) {
  char buf[64];
  // On 0 the buffer's contents are unspecified, so it is not read.
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
  return buf;
}

}  // namespace tarnwick::base
