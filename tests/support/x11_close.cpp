/*
 * Finds a window by its exact title and sends it the message that asks a client to close it.
 * send_close_request repeats the search through find_titled, which puts each window it visits to
 * has_title, until one matches or the deadline passes. A result of true means that the message
 * went out, not that the window has closed.
 */
#include "support/x11_close.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <thread>

namespace tarnwick::testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

bool has_title(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  // A window without a name counts as no match.
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

// Depth-first below `parent`; without a window manager the titled wrapper windows are
// children of the root, with one they sit a level or two deeper.
Window find_titled(Display* display, Window parent, const std::string& title, int depth) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  // The first match ends the loop rather than returning, so the child list is still freed below.
  for (unsigned i = 0; i < count && !found; ++i) {
    if (has_title(display, children[i], title)) {
      found = children[i];
    } else if (depth > 0) {
      found = find_titled(display, children[i], title, depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool send_close_request(const std::string& title, std::chrono::milliseconds timeout) {
  DisplayPtr display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Window target = 0;
  // Depth 2 covers three levels: the root's children at 2, their children at 1 and the next level
  // at 0.
  while (!(target = find_titled(display.get(), DefaultRootWindow(display.get()), title, 2))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  // Format 32 says that the data is a set of 32-bit values, which Xlib takes from the `long` array
  // data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it has selected.
  XSendEvent(display.get(), target, False, NoEventMask, &event);
  XSync(display.get(), False);
  return true;
}

}  // namespace tarnwick::testing
