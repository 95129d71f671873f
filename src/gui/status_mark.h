// The status mark of a panel header in its own colour. The fonts that carry 🟢 🟡 🔴 on X11
// draw them as monochrome circles told apart only by their hatching, so the header draws a
// coloured disc over the emoji's glyph. The label's text keeps the emoji, and so do the
// console, the session log and the files: only what the screen shows changes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "gui/tk/interp.h"
#include "gui/tk/widget.h"

namespace tarnwick::gui {

struct StatusMarkColours {
  const char* fill = nullptr;     // nullptr: the emoji has no mark of its own colour
  const char* outline = nullptr;
};

// 🟢 green, 🟡 yellow, 🔴 red; any other text, ⚪ among them, none: the fonts draw ⚪ as the
// plain circle it is, and a panel without a strategy, the common case, gets no extra widget.
StatusMarkColours status_mark_colours(std::string_view emoji);

// What the mark of one header line shows now: kept with its panel, so that a redraw does only
// what differs.
struct StatusMarkShown {
  bool made = false;        // the disc exists (placed or not)
  std::string arrow;        // the arrow its place was found for
  std::string emoji;        // the emoji it is drawn for; "" while no disc is shown
  int inset = -1;           // the label's padding before its text, once found
};

// Draws the marks of the header lines. The disc's place follows from the label's padding and the
// width of the arrow and two blanks, its size from the emoji's glyph and the font's line height:
// all measured once and kept, since the fonts do not change while the window runs. Its colours
// stay allocated in a palette that is never shown, so that a disc changing colour costs the X
// server no round trip (Tk frees a colour that nothing uses and asks the server again for it).
class StatusMarks {
 public:
  explicit StatusMarks(tk::Interp& ip);
  StatusMarks(const StatusMarks&) = delete;
  StatusMarks& operator=(const StatusMarks&) = delete;

  // Draws the mark of `emoji` over its glyph in `line`, a header label whose text starts with
  // `arrow`, two blanks and the emoji; `shown` is what the line's mark shows and is brought up
  // to date. The disc is a child of the label: a click or a wheel turn on it goes to the label's
  // own bindings. An emoji without a colour hides the disc. True when the disc was made now.
  bool draw(const tk::Widget& line, StatusMarkShown& shown, const std::string& arrow, const std::string& emoji);

 private:
  int text_width(const tk::Obj& font, const std::string& text);
  int line_height(const tk::Obj& font);

  tk::Interp& ip_;
  std::map<std::pair<std::string, std::string>, int> widths_;  // (font, text) -> pixels
  std::map<std::string, int> line_heights_;                     // font -> pixels
  std::string background_;                                      // the discs' canvas background
};

// Windows: Tk there finds no font for a character beyond U+FFFF and draws the 📊 of a panel's
// second header line as two empty boxes, so a small bar chart in the line's colour is drawn
// over them, a child of the label as the disc is. Elsewhere the fonts draw 📊 and nothing is
// done. Call it after every change of the line's text or colour.
void draw_chart_mark(const tk::Widget& line);

// Windows: the 🎉 of a label's text (the update dialog's headline) gets a small party popper
// drawn over its empty boxes, as the 📊 gets its chart. Elsewhere nothing is done.
void draw_party_mark(const tk::Widget& line);

}  // namespace tarnwick::gui
