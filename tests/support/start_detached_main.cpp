// Windows: starts a program as the Explorer does (a double-click, `start`): no standard
// handles, no console, no handle of this process inherited; returns at once with 0 once
// it has started. With --wait it prints "started <process id>" and stays until that very
// process ends, then ends with its exit status: the caller follows its own program, not
// any other of the same name.
//   tarnwick_start_detached [--wait] <full path of the program> [arguments...]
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
  const bool wait = argv && argc > 1 && std::wstring(argv[1]) == L"--wait";
  const int first = wait ? 2 : 1;
  if (!argv || argc <= first) {
    std::fputs("usage: tarnwick_start_detached [--wait] PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  tarnwick::platform::Command command{win::narrow(argv[first]), {}};
  for (int i = first + 1; i < argc; ++i) command.args.push_back(win::narrow(argv[i]));
  std::wstring line = win::widen(tarnwick::platform::windows_command_line(command));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three left null: no standard handles
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[first], line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start %s: %s\n", command.program.c_str(),
                 win::error_text(::GetLastError()).c_str());
    return 1;
  }
  ::CloseHandle(process.hThread);
  if (!wait) {
    ::CloseHandle(process.hProcess);
    return 0;
  }
  std::printf("started %lu\n", static_cast<unsigned long>(process.dwProcessId));
  std::fflush(stdout);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
