// File operations of the strategy-state file: reading it whole, replacing it so that
// a crash at any moment leaves either the old or the new content, and keeping an
// unreadable file aside before it is replaced.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::store {

// A failed file operation; what() reads "[Errno 2] No such file or directory: '<path>'".
class FileError : public std::runtime_error {
 public:
  FileError(int error_number, const std::string& path);
  int error_number() const { return error_number_; }
  // The error without the path: "[Errno 28] No space left on device".
  std::string reason() const;

 private:
  int error_number_;
};

// True when something (a file, a directory) exists at the path; false also when the
// path cannot be examined.
bool path_exists(const std::string& path);

// The file's size in bytes; throws FileError.
unsigned long long file_size(const std::string& path);

// The whole content of the file, byte for byte; throws FileError.
std::string read_whole_file(const std::string& path);

// Replaces the content of the file at `path` with `bytes`. The bytes go to
// "<path>.tmp" beside it, are flushed to disk, and the temporary is then renamed over
// `path`, so the path names a whole file at every moment. An existing file keeps its
// permissions, a symbolic link keeps naming it, and one that may not be written is
// reported as if it were written in place. Throws FileError; a temporary left by the
// failure is removed.
void replace_file(const std::string& path, std::string_view bytes);

// Copies the file at `path` to "<stem>.unreadable-<YYYYmmdd_HHMMSS><extension>" beside
// it (a "-2", "-3", ... after the time when that name is taken), the time being `when`
// in local time. Returns the copy's path; throws on failure.
std::string keep_unreadable_copy(const std::string& path, std::time_t when);

}  // namespace tarnwick::store
