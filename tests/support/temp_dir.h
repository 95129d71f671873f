// Small helpers for tests that touch the file system or the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::testing {

// Makes a new directory named `prefix` and six random characters inside `parent`, as
// mkdtemp does, and returns its path. Throws std::system_error on failure.
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& prefix);

// A fresh directory under $TMPDIR (or the system's temporary directory), removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value.
// Name and value are UTF-8 text (on Windows set through the environment's UTF-16 side).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The content of a text file the program wrote: on Windows, where text files end their
// lines with "\r\n", each "\r\n" is read as "\n"; elsewhere byte for byte, as read_file.
std::string read_text_file(const std::filesystem::path& path);

// Replaces the file's content with `text`, byte for byte.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace tarnwick::testing
