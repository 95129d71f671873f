/*
 * Finds the running executable and its command line, and replaces the process through execv.
 */
#include <cerrno>
#include <fstream>
#include <iterator>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/unique_fd.h"
#include "platform/restart_self.h"

namespace tarnwick::platform {

namespace detail {

std::vector<std::string> system_command_line() {
  std::vector<std::string> args;
  // Each argument in this file ends with a null character, so splitting there keeps empty ones.
  // Where the file cannot be opened the list stays empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace detail

std::string own_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call fails but stores the size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  // Going through c_str() drops the padding zeros after the path.
  if (_NSGetExecutablePath(path.data(), &size) == 0) return path.c_str();
  return {};
#else
  return "/proc/self/exe";
#endif
}

Status exec_replacing_process(const std::string& executable, const std::vector<std::string>& argv) {
  std::vector<char*> list;
  list.reserve(argv.size() + 1);
  for (const auto& arg : argv) list.push_back(const_cast<char*>(arg.c_str()));
  list.push_back(nullptr);
  ::execv(executable.c_str(), list.data());
  // Reached only when execv fails, since a success does not return.
  return Status::failure("Could not restart " + executable + ": " + base::error_text(errno));
}

}  // namespace tarnwick::platform
