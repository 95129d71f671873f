#include "gui/position_panel.h"

namespace tarnwick::gui {

void OrderLogLines::append(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines_.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (needs_trim(lines_.size(), kept_)) lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(kept_));
}

std::size_t OrderLogLines::after_adding(std::size_t lines, std::size_t added, std::size_t kept) {
  // Each trim leaves `kept` lines, and the box grows again from there.
  const std::size_t at_trim = kept + kept / 10;
  if (added == 0 || lines + added < at_trim) return lines + added;
  const std::size_t to_first = lines < at_trim ? at_trim - lines : 1;  // lines added up to the first trim
  const std::size_t after_first = added - to_first;
  return kept + after_first % (at_trim - kept);
}

std::string OrderLogLines::text() const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tarnwick::gui
