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

void draw_status_mark(const tk::Widget& line, const std::string& arrow, const std::string& emoji) {
  tk::Interp& ip = line.interp();
  const std::string path = line.path() + ".mark";
  tk::Widget mark(ip, path);
  const StatusMarkColours colours = status_mark_colours(emoji);
  if (!colours.fill) {
    if (mark.exists()) ip.call({"place", "forget", path});
    return;
  }
  const tk::Obj font = line.cget("-font");
  const auto measure = [&](const std::string& text) {
    return static_cast<int>(ip.call({"font", "measure", font, text}).to_int());
  };
  const std::string text = line.cget("-text").str();
  const int glyph_width = measure(emoji);
  const int line_height = static_cast<int>(ip.call({"font", "metrics", font, "-linespace"}).to_int());
  // The label's padding lies evenly on both sides of its text.
  const int inset = std::max(0, (static_cast<int>(line.winfo("reqwidth").to_int()) - measure(text)) / 2);
  const int x = inset + measure(arrow + "  ");
  const int diameter = std::max(8, std::min(glyph_width, line_height) - 2);
  if (!mark.exists()) {
    mark = tk::Widget::create(ip, "canvas", path,
                              {"-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2", "-background",
                               ip.call({"ttk::style", "lookup", "TLabel", "-background"})});
    // Clicks and wheel turns on the disc are the label's.
    ip.call({"bindtags", path, tk::Obj::list({line.path(), "all"})});
  }
  mark.configure({"-width", glyph_width, "-height", line_height});
  mark.call("delete", {"all"});
  const int left = (glyph_width - diameter) / 2;
  const int top = (line_height - diameter) / 2;
  mark.call("create", {"oval", left, top, left + diameter, top + diameter, "-fill", colours.fill, "-outline",
                       colours.outline});
  mark.place({"-x", x, "-rely", 0.5, "-anchor", "w"});
}

void draw_chart_mark([[maybe_unused]] const tk::Widget& line) {
#if defined(_WIN32)
  constexpr std::string_view kChart = "📊";
  tk::Interp& ip = line.interp();
  const std::string path = line.path() + ".chart";
  tk::Widget mark(ip, path);
  const std::string text = line.cget("-text").str();
  const std::size_t at = text.find(kChart);
  if (at == std::string::npos) {
    if (mark.exists()) ip.call({"place", "forget", path});
    return;
  }
  const tk::Obj font = line.cget("-font");
  const auto measure = [&](std::string_view part) {
    return static_cast<int>(ip.call({"font", "measure", font, std::string(part)}).to_int());
  };
  const int width = std::max(8, measure(kChart));
  const int height = static_cast<int>(ip.call({"font", "metrics", font, "-linespace"}).to_int());
  const int inset = std::max(0, (static_cast<int>(line.winfo("reqwidth").to_int()) - measure(text)) / 2);
  const int x = inset + measure(std::string_view(text).substr(0, at));
  if (!mark.exists()) {
    mark = tk::Widget::create(ip, "canvas", path,
                              {"-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2", "-background",
                               ip.call({"ttk::style", "lookup", "TLabel", "-background"})});
    ip.call({"bindtags", path, tk::Obj::list({line.path(), "all"})});  // its clicks are the label's
  }
  mark.configure({"-width", width, "-height", height});
  mark.call("delete", {"all"});
  const tk::Obj colour = line.cget("-foreground");
  // Three rising bars on a base line, in a square of the glyph's width centred on the line.
  const int side = std::min(width, height) - 2;
  const int left = (width - side) / 2;
  const int bottom = (height + side) / 2;
  const int bar = std::max(2, side / 5);
  const int gap = (side - 3 * bar) / 4;
  for (int i = 0; i < 3; ++i) {
    const int x0 = left + gap + i * (bar + gap);
    const int top = bottom - side * (i + 2) / 4;
    mark.call("create", {"rectangle", x0, top, x0 + bar, bottom, "-fill", colour, "-outline", colour});
  }
  mark.call("create", {"line", left, bottom, left + side, bottom, "-fill", colour});
  mark.place({"-x", x, "-rely", 0.5, "-anchor", "w"});
#endif
}

}  // namespace tarnwick::gui
