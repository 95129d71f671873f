/*
 * Reads a window's pixels from the X server into an array of 0 to 255 colour values, and cuts out
 * or compares such arrays. capture_window opens and closes its own display connection on each
 * call. The Capture it returns owns its pixels, so crop and differing work without a display.
 */
#include "support/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>

namespace tarnwick::testing {

Capture Capture::crop(int x, int y, int w, int h) const {
  Capture part;
  // Both edges are clamped and the size is the distance between them: on a capture 100 wide, x =
  // 90 and w = 20 give x0 = 90 and a width of 100 - 90 = 10.
  const int x0 = std::clamp(x, 0, width), y0 = std::clamp(y, 0, height);
  part.width = std::clamp(x + w, 0, width) - x0;
  part.height = std::clamp(y + h, 0, height) - y0;
  for (int row = 0; row < part.height; ++row)
    for (int col = 0; col < part.width; ++col) part.pixels.push_back(at(x0 + col, y0 + row));
  return part;
}

int Capture::differing(const Capture& other) const {
  if (width != other.width || height != other.height) return std::max(width * height, other.width * other.height);
  int n = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) n += pixels[i] != other.pixels[i];
  return n;
}

std::optional<Capture> capture_window(unsigned long window_id) {
  Display* display = XOpenDisplay(std::getenv("DISPLAY"));
  if (!display) return std::nullopt;
  std::optional<Capture> result;
  XWindowAttributes attributes;
  // XGetImage on a window that is not viewable raises an X error, which by default ends the
  // process, so the map state is checked first.
  if (XGetWindowAttributes(display, window_id, &attributes) && attributes.map_state == IsViewable) {
    XImage* image = XGetImage(display, window_id, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image) {
      Capture capture;
      capture.width = attributes.width;
      capture.height = attributes.height;
      const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1UL)) mask >>= 1, ++shift;
        // Scales the colour's bits to 0..255. A mask of 0xF800 becomes 0x1F with a shift of 11, so
        // a field of 16 gives 16 * 255 / 31 = 131 and a field of 31 gives 255. A zero mask gives 0
        // instead of a division by zero.
        return mask ? static_cast<int>(((pixel >> shift) & mask) * 255 / mask) : 0;
      };
      for (int y = 0; y < capture.height; ++y)
        for (int x = 0; x < capture.width; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          capture.pixels.push_back({channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                    channel(pixel, image->blue_mask)});
        }
      XDestroyImage(image);
      result = std::move(capture);
    }
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace tarnwick::testing
