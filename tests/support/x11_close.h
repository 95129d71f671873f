// The window manager's close request, sent as a real X message (on Windows, the WM_CLOSE
// of a window's close button: win_close.cpp).
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::testing {

// Waits up to `timeout` for a top-level window titled `title` on $DISPLAY and sends it
// the ClientMessage WM_PROTOCOLS / WM_DELETE_WINDOW that a close button sends. False
// when no such window appeared or the display could not be opened. On Windows: WM_CLOSE
// posted to the top-level window of that title.
bool send_close_request(const std::string& title, std::chrono::milliseconds timeout);

}  // namespace tarnwick::testing
