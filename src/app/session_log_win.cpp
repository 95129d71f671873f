// Windows: the program is a windowed one, so it has a former standard output only when
// whatever started it handed it one (a pipe, a file, the console of a program started
// from a console program); without one the log alone is written. Descriptors 1 and 2, the
// C and C++ streams and the Win32 standard handles all write into the tee's pipe, in text
// mode, so the log's lines end in "\r\n".
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/console_tee_win.h"
#include "app/log_rotation.h"
#include "app/session_log.h"
#include "app/session_log_common.h"
#include "app/win_handle.h"
#include "base/file_utils.h"
#include "base/local_time.h"
#include "base/path_text.h"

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
  int pipe_write = -1;  // descriptor of the tee's input, text mode
  std::unique_ptr<ConsoleTee> tee;
  bool started = false;  // session_started() has run
};

std::mutex session_mutex;
Session* session = nullptr;  // set once, never freed

Session* current_session() {
  std::lock_guard lock(session_mutex);
  return session;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// The standard output this process was handed, if any: what the console shows.
UniqueHandle former_standard_output() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return {};
  return duplicate_handle(out);
}

// The log file's own handle; the descriptor is closed.
UniqueHandle log_handle(base::UniqueFd fd) {
  UniqueHandle handle = duplicate_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())));
  if (!handle) fail("cannot take the log file's handle");
  return handle;
}

// A process started without standard handles (from the Explorer) has descriptors 0, 1 and 2
// on no handle at all: each is opened on the null device, so that each is a descriptor that
// can be replaced.
void open_missing_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    const intptr_t handle = ::_get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int null_device = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_device < 0) fail("cannot open the null device for a standard descriptor");
    if (null_device != fd) {
      const bool moved = ::_dup2(null_device, fd) == 0;
      ::_close(null_device);
      if (!moved) fail("cannot open the null device for a standard descriptor");
    }
  }
}

// The descriptor `stream` writes through. Started without standard handles, the C library
// leaves stdout and stderr on none (-2); reopening one on the null device gives it one, and
// where the C library refuses that (Wine's), the stream is bound to its standard descriptor
// itself. Without a descriptor nothing written to the stream could reach the log.
int descriptor_of(FILE* stream, int standard_fd) {
  if (const int fd = ::_fileno(stream); fd >= 0) return fd;
  FILE* reopened = nullptr;
  if (::freopen_s(&reopened, "NUL", "w", stream) == 0 && reopened && ::_fileno(stream) >= 0)
    return ::_fileno(stream);
#if defined(_UCRT)
  (void)standard_fd;
#else
  stream->_file = standard_fd;  // msvcrt's FILE: the descriptor is its _file member
#endif
  if (::_fileno(stream) < 0) fail("cannot give a standard stream a descriptor");
  return ::_fileno(stream);
}

// Descriptor `fd`, and the one `stream` writes through should that be another, write into
// the pipe, in text mode; so does the Win32 standard handle.
void attach(FILE* stream, int fd, int pipe_fd, DWORD handle_id) {
  const int stream_fd = descriptor_of(stream, fd);
  for (const int target : {fd, stream_fd}) {
    if (::_dup2(pipe_fd, target) != 0) fail("cannot redirect a standard stream");
    ::_setmode(target, _O_TEXT);
  }
  if (!::SetStdHandle(handle_id, reinterpret_cast<HANDLE>(::_get_osfhandle(fd))))
    fail("cannot redirect a standard handle");
}

}  // namespace

void setup_logging() {
  if (current_session()) return;
  // First, so that no descriptor opened below (the log file, the pipe) becomes 0, 1 or 2.
  open_missing_descriptors();
  const fs::path logs_dir = base::native_path(base::get_app_data_dir()) / "logs";
  fs::create_directories(logs_dir);
  remove_old_session_logs(logs_dir, print_line, kMaxSessionLogs);
  CreatedLog log = create_session_log(logs_dir, base::local_now());

  ConsoleTee::Pipe pipe = ConsoleTee::make_pipe();
  UniqueHandle source = std::move(pipe.read_end);
  UniqueHandle sink = std::move(pipe.write_end);
  auto s = std::make_unique<Session>();
  s->log_file = log.path;
  s->pipe_write = ::_open_osfhandle(reinterpret_cast<intptr_t>(sink.get()), _O_WRONLY | _O_TEXT);
  if (s->pipe_write < 0) fail("cannot open the log's pipe");
  sink.release();  // the descriptor owns it now
  s->tee = std::make_unique<ConsoleTee>(std::move(source), former_standard_output(),
                                        log_handle(std::move(log.fd)));

  flush_stdio();
  attach(stdout, 1, s->pipe_write, STD_OUTPUT_HANDLE);
  attach(stderr, 2, s->pipe_write, STD_ERROR_HANDLE);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);  // not a given with the Windows C library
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
  flush_logging();  // what the console shows so far comes first
  const auto to_console = [s](const std::string& line) { s->tee->write_terminal_only(line + "\r\n"); };
  try {
    remove_old_session_logs(base::native_path(current_log_file()).parent_path(), to_console, kMaxSessionLogs);
  } catch (const std::exception& e) {
    to_console(std::string("Could not clean up old logs: ") + e.what());
  }
}

void mark_start_failed() {
  Session* s = current_session();
  if (!s) return;
  flush_logging();
  std::lock_guard lock(session_mutex);
  const fs::path failed = s->log_file.parent_path() / failed_start_log_name(base::path_text(s->log_file.filename()));
  // The log was created to allow this while it is open (log_rotation.cpp).
  if (::MoveFileExW(s->log_file.c_str(), failed.c_str(), MOVEFILE_WRITE_THROUGH)) s->log_file = failed;
}

void flush_logging() {
  Session* s = current_session();
  if (!s) return;
  flush_stdio();
  s->tee->flush();
}

// Programs started here inherit no handle of this process.
FormerStreams former_standard_streams() { return {}; }

// A restart starts a new process that inherits no handle; nothing to hand back.
void release_standard_streams() { flush_logging(); }
void reclaim_standard_streams() {}

}  // namespace tarnwick::app
