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

std::string OrderLogLines::text() const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tarnwick::gui
