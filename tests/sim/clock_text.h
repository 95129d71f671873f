// The wall clock as the simulated broker writes it into its messages.
#pragma once

#include <string>

namespace tarnwick::sim {

enum class Zone { kLocal, kUtc };

// Now, written with std::strftime's `format` (text up to 63 characters).
std::string clock_text(const char* format, Zone zone);

}  // namespace tarnwick::sim
