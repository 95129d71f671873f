/*
 * Runs an Xvfb server as a child process and learns over a pipe which display it serves. start()
 * goes through a series of display numbers: spawn_xvfb hands the server the pipe's write end, and
 * read_display_line waits for the number to come back. A server that reports nothing is stopped
 * before the next try; one that does is owned by the returned object, whose destructor stops it.
 */
#include "support/own_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarnwick::testing {
namespace {

constexpr int kAttempts = 8;
constexpr auto kReadyTimeout = std::chrono::seconds(20);

// Waiting after the signal reaps the child, so no zombie stays behind, even when the server had
// already exited.
void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Reads Xvfb's -displayfd line up to its newline: closing the pipe after the number
// alone can kill the server when it writes the newline. Empty on failure.
std::string read_display_line(int fd) {
  std::string line;
  // Fixed once, so neither interrupted calls nor single bytes arriving extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // the server exited (display taken, for one)
    if (c == '\n') return line;
    line.push_back(c);
  }
}

pid_t spawn_xvfb(int display_number, int write_fd) {
  const std::string display = ":" + std::to_string(display_number);
  const std::string fd_text = std::to_string(write_fd);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: the server must not outlive the test process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  fcntl(write_fd, F_SETFD, 0);  // keep the pipe across exec
  execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0",
         "1920x1080x24", "-dpi", "96", "-nolisten", "tcp", static_cast<char*>(nullptr));
  // Reached only when exec fails. Exiting closes the child's pipe end, so the parent sees end of
  // file instead of waiting out the timeout.
  _exit(127);
}

}  // namespace

std::unique_ptr<OwnDisplay> OwnDisplay::start(std::string& error) {
  const long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Gives 100 to 899: pid 1000 tries 700 first, then 737.
    const int number = 100 + static_cast<int>((pid * 7 + attempt * 37) % 800);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return nullptr;
    }
    const pid_t server = spawn_xvfb(number, fds[1]);
    // While the parent held this end open, a server's exit would not show as end of file.
    close(fds[1]);
    if (server < 0) {
      close(fds[0]);
      error = std::string("fork: ") + std::strerror(errno);
      return nullptr;
    }
    const std::string line = read_display_line(fds[0]);
    close(fds[0]);
    if (!line.empty()) return std::unique_ptr<OwnDisplay>(new OwnDisplay(server, ":" + line));
    stop_server(server);
    // Text from failed tries remains even if a later one succeeds, so success is told by the
    // returned pointer.
    error += "Xvfb :" + std::to_string(number) + " did not start; ";
  }
  return nullptr;
}

OwnDisplay::~OwnDisplay() { stop_server(pid_); }

bool display_reachable(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  XCloseDisplay(connection);
  return true;
}

}  // namespace tarnwick::testing
