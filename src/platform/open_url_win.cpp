/*
 * Opens a checked address through the Windows shell, which chooses the program, and turns the
 * call's result into a Status.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/open_url.h"
#include "platform/win_text.h"

namespace tarnwick::platform::detail {

Status open_checked_url(const std::string& url) {
  const std::wstring wide = win::widen(url);
  // The HINSTANCE returned is just a number, cast to an integer for comparing.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32.
  if (result > 32) return Status::success();
  return Status::failure("Could not open " + url + " (ShellExecute error " + std::to_string(result) + ")");
}

}  // namespace tarnwick::platform::detail
