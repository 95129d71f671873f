// One position panel on screen: its stable identity, the position it was built for, whether it
// is open, and the widgets and text variables that make it. Everything the window knows of a
// panel lives here; the window reaches a panel by id, by its current index or, through its key
// map, by position key (PanelList).
//
// The header (two lines that open and close the panel) and the form's text variables are made
// with the panel. The detail area (form widgets, buttons, price box, order log) is made when it
// is first needed, mostly when the panel is first opened: until then the panel keeps what the
// area would show (the latest price text, the order log's lines, the form's messages), and the
// area shows it from the moment it is made.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ib_app.h"
#include "engine/records.h"
#include "gui/panel_texts.h"
#include "gui/status_mark.h"
#include "gui/tk/variable.h"
#include "gui/tk/widget.h"

namespace tarnwick::gui {

// Counts up from 1 for the life of the window and is never reused: a panel built again by a
// rebuild gets a new id, so a callback of the old panel never finds the new one.
using PanelId = std::uint64_t;

// The five form fields, in row order.
inline constexpr const char* kFormFields[] = {"position_size", "entry_trigger", "entry_exec",
                                              "sl_trigger", "sl_exec"};

inline constexpr const char* kWaitingForPrices = "Waiting for price data...";

// The lines of an order-log box, kept to its most recent ones as the box keeps them: the oldest
// go in batches once it holds a tenth more than `kept`.
class OrderLogLines {
 public:
  explicit OrderLogLines(std::size_t kept) : kept_(kept) {}
  // Whether a box of `lines` lines is trimmed now.
  static bool needs_trim(std::size_t lines, std::size_t kept) { return lines >= kept + kept / 10; }
  // Appends text that ends with a line break (several lines at once when it holds more).
  void append(std::string_view text);
  // How many lines a box of `lines` lines holds after `added` more, each trimmed as it came.
  static std::size_t after_adding(std::size_t lines, std::size_t added, std::size_t kept);
  std::size_t size() const { return lines_.size(); }
  // Every line, each followed by a line break.
  std::string text() const;
  void clear() { lines_.clear(); }

 private:
  std::size_t kept_;
  std::deque<std::string> lines_;
};

// The widgets of the detail area, made together.
struct PanelDetails {
  tk::Widget detail_frame;
  tk::Widget left_config;
  tk::Widget control_frame;
  tk::Widget price_label;
  tk::Widget logs_text;  // the order-log box on screen, read-only ("-state disabled")
  // A peer of the order-log box that is never shown: lines are written through it, so that the
  // box on screen keeps its state. Switching the box's state for each write would make Tk lay
  // out and measure every line the box holds again.
  tk::Widget log_writer;
  std::map<std::string, tk::Widget> entries;       // field -> its entry
  std::map<std::string, tk::Widget> error_labels;  // field -> its error label (a panel built not active)
  // (Pause, Resume) of a panel built active or started, (Start, none) otherwise.
  std::pair<tk::Widget, std::optional<tk::Widget>> controls;
  std::size_t log_lines = 0;  // the lines the box holds
  // Lines written while the window's queued work runs, written into the box in one go when that
  // work is done (a fill's reports bring a dozen lines in one piece of work).
  std::string log_gathered;
  std::size_t log_gathered_lines = 0;
};

struct PositionPanel {
  PanelId id = 0;
  engine::PositionKey key;  // of the record the panel was built for; an update never changes it
  int index = 0;            // the current index; a removal before it lowers it
  bool active = false;      // built for a saved strategy holding a broker order
  // A second panel for a key that an earlier panel already shows: shown, but its controls act
  // on nothing, since the key's strategy belongs to the first panel.
  bool read_only = false;
  bool expanded = false;    // the detail area is shown
  // The form takes typing: no strategy yet, or one whose settings must be fixed before Resume
  // (which then takes them). A strategy's form otherwise only shows what it runs with.
  bool form_editable = false;

  // "." + "p<id>" under the panel area; every widget of the panel lies below it.
  std::string path;
  std::optional<tk::Widget> container_frame;
  std::optional<tk::Widget> header_frame;
  std::optional<tk::Widget> header_content_frame;
  std::optional<tk::Widget> header_line1;
  std::optional<tk::Widget> header_line2;
  // Field name -> the field's text variable, made with the panel.
  std::map<std::string, tk::Variable> fields;

  // The detail area, once made.
  std::optional<PanelDetails> details;
  // What the detail area shows, kept whether or not it is made yet.
  std::string price_text = kWaitingForPrices;
  std::map<std::string, std::string> error_texts;  // field -> its message ("" for none)
  // The order log's lines until its box is made; the box holds them from then on.
  OrderLogLines pending_log{engine::kOrderLogLinesKept};
  bool log_written = false;  // lines came after the opening ones (the box shows its newest)
  bool log_scroll_pending = false;  // the box scrolls to its newest line when the loop is next idle
  // The box follows new lines: true until the trader scrolls it back from its end, true again once
  // he scrolls it to its end. Only his own scrolling moves it: a box laid out anew (opened, made
  // wider or narrower) keeps following.
  bool log_follows = true;
  // What the status mark on the first header line shows.
  StatusMarkShown mark;
  // The first header line as the window's queued work last wrote it, not shown yet: the line and
  // its mark are drawn once that work is done, with the last text it wrote (the controls write the
  // line's short form and the status its own form right after, for each report of an order).
  struct HeaderLine1 {
    std::string text, arrow, emoji;
  };
  std::optional<HeaderLine1> line1_gathered;
  // The second header line the same way, and what its label shows (written only when it changes).
  std::optional<HeaderLine2> line2_gathered;
  HeaderLine2 line2_shown;
  bool writes_gathered = false;  // the panel has gathered writes
};

}  // namespace tarnwick::gui
