// Starting other programs with an argument list, never through a shell: every argument
// reaches the program as it is, whatever characters it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace tarnwick::platform {

struct Command {
  std::string program;             // looked up on PATH unless it names a path
  std::vector<std::string> args;   // after the program's own name
};

// Starts the command and returns at once. The program gets the null device as its
// standard input, this process's standard output and error as they were before the
// session log (base::former_standard_streams), and no other descriptor; it runs in a
// session of its own and is reaped in the background when it ends.
Status start_program(const Command& command);

// Whether run_program() takes a status other than 0 as a failure. Some programs
// (Windows Explorer) exit with 1 after doing what they were asked.
enum class ExitStatus { checked, ignored };

// Starts the command as start_program() does, but in this process's session, and
// waits for it to end; a failure when it cannot start or is killed by a signal, and
// when `exit_status` is checked, when it exits with a status other than 0.
Status run_program(const Command& command, ExitStatus exit_status = ExitStatus::checked);

// The Windows command-line form of one argument, quoted so that the program's
// CommandLineToArgvW reads it back unchanged.
std::string quote_windows_argument(std::string_view arg);

// The program and its arguments as one Windows command line.
std::string windows_command_line(const Command& command);

}  // namespace tarnwick::platform
