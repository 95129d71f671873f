// The session logs in the logs directory: their names, the rotation that keeps the last
// five sessions' logs, and the creation of a new start's file. A start that failed before
// its window existed keeps its log under a name of its own, which the count of sessions
// leaves out, so that such starts never push the logs of sessions that ran out.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace tarnwick::app {

// At most this many session logs remain once a new one is opened.
inline constexpr std::size_t kMaxSessionLogs = 5;

// True for names of the form "app_*.log".
bool is_session_log_name(std::string_view name);

// True for the log of a start that failed: "app_*_failed.log".
bool is_failed_start_log_name(std::string_view name);

// The name a failed start's log is given: "app_20251101_093005.log" becomes
// "app_20251101_093005_failed.log".
std::string failed_start_log_name(std::string_view log_name);

// The entries of `dir` (not its subdirectories) named "app_*.log", newest modification
// time first; entries with equal times keep the order of the listing. Throws
// std::filesystem::filesystem_error when the directory cannot be listed.
std::vector<std::filesystem::path> list_session_logs(const std::filesystem::path& dir);

// Receives one console line.
using ConsoleLine = std::function<void(const std::string&)>;

// Keeps the newest `kept` logs of sessions that ran and the newest failed start's log,
// and removes the other session logs, oldest last in the listing's order. Each removal is
// reported as "Cleaned up old log: {name}"; a removal that fails as
// "Could not remove old log {name}: {error}", and the next one is tried.
void remove_old_session_logs(const std::filesystem::path& dir, const ConsoleLine& console,
                             std::size_t kept = kMaxSessionLogs - 1);

// "app_" + `start` as "%Y%m%d_%H%M%S" + ".log"; a positive `attempt` adds "_{attempt}"
// before ".log" (app_20251101_093005_1.log).
std::string session_log_name(const std::tm& start, int attempt = 0);

struct CreatedLog {
  std::filesystem::path path;
  base::UniqueFd fd;  // open for writing, close-on-exec
};

// Creates the log of a start at `start` in `dir`. An existing file is never reused:
// when an earlier start within the same second holds the name, the first free
// "_1", "_2", ... name is taken. Throws std::system_error when no file can be created.
CreatedLog create_session_log(const std::filesystem::path& dir, const std::tm& start);

}  // namespace tarnwick::app
