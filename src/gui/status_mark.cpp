#include "gui/status_mark.h"

#include <algorithm>

#include "gui/tk/interp.h"

namespace tarnwick::gui {

StatusMarkColours status_mark_colours(std::string_view emoji) {
  if (emoji == "🟢") return {"#2ea043", "#1a6b2a"};
  if (emoji == "🟡") return {"#f5c518", "#a07c00"};
  if (emoji == "🔴") return {"#d93025", "#8c1c14"};
  return {};
}

StatusMarks::StatusMarks(tk::Interp& ip) : ip_(ip) {
  // Never shown: it only holds every disc colour, so that none is freed while the window runs.
  const tk::Widget palette = tk::Widget::create(ip_, "canvas", ".status_mark_palette", {"-width", 1, "-height", 1});
  for (const char* emoji : {"🟢", "🟡", "🔴"}) {
    const StatusMarkColours colours = status_mark_colours(emoji);
    palette.call("create", {"oval", 0, 0, 1, 1, "-fill", colours.fill, "-outline", colours.outline});
  }
}

int StatusMarks::text_width(const tk::Obj& font, const std::string& text) {
  const auto key = std::make_pair(font.str(), text);
  if (const auto found = widths_.find(key); found != widths_.end()) return found->second;
  const int width = static_cast<int>(ip_.call({"font", "measure", font, text}).to_int());
  widths_.emplace(key, width);
  return width;
}

int StatusMarks::line_height(const tk::Obj& font) {
  const std::string key = font.str();
  if (const auto found = line_heights_.find(key); found != line_heights_.end()) return found->second;
  const int height = static_cast<int>(ip_.call({"font", "metrics", font, "-linespace"}).to_int());
  line_heights_.emplace(key, height);
  return height;
}

bool StatusMarks::draw(const tk::Widget& line, StatusMarkShown& shown, const std::string& arrow,
                       const std::string& emoji) {
  const std::string path = line.path() + ".mark";
  tk::Widget mark(ip_, path);
  const StatusMarkColours colours = status_mark_colours(emoji);
  if (!colours.fill) {
    if (!shown.emoji.empty()) ip_.call({"place", "forget", path});
    shown.emoji.clear();
    return false;
  }
  const tk::Obj font = line.cget("-font");
  if (shown.inset < 0) {
    // The label's padding lies evenly on both sides of its text; it does not change with the text.
    const int text = static_cast<int>(ip_.call({"font", "measure", font, line.cget("-text")}).to_int());
    shown.inset = std::max(0, (static_cast<int>(line.winfo("reqwidth").to_int()) - text) / 2);
  }
  bool made_now = false;
  if (!shown.made) {
    if (background_.empty()) background_ = ip_.call({"ttk::style", "lookup", "TLabel", "-background"}).str();
    mark = tk::Widget::create(ip_, "canvas", path,
                              {"-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2", "-background",
                               background_});
    // Clicks and wheel turns on the disc are the label's.
    ip_.call({"bindtags", path, tk::Obj::list({line.path(), "all"})});
    mark.call("create", {"oval", 0, 0, 0, 0, "-tags", "disc"});
    shown.made = made_now = true;
    shown.emoji.clear();
  }
  const bool placed = !shown.emoji.empty();
  if (emoji != shown.emoji) {
    const int glyph_width = text_width(font, emoji);
    const int height = line_height(font);
    const int diameter = std::max(8, std::min(glyph_width, height) - 2);
    if (!placed || glyph_width != text_width(font, shown.emoji)) mark.configure({"-width", glyph_width, "-height", height});
    const int left = (glyph_width - diameter) / 2;
    const int top = (height - diameter) / 2;
    mark.call("coords", {"disc", left, top, left + diameter, top + diameter});
    mark.call("itemconfigure", {"disc", "-fill", colours.fill, "-outline", colours.outline});
  }
  if (!placed || arrow != shown.arrow)
    mark.place({"-x", shown.inset + text_width(font, arrow + "  "), "-rely", 0.5, "-anchor", "w"});
  shown.arrow = arrow;
  shown.emoji = emoji;
  return made_now;
}

#if defined(_WIN32)
namespace {

// A canvas of the emoji's width and the line's height, placed over the emoji's place in the
// label's text and emptied for `paint`; its clicks and wheel turns are the label's. Without
// the emoji in the text the mark is taken away. `paint` gets the canvas, the label and the
// side of the square, centred on the line, to draw in: (left, top) to (left + side, top + side).
template <typename Paint>
void mark_emoji(const tk::Widget& line, std::string_view emoji, const std::string& name, Paint paint) {
  tk::Interp& ip = line.interp();
  const std::string path = line.path() + "." + name;
  tk::Widget mark(ip, path);
  const std::string text = line.cget("-text").str();
  const std::size_t at = text.find(emoji);
  if (at == std::string::npos) {
    if (mark.exists()) ip.call({"place", "forget", path});
    return;
  }
  const tk::Obj font = line.cget("-font");
  const auto measure = [&](std::string_view part) {
    return static_cast<int>(ip.call({"font", "measure", font, std::string(part)}).to_int());
  };
  const int width = std::max(8, measure(emoji));
  const int height = static_cast<int>(ip.call({"font", "metrics", font, "-linespace"}).to_int());
  const int inset = std::max(0, (static_cast<int>(line.winfo("reqwidth").to_int()) - measure(text)) / 2);
  const int x = inset + measure(std::string_view(text).substr(0, at));
  if (!mark.exists()) {
    mark = tk::Widget::create(ip, "canvas", path,
                              {"-highlightthickness", 0, "-borderwidth", 0, "-cursor", line.cget("-cursor"),
                               "-background", ip.call({"ttk::style", "lookup", "TLabel", "-background"})});
    ip.call({"bindtags", path, tk::Obj::list({line.path(), "all"})});  // its clicks are the label's
  }
  mark.configure({"-width", width, "-height", height});
  mark.call("delete", {"all"});
  const int side = std::max(6, std::min(width, height) - 2);
  paint(mark, (width - side) / 2, (height - side) / 2, side);
  mark.place({"-x", x, "-rely", 0.5, "-anchor", "w"});
}

}  // namespace
#endif

void draw_chart_mark([[maybe_unused]] const tk::Widget& line) {
#if defined(_WIN32)
  mark_emoji(line, "📊", "chart", [&](tk::Widget& mark, int left, int top, int side) {
    const tk::Obj colour = line.cget("-foreground");
    // Three rising bars on a base line, filled without an outline (an outline widens a bar
    // by a pixel on each side), with a blank of at least one pixel between them.
    const int gap = std::max(1, side / 8);
    const int bar = std::max(1, (side - 2 * gap) / 3);
    const int x0 = left + (side - 3 * bar - 2 * gap) / 2;
    const int bottom = top + side;
    for (int i = 0; i < 3; ++i) {
      const int x = x0 + i * (bar + gap);
      const int bar_top = bottom - side * (i + 2) / 4;
      mark.call("create", {"rectangle", x, bar_top, x + bar, bottom, "-fill", colour, "-outline", ""});
    }
    mark.call("create", {"line", left, bottom, left + side, bottom, "-fill", colour});
  });
#endif
}

void draw_party_mark([[maybe_unused]] const tk::Widget& line) {
#if defined(_WIN32)
  mark_emoji(line, "🎉", "party", [](tk::Widget& mark, int left, int top, int side) {
    const auto at = [&](double fx, double fy) {
      return std::make_pair(left + static_cast<int>(fx * side + 0.5), top + static_cast<int>(fy * side + 0.5));
    };
    // A golden cone, its tip at the bottom left, its mouth to the top right...
    const auto [tip_x, tip_y] = at(0.02, 0.98);
    const auto [a_x, a_y] = at(0.22, 0.30);
    const auto [b_x, b_y] = at(0.70, 0.78);
    mark.call("create", {"polygon", tip_x, tip_y, a_x, a_y, b_x, b_y, "-fill", "#f2b233", "-outline", "#b07a10"});
    // ...and the confetti flying out of it.
    struct Piece {
      double x, y;
      const char* colour;
    };
    const Piece pieces[] = {{0.45, 0.10, "#d93025"}, {0.80, 0.18, "#1f6feb"}, {0.62, 0.38, "#2ea043"},
                            {0.90, 0.52, "#d93025"}, {0.30, 0.02, "#a142f4"}, {0.95, 0.85, "#f5c518"}};
    const int dot = std::max(2, side / 7);
    for (const Piece& piece : pieces) {
      const auto [x, y] = at(piece.x, piece.y);
      mark.call("create", {"rectangle", x - dot / 2, y - dot / 2, x - dot / 2 + dot, y - dot / 2 + dot, "-fill",
                           piece.colour, "-outline", ""});
    }
  });
#endif
}

}  // namespace tarnwick::gui
