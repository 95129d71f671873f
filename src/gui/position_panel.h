// One position panel on screen: its stable identity, the position it was built for and the
// widgets and text variables that make it. The window's per-panel maps reach the same widgets
// by the panel's current index; this record is how a panel's own callbacks reach it, by id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/records.h"
#include "gui/tk/variable.h"
#include "gui/tk/widget.h"

namespace tarnwick::gui {

// Counts up from 1 for the life of the window and is never reused: a panel built again by a
// rebuild gets a new id, so a callback of the old panel never finds the new one.
using PanelId = std::uint64_t;

// The five form fields, in row order.
inline constexpr const char* kFormFields[] = {"position_size", "entry_trigger", "entry_exec",
                                              "sl_trigger", "sl_exec"};

struct PositionPanel {
  PanelId id = 0;
  engine::PositionKey key;  // of the record the panel was built for; an update never changes it
  int index = 0;            // the current index; the re-indexing after a removal lowers it
  bool active = false;      // built for a saved strategy holding a broker order
  // A second panel for a key that an earlier panel already shows: shown, but its controls act
  // on nothing, since the key's strategy belongs to the first panel.
  bool read_only = false;

  // "." + "p<id>" under the panel area; every widget of the panel lies below it.
  std::string path;
  std::optional<tk::Widget> container_frame;
  std::optional<tk::Widget> header_frame;
  std::optional<tk::Widget> header_content_frame;
  std::optional<tk::Widget> header_line1;
  std::optional<tk::Widget> header_line2;
  std::optional<tk::Widget> detail_frame;
  std::optional<tk::Widget> left_config;
  std::optional<tk::Widget> control_frame;
  std::optional<tk::Widget> price_label;
  std::optional<tk::Widget> logs_text;
  // Field name -> the field's text variable (also in config_widgets under the index).
  std::map<std::string, tk::Variable> fields;
};

}  // namespace tarnwick::gui
