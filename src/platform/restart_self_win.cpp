#include <windows.h>

#include <cstdlib>

#include "base/standard_streams.h"
#include "platform/restart_self.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

namespace detail {

std::vector<std::string> system_command_line() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) args.push_back(win::narrow(argv[i]));
  if (argv) LocalFree(argv);
  return args;
}

}  // namespace detail

std::string own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return win::narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// Windows cannot replace a process in place: the new start is a new process on this
// process's own command line, and this one ends at once.
Status exec_replacing_process(const std::string& executable, const std::vector<std::string>&) {
  const std::wstring program = win::widen(executable);
  std::wstring line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return Status::failure("Could not restart " + executable + ": " + win::error_text(GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  base::flush_standard_streams();
  ExitProcess(0);
}

}  // namespace tarnwick::platform
