/*
 * Trims a typed port, takes off one optional sign and reads the digits by hand, answering with the
 * number or one of two messages.
 */
#include "gui/port_rule.h"

namespace tarnwick::gui {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string trim_blanks(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

PortCheck check_port_text(std::string_view text) {
  const std::string trimmed = trim_blanks(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Blank text and a lone sign both end here.
  if (digits.empty()) return {std::nullopt, kPortNotANumber};
  long value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, kPortNotANumber};
    // Adding up stops once the value passes the maximum, so a long number cannot overflow, yet
    // later characters are still checked: "99999x" is not a number, "99999" is out of range.
    if (!too_large) {
      value = value * 10 + (c - '0');
      too_large = value > kMaxPort;  // beyond the range, the rest of the digits cannot help
    }
  }
  if (too_large || (negative && value != 0) || value < kMinPort) {
    return {std::nullopt, kPortOutOfRange};
  }
  return {static_cast<int>(value), {}};
}

}  // namespace tarnwick::gui
