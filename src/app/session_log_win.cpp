// Windows: the program is a windowed one without a console, so there is no former
// standard output to copy to; descriptors 1 and 2, the C and C++ streams and the
// Win32 standard handles all write the log file itself, in the order written.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <io.h>
#include <mutex>

#include "base/file_utils.h"
#include "base/local_time.h"
#include "app/log_rotation.h"
#include "app/session_log.h"
#include "app/session_log_common.h"

namespace tarnwick::app {
namespace fs = std::filesystem;
using session_log_detail::flush_stdio;
using session_log_detail::print_line;
using session_log_detail::print_session_banner;

namespace {

std::mutex session_mutex;
bool installed = false;
fs::path log_file;
base::UniqueFd log_fd;  // stays open until the process ends

// A windowed program's streams have no descriptor; the null device gives them one.
void attach(FILE* stream, int fd, DWORD handle_id) {
  if (_fileno(stream) < 0) {
    FILE* ignored = nullptr;
    freopen_s(&ignored, "NUL", "w", stream);
  }
  _dup2(fd, _fileno(stream));
  SetStdHandle(handle_id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

}  // namespace

void setup_logging() {
  {
    std::lock_guard lock(session_mutex);
    if (installed) return;
  }
  const fs::path logs_dir = fs::path(base::get_app_data_dir()) / "logs";
  fs::create_directories(logs_dir);
  remove_old_session_logs(logs_dir, print_line);
  CreatedLog log = create_session_log(logs_dir, base::local_now());

  flush_stdio();
  attach(stdout, log.fd.get(), STD_OUTPUT_HANDLE);
  attach(stderr, log.fd.get(), STD_ERROR_HANDLE);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  {
    std::lock_guard lock(session_mutex);
    installed = true;
    log_file = log.path;
    log_fd = std::move(log.fd);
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
  return installed ? log_file.string() : std::string();
}

void flush_logging() { flush_stdio(); }

// Programs started here inherit no handle of this process.
FormerStreams former_standard_streams() { return {}; }

// A restart starts a new process that inherits no handle; nothing to hand back.
void release_standard_streams() { flush_logging(); }
void reclaim_standard_streams() {}

}  // namespace tarnwick::app
