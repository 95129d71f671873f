#include <windows.h>

#include "platform/start_failure.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

void show_start_failure(const std::string& report) {
  const std::wstring text = win::widen(report);
  // A box asked for in the first moment of a session can fail while the desktop is not yet
  // there to own it (seen under Wine, whose desktop starts with the first program): it is
  // asked for again for a few seconds.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::MessageBoxW(nullptr, text.c_str(), L"Tarnwick", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL) > 0)
      return;
    ::Sleep(250);
  }
}

}  // namespace tarnwick::platform
