// send_close_request on Windows: the WM_CLOSE that a window's close button sends, posted
// to the top-level window of that title.
#include <windows.h>

#include <thread>

#include "platform/win_text.h"
#include "support/x11_close.h"

namespace tarnwick::testing {

bool send_close_request(const std::string& title, std::chrono::milliseconds timeout) {
  const std::wstring wide = platform::win::widen(title);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HWND target = nullptr;
  while (!(target = FindWindowW(nullptr, wide.c_str()))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return PostMessageW(target, WM_CLOSE, 0, 0) != 0;
}

}  // namespace tarnwick::testing
