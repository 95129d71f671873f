#include "app/log_rotation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <utility>

#include "base/local_time.h"
#include "base/path_text.h"

#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#endif

namespace tarnwick::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "app_";
constexpr std::string_view kSuffix = ".log";
constexpr std::string_view kFailedSuffix = "_failed.log";
// Same-second starts beyond this many are taken as a fault rather than searched on.
constexpr int kMaxNameAttempts = 1000;

struct DatedEntry {
  fs::path path;
  fs::file_time_type modified;
};

// A removal of a directory would succeed for an empty one; a log is never a directory.
std::error_code remove_log_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec)))
    return std::make_error_code(std::errc::is_a_directory);
  fs::remove(path, ec);
  return ec;
}

// Creates `path` for writing, failing with EEXIST when it exists; not inherited by
// programs this process starts. Windows writes its line ends as CR LF; there the file
// may be renamed while it is open (a failed start's log is, see mark_start_failed).
int create_exclusive(const fs::path& path) {
#if defined(_WIN32)
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
      case ERROR_ACCESS_DENIED: errno = EACCES; break;
      default: errno = EIO; break;
    }
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    ::CloseHandle(file);
    errno = EIO;
  }
  return fd;
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
}

}  // namespace

bool is_session_log_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

bool is_failed_start_log_name(std::string_view name) {
  return is_session_log_name(name) && name.size() >= kPrefix.size() + kFailedSuffix.size() &&
         name.ends_with(kFailedSuffix);
}

std::string failed_start_log_name(std::string_view log_name) {
  if (log_name.ends_with(kSuffix)) log_name.remove_suffix(kSuffix.size());
  return std::string(log_name) + std::string(kFailedSuffix);
}

std::vector<fs::path> list_session_logs(const fs::path& dir) {
  std::vector<DatedEntry> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!is_session_log_name(base::path_text(entry.path().filename()))) continue;
    std::error_code ec;
    auto modified = fs::last_write_time(entry.path(), ec);
    // An entry without a readable time (a dangling link) counts as the oldest.
    if (ec) modified = fs::file_time_type::min();
    entries.push_back({entry.path(), modified});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DatedEntry& a, const DatedEntry& b) { return a.modified > b.modified; });
  std::vector<fs::path> paths;
  paths.reserve(entries.size());
  for (auto& e : entries) paths.push_back(std::move(e.path));
  return paths;
}

void remove_old_session_logs(const fs::path& dir, const ConsoleLine& console, std::size_t kept) {
  std::size_t sessions = 0;
  bool failed_start_kept = false;
  for (const fs::path& log : list_session_logs(dir)) {
    const std::string name = base::path_text(log.filename());
    const bool keep = is_failed_start_log_name(name) ? !std::exchange(failed_start_kept, true) : sessions++ < kept;
    if (keep) continue;
    if (const auto ec = remove_log_file(log))
      console("Could not remove old log " + name + ": " + ec.message());
    else
      console("Cleaned up old log: " + name);
  }
}

std::string session_log_name(const std::tm& start, int attempt) {
  std::string name = std::string(kPrefix) + base::format_time(start, "%Y%m%d_%H%M%S");
  if (attempt > 0) name += "_" + std::to_string(attempt);
  return name + std::string(kSuffix);
}

CreatedLog create_session_log(const fs::path& dir, const std::tm& start) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path path = dir / session_log_name(start, attempt);
    const int fd = create_exclusive(path);
    if (fd >= 0) return CreatedLog{std::move(path), base::UniqueFd(fd)};
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "Cannot open log file " + base::path_text(path));
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "No free log file name in " + base::path_text(dir));
}

}  // namespace tarnwick::app
