/*
 * Keeps a copy of the command line and starts the program anew with it. While that copy is empty,
 * the command line comes from the system instead. The standard streams are released before the
 * exec step and reclaimed if it returns.
 */
#include "platform/restart_self.h"

#include <mutex>

#include "base/standard_streams.h"

namespace tarnwick::platform {

namespace detail {
std::vector<std::string> system_command_line();
}  // namespace detail

namespace {

std::mutex arguments_mutex;
// Callers hold arguments_mutex for as long as they use the reference.
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void remember_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::lock_guard lock(arguments_mutex);
  arguments() = std::move(args);
}

std::vector<std::string> remembered_arguments() {
  {
    std::lock_guard lock(arguments_mutex);
    if (!arguments().empty()) return arguments();
  }
  return detail::system_command_line();
}

Status restart_self(const ExecStep& exec) {
  base::release_standard_streams();
  Status status = exec(own_executable(), remembered_arguments());
  base::reclaim_standard_streams();
  return status;
}

}  // namespace tarnwick::platform
