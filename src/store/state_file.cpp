#include "store/state_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/local_time.h"
#include "base/path_text.h"
#include "base/text_format.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnwick::store {

namespace fs = std::filesystem;

FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(error_number) + "] " +
                         std::strerror(error_number) + ": " + text::Value(path).repr()),
      error_number_(error_number) {}

std::string FileError::reason() const {
  return "[Errno " + std::to_string(error_number_) + "] " + std::strerror(error_number_);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(base::native_path(path), ec);
}

unsigned long long file_size(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(base::native_path(path), ec);
  if (ec) throw FileError(ec.value(), path);
  return size;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile open_file(const std::string& path, const char* mode) {
  errno = 0;
  UniqueFile f(base::open_c_file(path, mode));
  if (!f) throw FileError(errno ? errno : EIO, path);
  return f;
}

int flush_to_disk(std::FILE* f) {
  if (std::fflush(f) != 0) return errno;
#if defined(_WIN32)
  if (_commit(_fileno(f)) != 0) return errno;
#else
  if (::fsync(::fileno(f)) != 0) return errno;
#endif
  return 0;
}

// Removes the temporary unless the replacement went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(base::native_path(path_), ignored);
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

#if defined(_WIN32)
// Renames `from` over `to`. Windows refuses to replace a file while any process holds it
// open without delete sharing (a reader of the file, a virus scanner, a backup or search
// indexer), and those hold it only for moments: a refusal of that kind is tried again
// for up to two seconds before it counts. Returns ERROR_SUCCESS or the last error.
DWORD move_over(const std::string& from, const std::string& to) {
  const fs::path source = base::native_path(from);
  const fs::path target = base::native_path(to);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return ERROR_SUCCESS;
    const DWORD code = GetLastError();
    const bool held_open = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                           code == ERROR_LOCK_VIOLATION;
    if (!held_open || std::chrono::steady_clock::now() >= give_up) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
#else
// Makes the rename itself durable; a failure here loses nothing that is not already
// in place, so it is not reported.
void sync_directory_of(const std::string& path) {
  const fs::path dir = fs::path(path).parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

std::string read_whole_file(const std::string& path) {
  UniqueFile f = open_file(path, "rb");
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) throw FileError(errno ? errno : EIO, path);
  return out;
}

void replace_file(const std::string& link_or_path, std::string_view bytes) {
  // A link keeps pointing at the file it names: the file it leads to is replaced.
  std::string path = link_or_path;
  std::error_code ec;
  if (fs::is_symlink(base::native_path(path), ec)) {
    const fs::path target = fs::canonical(base::native_path(path), ec);
    if (!ec) path = base::path_text(target);
  }
  const bool existed = path_exists(path);
  // A file we may not write stays as it is, as it would if it were written in place.
  if (existed) open_file(path, "r+b");

  TemporaryFile tmp(path + ".tmp");
  {
    UniqueFile f = open_file(tmp.path(), "wb");
#if !defined(_WIN32)
    struct stat st {};
    if (existed && ::stat(path.c_str(), &st) == 0) ::fchmod(::fileno(f.get()), st.st_mode & 07777);
#endif
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
      throw FileError(errno ? errno : EIO, tmp.path());
    if (int err = flush_to_disk(f.get())) throw FileError(err, tmp.path());
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) throw FileError(errno ? errno : EIO, tmp.path());
  }
#if defined(_WIN32)
  if (const DWORD code = move_over(tmp.path(), path); code != ERROR_SUCCESS)
    throw FileError(code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES : EIO, path);
  tmp.keep();
#else
  if (std::rename(tmp.path().c_str(), path.c_str()) != 0) throw FileError(errno, path);
  tmp.keep();
  sync_directory_of(path);
#endif
}

std::string keep_unreadable_copy(const std::string& path, std::time_t when) {
  const std::string stamp = base::format_time(base::local_time(when), "%Y%m%d_%H%M%S");
  const fs::path original = base::native_path(path);
  const std::string stem = base::path_text(original.stem()) + ".unreadable-" + stamp;
  const std::string extension = base::path_text(original.extension());
  fs::path aside = original.parent_path() / base::native_path(stem + extension);
  for (int n = 2; fs::exists(aside); ++n)
    aside = original.parent_path() / base::native_path(stem + "-" + std::to_string(n) + extension);
  // Read and written whole through the calls every save makes (std::filesystem's copy gave up
  // now and then with the copy begun and empty, and with it the save that was to follow).
  replace_file(base::path_text(aside), read_whole_file(path));
  return base::path_text(aside);
}

}  // namespace tarnwick::store
