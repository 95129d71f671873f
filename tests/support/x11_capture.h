// What the screen shows of a window: its pixels read back from the X server, so that a test
// can tell what was drawn rather than what a widget was told to draw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Capture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row

  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  // The part from (x, y), `w` by `h`, cut to the capture.
  Capture crop(int x, int y, int w, int h) const;
  // Pixels that differ from `other` at the same place (sizes must match; else all count).
  int differing(const Capture& other) const;
};

// The pixels of the X window `window_id` (as Tk's "winfo id" gives it) on $DISPLAY; nullopt
// when the display cannot be opened or the window is not viewable.
std::optional<Capture> capture_window(unsigned long window_id);

}  // namespace tarnwick::testing
