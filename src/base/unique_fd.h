// An owned POSIX file descriptor and the few descriptor operations the console and
// the platform layer share. Every descriptor made here is close-on-exec.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::base {

// Owns one descriptor; closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe with both ends close-on-exec. Throws std::system_error on failure.
Pipe make_pipe();

// A close-on-exec duplicate of `fd` numbered 3 or above; empty when `fd` is not open.
UniqueFd duplicate(int fd);

// True when `fd` is an open descriptor.
bool is_open(int fd);

// Writes all of `data`, retrying after interrupts and short writes. False on an error
// (errno tells which).
bool write_all(int fd, std::string_view data);

// The text of an errno value.
std::string error_text(int error_number);

}  // namespace tarnwick::base
