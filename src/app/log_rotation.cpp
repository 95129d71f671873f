#include "app/log_rotation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>

#include "base/local_time.h"
#include "base/path_text.h"

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#endif

namespace tarnwick::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "app_";
constexpr std::string_view kSuffix = ".log";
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
// programs this process starts. Windows writes its line ends as CR LF.
int create_exclusive(const fs::path& path) {
#if defined(_WIN32)
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT | _O_TEXT,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
}

}  // namespace

bool is_session_log_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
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

void remove_old_session_logs(const fs::path& dir, const ConsoleLine& console) {
  const auto logs = list_session_logs(dir);
  if (logs.size() < kMaxSessionLogs) return;
  for (auto it = logs.begin() + (kMaxSessionLogs - 1); it != logs.end(); ++it) {
    const std::string name = base::path_text(it->filename());
    if (const auto ec = remove_log_file(*it))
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
