// The status mark of a panel header in its own colour. The fonts that carry 🟢 🟡 🔴 on X11
// draw them as monochrome circles told apart only by their hatching, so the header draws a
// coloured disc over the emoji's glyph. The label's text keeps the emoji, and so do the
// console, the session log and the files: only what the screen shows changes.
#pragma once

#include <string>
#include <string_view>

#include "gui/tk/widget.h"

namespace tarnwick::gui {

struct StatusMarkColours {
  const char* fill = nullptr;     // nullptr: the emoji has no mark of its own colour
  const char* outline = nullptr;
};

// 🟢 green, 🟡 yellow, 🔴 red; any other text, ⚪ among them, none: the fonts draw ⚪ as the
// plain circle it is, and a panel without a strategy, the common case, gets no extra widget.
StatusMarkColours status_mark_colours(std::string_view emoji);

// Draws the mark of `emoji` over its glyph in `line`, a header label whose text starts with
// `arrow`, two blanks and the emoji. The disc is a child of the label: a click or a wheel turn
// on it goes to the label's own bindings. An emoji without a colour hides the disc.
void draw_status_mark(const tk::Widget& line, const std::string& arrow, const std::string& emoji);

// Windows: Tk there finds no font for a character beyond U+FFFF and draws the 📊 of a panel's
// second header line as two empty boxes, so a small bar chart in the line's colour is drawn
// over them, a child of the label as the disc is. Elsewhere the fonts draw 📊 and nothing is
// done. Call it after every change of the line's text or colour.
void draw_chart_mark(const tk::Widget& line);

}  // namespace tarnwick::gui
