#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/open_folder.h"
#include "platform/process_spawn.h"
#include "platform/win_text.h"

namespace tarnwick::platform {
namespace {

// The system's Explorer by its full path (C:\Windows\explorer.exe): a program named by its name
// alone is looked for first in this program's folder and the current one, where any
// explorer.exe would run in its place.
Status system_explorer(std::string& program) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length > folder.size()) {
    folder.resize(length);
    length = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (length == 0 || length > folder.size())
    return Status::failure("Could not find the Windows folder: " + win::error_text(::GetLastError()));
  folder.resize(length);
  if (folder.back() != L'\\') folder.push_back(L'\\');
  program = win::narrow(folder + L"explorer.exe");
  return Status::success();
}

}  // namespace

Status open_folder(const std::string& path) {
  // Explorer wants the native form, with backslashes. It is not waited for: its process
  // may stay as long as its window is open, and the caller is the window's own thread.
  std::string explorer;
  if (Status found = system_explorer(explorer); !found) return found;
  // The path stays UTF-8 text up to the command line's one conversion to UTF-16.
  std::string native = path;
  std::replace(native.begin(), native.end(), '/', '\\');
  return start_program({explorer, {native}});
}

}  // namespace tarnwick::platform
