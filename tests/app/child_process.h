// Running a piece of a test in a forked child, for code that replaces the process's
// own streams or the process itself.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"

namespace tarnwick::testing {

struct ChildRun {
  int exit_code = -1;    // 128 + the signal when killed
  std::string terminal;  // what the child wrote to its standard output
};

// Runs `body` in a child whose standard output is a pipe read here until every
// writer has gone; the child ends through exit() with the body's result, so its
// exit-time handlers run as they would in the program.
inline ChildRun run_in_child(const std::function<int()>& body) {
  base::Pipe out = base::make_pipe();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.write_end.get(), STDOUT_FILENO);
    out.read_end.reset();
    out.write_end.reset();
    std::exit(body());
  }
  out.write_end.reset();
  ChildRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out.read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.terminal.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The process's open descriptors, in ascending order.
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace tarnwick::testing
