#include "platform/process_spawn.h"

namespace tarnwick::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  // Backslashes count only before a quote: each run of them is doubled there, and
  // doubled at the end too, where the closing quote follows.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const Command& command) {
  std::string line = quote_windows_argument(command.program);
  for (const auto& arg : command.args) line += " " + quote_windows_argument(arg);
  return line;
}

}  // namespace tarnwick::platform
