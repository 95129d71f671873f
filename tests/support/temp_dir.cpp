/*
 * Makes uniquely named directories, changes environment variables for a scope, and moves whole
 * files to and from strings. TempDir and ScopedEnv act in their constructors and undo it in their
 * destructors. On Windows, local setenv and unsetenv stand in for the POSIX calls, so ScopedEnv's
 * code is the same on both platforms.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tarnwick::testing {

std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& prefix) {
#if defined(_WIN32)
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  // sizeof counts the closing null: 36 characters give 37, so the last index is 35.
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[letter(pick)];
    std::error_code error;
    // False without an error means the name already exists, and the loop draws another; a real
    // error throws below.
    if (std::filesystem::create_directory(parent / name, error)) return parent / name;
    if (error) throw std::system_error(error, "create_directory");
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "make_unique_dir");
#else
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen characters over the Xs, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return buffer.data();
#endif
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  path_ = make_unique_dir(base && *base ? std::filesystem::path(base)
                                        : std::filesystem::temp_directory_path(),
                          "tarnwick-test-");
}

TempDir::~TempDir() {
  // The overload taking an error code reports a failed removal there instead of throwing out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

#if defined(_WIN32)
// Names and values are UTF-8; the environment is set through its UTF-16 side, which the
// program reads, so that a value outside the ANSI code page arrives whole.
std::wstring wide(const char* utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  // With length -1 the count includes the closing null: "ab" gives 3 and is cut to 2. A failed
  // conversion gives 0 and an empty string.
  out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  return out;
}
std::optional<std::string> getenv_utf8(const char* name) {
  const wchar_t* found = ::_wgetenv(wide(name).c_str());
  if (!found) return std::nullopt;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, found, -1, nullptr, 0, nullptr, nullptr);
  std::string value(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, found, -1, value.data(), n, nullptr, nullptr);
  value.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  return value;
}
void setenv(const char* name, const char* value, int) { ::_wputenv_s(wide(name).c_str(), wide(value).c_str()); }
// An empty value makes _wputenv_s remove the variable, so on Windows setting one to "" also unsets
// it.
void unsetenv(const char* name) { ::_wputenv_s(wide(name).c_str(), L""); }
#else
std::optional<std::string> getenv_utf8(const char* name) {
  if (const char* found = std::getenv(name)) return std::string(found);
  return std::nullopt;
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, because the pointer getenv returns may not survive it.
  old_ = getenv_utf8(name_.c_str());
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Each object restores what it found, so nested ones for the same name must end in reverse order.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string read_text_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
#if defined(_WIN32)
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a "\r" only right before "\n": "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  text = std::move(lf);
#endif
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tarnwick::testing
