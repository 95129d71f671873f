/*
 * Works out the per-user directory and the strategy file's path from a system name and a lookup of
 * environment variables. get_strategy_file_path creates the directory, then builds the path
 * through app_data_dir_for, fed with os_name and process_env. Since both are parameters there,
 * another system's path rules can be run on this machine. Paths stay UTF-8 text until the
 * directory is created, and nothing is cached, so a changed variable counts from the next call.
 */
#include "base/file_utils.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/path_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tarnwick::base {

std::string os_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

std::optional<std::string> process_env(const std::string& name) {
#if defined(_WIN32)
  // The environment's own UTF-16 text: the narrow one is in the ANSI code page, which cannot
  // hold every user's folder name.
  const std::u16string name16 = utf16_from_utf8(name);
  const std::wstring wide_name(name16.begin(), name16.end());
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero stands for both an absent and an empty variable; the last error, cleared before the
    // call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    // The loop repeats because another thread may lengthen the variable between two calls.
    value.resize(n);  // n counts the terminating null here
  }
  return utf8_from_utf16(std::u16string(value.begin(), value.end()));
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

std::string join_path(std::string_view base, std::string_view leaf, char separator) {
  std::string out(base);
  // An empty base gets no separator, so the leaf stays relative; a slash counts as an ending even
  // when the separator is a backslash.
  const bool ends_with_sep = !out.empty() && (out.back() == separator || out.back() == '/');
  if (!out.empty() && !ends_with_sep) out += separator;
  out += leaf;
  return out;
}

namespace {
// The user's home directory: $HOME, else the password database's entry for the user.
std::string home_dir(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
#if !defined(_WIN32)
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call returns 0 with found null when the user has no entry, so both are tested. The entry's
  // strings lie in buf, and the return copies them out before buf goes.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
#endif
  return "~";  // as an unexpandable "~" stays
}
}  // namespace

std::string app_data_dir_for(std::string_view system, const EnvLookup& env) {
  if (system == "Windows") {
    auto appdata = env("APPDATA");
    if (!appdata || appdata->empty())
      throw std::runtime_error("APPDATA environment variable not found");
    return join_path(*appdata, "Tarnwick", '\\');
  }
  const std::string home = home_dir(env);
  if (system == "Darwin")
    return join_path(join_path(home, "Library/Application Support", '/'), "Tarnwick", '/');
  return join_path(join_path(home, ".config", '/'), "Tarnwick", '/');
}

std::string get_app_data_dir() { return app_data_dir_for(os_name(), process_env); }

void ensure_app_data_dir_exists() { std::filesystem::create_directories(native_path(get_app_data_dir())); }

std::string get_strategy_file_path() {
  ensure_app_data_dir_exists();
#if defined(_WIN32)
  return join_path(get_app_data_dir(), "strategy_state.json", '\\');
#else
  return join_path(get_app_data_dir(), "strategy_state.json", '/');
#endif
}

}  // namespace tarnwick::base
