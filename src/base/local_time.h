// Local wall-clock time and its text, the same on every platform.
#pragma once

#include <ctime>
#include <string>

namespace tarnwick::base {

// `when` broken down in the local time zone (thread-safe, unlike std::localtime).
std::tm local_time(std::time_t when);

// The local time now.
std::tm local_now();

// `tm` written with std::strftime's `format` (text up to 63 characters).
std::string format_time(const std::tm& tm, const char* format);

}  // namespace tarnwick::base
