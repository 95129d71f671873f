/*
 * Builds the newline-terminated notice for lines the console did not show; a count of 1 has its
 * own wording, 0 takes the plural.
 */
#include "app/console_notice.h"

namespace tarnwick::app {

std::string console_dropped_notice(unsigned long long lines) {
  const std::string count = std::to_string(lines);
  if (lines == 1) {
    return "⚠️ 1 console line was not shown (the console reader was too slow); the session log has it\n";
  }
  return "⚠️ " + count +
         " console lines were not shown (the console reader was too slow); the session log has them\n";
}

}  // namespace tarnwick::app
