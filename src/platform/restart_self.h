// Replacing the running program with a new start of itself: the same executable with
// the same command-line arguments (the restart after a port change).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tarnwick::platform {

// Keeps the program's command line for restart_self(); called first thing in main.
// An empty command line forgets the one kept.
void remember_arguments(int argc, const char* const* argv);

// The remembered command line (argv[0] first). Without remember_arguments(), the
// process's own command line as the system reports it, where it does.
std::vector<std::string> remembered_arguments();

// The file of the running executable, as exec can start it.
std::string own_executable();

// Replaces the process: given the executable and the whole command line (argv[0]
// first), returns only when that failed, with the reason.
using ExecStep = std::function<Status(const std::string& executable, const std::vector<std::string>& argv)>;

// The system's way: execv on POSIX; on Windows a new process on the original command
// line, then the immediate exit of this one.
Status exec_replacing_process(const std::string& executable, const std::vector<std::string>& argv);

// Makes sure everything written so far has reached the session log, gives the new
// start the process's own standard streams, then runs `exec` on own_executable() and
// remembered_arguments(). Returns only when `exec` returns (the system's exec
// failed), with its status; the streams are then teed into the log again.
Status restart_self(const ExecStep& exec = exec_replacing_process);

}  // namespace tarnwick::platform
