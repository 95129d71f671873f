// Windows: starts a program as the Explorer does (a double-click, `start`): no standard
// handles, no console, no handle of this process inherited; returns at once with 0 once
// it has started.
//   tarnwick_start_detached <full path of the program> [arguments...]
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/process_spawn.h"
#include "platform/win_text.h"

int main() {
  namespace win = tarnwick::platform::win;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fputs("usage: tarnwick_start_detached PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  tarnwick::platform::Command command{win::narrow(argv[1]), {}};
  for (int i = 2; i < argc; ++i) command.args.push_back(win::narrow(argv[i]));
  std::wstring line = win::widen(tarnwick::platform::windows_command_line(command));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three left null: no standard handles
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[1], line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start %s: %s\n", command.program.c_str(),
                 win::error_text(::GetLastError()).c_str());
    return 1;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}
