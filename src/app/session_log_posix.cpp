#include "app/session_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <unistd.h>

#include "app/console_tee.h"
#include "base/file_utils.h"
#include "base/local_time.h"
#include "base/path_text.h"
#include "app/log_rotation.h"
#include "app/session_log_common.h"
#include "base/unique_fd.h"

namespace tarnwick::app {
namespace fs = std::filesystem;
using session_log_detail::flush_stdio;
using session_log_detail::print_line;
using session_log_detail::print_session_banner;

namespace {

// The process's one session log. It lives until the process ends: other threads may
// still write while the process exits, so the tee's thread is never stopped.
struct Session {
  fs::path log_file;
  base::UniqueFd saved_stdout;  // descriptors 1 and 2 as they were, for a restart
  base::UniqueFd saved_stderr;
  base::UniqueFd pipe_write;  // the tee's input, to put it back after a failed exec
  std::unique_ptr<ConsoleTee> tee;
  bool started = false;  // session_started() has run
};

std::mutex session_mutex;
Session* session = nullptr;  // set once, never freed

Session* current_session() {
  std::lock_guard lock(session_mutex);
  return session;
}

// A process started without a console may have no descriptors 0, 1 and 2; the null
// device stands in, so that no file opened later takes their numbers.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (base::is_open(fd)) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// A line for the former standard output alone, written only as far as it takes it now.
void write_terminal_only(int fd, std::string_view text) {
  while (!text.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void redirect(int from, int to) {
  int rc;
  do rc = ::dup2(from, to);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) throw std::system_error(errno, std::generic_category(), "dup2");
}

}  // namespace

void setup_logging() {
  if (current_session()) return;
  open_missing_standard_descriptors();

  const fs::path logs_dir = base::native_path(base::get_app_data_dir()) / "logs";
  fs::create_directories(logs_dir);
  remove_old_session_logs(logs_dir, print_line, kMaxSessionLogs);

  CreatedLog log = create_session_log(logs_dir, base::local_now());
  auto s = std::make_unique<Session>();
  s->log_file = log.path;
  s->saved_stdout = base::duplicate(STDOUT_FILENO);
  s->saved_stderr = base::duplicate(STDERR_FILENO);
  base::UniqueFd terminal = base::duplicate(STDOUT_FILENO);
  if (!s->saved_stdout || !s->saved_stderr || !terminal)
    throw std::system_error(errno, std::generic_category(), "dup");
  base::Pipe pipe = base::make_pipe();
  s->tee = std::make_unique<ConsoleTee>(std::move(pipe.read_end), std::move(terminal),
                                        std::move(log.fd));
  s->pipe_write = std::move(pipe.write_end);

  flush_stdio();
  redirect(s->pipe_write.get(), STDOUT_FILENO);
  redirect(s->pipe_write.get(), STDERR_FILENO);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  {
    std::lock_guard lock(session_mutex);
    session = s.release();
  }
  std::atexit(flush_logging);
  base::install_standard_stream_hooks({.flush = flush_logging,
                                       .release = release_standard_streams,
                                       .reclaim = reclaim_standard_streams,
                                       .former = former_standard_streams});

  print_session_banner(current_log_file());
}

std::string current_log_file() {
  std::lock_guard lock(session_mutex);
  return session ? base::path_text(session->log_file) : std::string();
}

void session_started() {
  Session* s = current_session();
  if (!s) return;
  {
    std::lock_guard lock(session_mutex);
    if (std::exchange(s->started, true)) return;
  }
  flush_logging();  // what the terminal shows so far comes first
  const int terminal = s->saved_stdout.get();
  try {
    remove_old_session_logs(base::native_path(current_log_file()).parent_path(),
                            [terminal](const std::string& line) { write_terminal_only(terminal, line + "\n"); },
                            kMaxSessionLogs);
  } catch (const std::exception& e) {
    write_terminal_only(terminal, std::string("Could not clean up old logs: ") + e.what() + "\n");
  }
}

void mark_start_failed() {
  Session* s = current_session();
  if (!s) return;
  flush_logging();
  std::lock_guard lock(session_mutex);
  const fs::path failed = s->log_file.parent_path() / failed_start_log_name(base::path_text(s->log_file.filename()));
  std::error_code ec;
  fs::rename(s->log_file, failed, ec);
  if (!ec) s->log_file = failed;
}

void flush_logging() {
  Session* s = current_session();
  if (!s) return;
  flush_stdio();
  s->tee->flush();
}

FormerStreams former_standard_streams() {
  const Session* s = current_session();
  if (!s) return {};
  return {s->saved_stdout.get(), s->saved_stderr.get()};
}

void release_standard_streams() {
  Session* s = current_session();
  if (!s) return;
  flush_logging();
  redirect(s->saved_stdout.get(), STDOUT_FILENO);
  redirect(s->saved_stderr.get(), STDERR_FILENO);
}

void reclaim_standard_streams() {
  Session* s = current_session();
  if (!s) return;
  flush_stdio();
  redirect(s->pipe_write.get(), STDOUT_FILENO);
  redirect(s->pipe_write.get(), STDERR_FILENO);
}

}  // namespace tarnwick::app
