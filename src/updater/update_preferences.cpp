/*
 * Keeps a small JSON object on disk and turns file trouble into a printed line instead of an
 * exception. Reading falls back to the default map, so callers get an object either way. Writing
 * prepares the full text first, puts it into a temporary file and renames that over the real one,
 * so a failed write leaves the earlier content in place. No content is cached between calls.
 */
#include "updater/update_preferences.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/path_text.h"

namespace tarnwick::updater {
namespace {

namespace fs = std::filesystem;

// Reads errno, so call it right after the failed operation, before another call can change it.
std::string errno_text(const fs::path& path) {
  return std::string(std::strerror(errno)) + ": '" + base::path_text(path) + "'";
}

// A name beside the file that no other writer uses.
fs::path temporary_beside(const fs::path& path) {
  // One generator per thread, seeded on the thread's first use, so concurrent saves need no lock
  // here.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << "." << base::path_text(path.filename()) << "." << std::hex << random() << ".tmp";
  return path.parent_path() / name.str();
}

}  // namespace

UpdatePreferences default_prefs() {
  UpdatePreferences prefs = UpdatePreferences::object();
  prefs["last_check_time"] = nullptr;
  return prefs;
}

std::string preferences_text(const UpdatePreferences& prefs) {
  return prefs.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
}

// `say` must hold a callable: load and save call it inside their catch blocks, where an empty
// std::function would throw std::bad_function_call to the caller.
UpdatePreferencesFile::UpdatePreferencesFile(std::filesystem::path path, LineSink say)
    : path_(std::move(path)), say_(std::move(say)) {}

void UpdatePreferencesFile::ensure_exists() const {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is missing counts as existing
  // and is left alone.
  const fs::file_status status = fs::symlink_status(path_, error);
  if (fs::exists(status)) return;
  save(default_prefs());
}

UpdatePreferences UpdatePreferencesFile::load() const {
  try {
    // Opening a directory as a stream succeeds on some systems, so it is ruled out by name first.
    if (fs::is_directory(path_)) throw std::runtime_error("Is a directory: '" + base::path_text(path_) + "'");
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error(errno_text(path_));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error(errno_text(path_));
    UpdatePreferences prefs = UpdatePreferences::parse(text);
    // Anything but an object would stop every later check; it counts as no check recorded.
    if (!prefs.is_object())
      throw std::runtime_error(std::string("the file holds a JSON ") + prefs.type_name() + ", not an object");
    return prefs;
  } catch (const std::exception& e) {
    say_(std::string("Error loading update preferences: ") + e.what());
    return default_prefs();
  }
}

void UpdatePreferencesFile::save(const UpdatePreferences& prefs) const {
  // Declared outside the try so that the handler can remove it; still empty means that no
  // temporary file was named yet.
  fs::path temporary;
  try {
    std::string text = preferences_text(prefs);
#if defined(_WIN32)
    // The system's text line breaks.
    std::string crlf;
    // The stream below is binary and adds no line breaks of its own. dump escapes line breaks
    // inside strings, so only those of the layout are changed.
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
#endif
    temporary = temporary_beside(path_);
    {
      // The inner block closes the file before the rename, which Windows can refuse for an open
      // file. The flush brings out write errors, such as a full disk, while the old file is still
      // untouched.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error(errno_text(path_));
      out << text;
      out.flush();
      if (!out) throw std::runtime_error(errno_text(path_));
    }
    if (fs::is_directory(path_)) throw std::runtime_error("Is a directory: '" + base::path_text(path_) + "'");
    fs::rename(temporary, path_);
  } catch (const std::exception& e) {
    if (!temporary.empty()) {
      // The error_code overload keeps a failed removal from throwing here and hiding the first
      // error.
      std::error_code ignored;
      fs::remove(temporary, ignored);
    }
    say_(std::string("Error saving update preferences: ") + e.what());
  }
}

}  // namespace tarnwick::updater
