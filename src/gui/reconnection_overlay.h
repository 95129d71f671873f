// The blocking reconnection overlay: an opaque dark layer over the whole main window with
// a centred box that says the connection is lost, shows the reconnection's state and
// offers a port change. While it is up it holds the pointer grab, so nothing under it can
// be clicked, and the keyboard focus, with Tab moving only between its own entry and
// button, so no covered control can be worked from the keyboard either.
#pragma once

#include <functional>

#include "gui/tk/interp.h"
#include "gui/tk/variable.h"
#include "gui/tk/widget.h"

namespace tarnwick::gui {

struct ReconnectionOverlay {
  tk::Widget frame;         // the outermost frame, placed over the whole window
  tk::Widget status_label;  // "Attempting to reconnect...", then the loop's texts
  tk::Widget progress;      // indeterminate bar, moving from the start
  tk::Widget port_entry;
  tk::Widget change_port_button;
  tk::Variable port_var;    // the entry's text, first the port in use

  // The frame's path; a second overlay cannot be made while one exists.
  static constexpr const char* kPath = ".reconnection_overlay";

  // Builds the overlay over `root` (whose children it covers), the entry showing `port`;
  // the button calls `on_change_port` with the overlay. Throws on a toolkit failure,
  // leaving whatever it had built for the caller to take off (see remove).
  static ReconnectionOverlay build(const tk::Widget& root, int port,
                                   std::function<void(const ReconnectionOverlay&)> on_change_port);

  // Takes the overlay, whole or partly built, off the window: destroys its frame if it
  // exists, and when the toolkit refuses that, releases its grab and unplaces it, so that it
  // covers nothing. Throws only when the frame still covers the window.
  static void remove(tk::Interp& interp);
};

}  // namespace tarnwick::gui
