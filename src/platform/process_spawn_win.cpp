/*
 * Starts programs through CreateProcessW from one quoted command line. Both public functions go
 * through create() and, when it succeeds, own the process and thread handles it returns.
 * run_program() closes them only after the process has ended and its exit code is read.
 */
#include <windows.h>

#include "platform/process_spawn.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

namespace {

struct Started {
  PROCESS_INFORMATION info{};
  Status status = Status::success();
};

// CreateProcessW searches PATH for the program named first on the command line.
// Handles are not inherited: the program gets nothing of this process's.
Started create(const Command& command) {
  // CreateProcessW may write into the command line, so it gets a local, writable string.
  std::wstring line = win::widen(windows_command_line(command));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Started out;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &out.info))
    out.status = Status::failure("Could not start " + command.program + ": " +
                                 win::error_text(GetLastError()));
  return out;
}

}  // namespace

Status start_program(const Command& command) {
  Started started = create(command);
  if (!started.status) return started.status;
  // Closing the handles does not end the program; it only gives up this process's hold on it.
  CloseHandle(started.info.hThread);
  CloseHandle(started.info.hProcess);
  return Status::success();
}

Status run_program(const Command& command, ExitStatus exit_status) {
  Started started = create(command);
  if (!started.status) return started.status;
  WaitForSingleObject(started.info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.info.hProcess, &code);
  CloseHandle(started.info.hThread);
  CloseHandle(started.info.hProcess);
  if (exit_status == ExitStatus::ignored || code == 0) return Status::success();
  // The code is unsigned, so a crash with 0xC0000005 is reported as 3221225477.
  return Status::failure(command.program + " exited with status " + std::to_string(code));
}

}  // namespace tarnwick::platform
