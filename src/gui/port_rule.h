// The check both port editors apply to a typed port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::gui {

inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;
inline constexpr const char* kPortNotANumber = "Port must be a valid number";
inline constexpr const char* kPortOutOfRange = "Port must be between 1024 and 65535";

// A valid port, or the refusal's message.
struct PortCheck {
  std::optional<int> port;
  std::string error;
};

// The text without white space at either end.
std::string trim_blanks(std::string_view text);

// Trimmed, the text must be a whole decimal number with an optional sign, from 1024 to
// 65535; a number of any length outside that range is refused as out of range.
PortCheck check_port_text(std::string_view text);

}  // namespace tarnwick::gui
