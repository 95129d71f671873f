#include <windows.h>

#include "platform/start_failure.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

void show_start_failure(const std::string& report) {
  ::MessageBoxW(nullptr, win::widen(report).c_str(), L"Tarnwick",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace tarnwick::platform
