// An owned Win32 handle (a pipe end, a file, a thread), closed when destroyed. Windows only;
// kept free of <windows.h> so that headers stay light.
#pragma once

#include <utility>

namespace tarnwick::app {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  void* get() const { return handle_; }
  // Neither empty nor INVALID_HANDLE_VALUE.
  explicit operator bool() const;
  void* release() { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

// A copy of `handle` that programs this process starts do not inherit; empty when
// `handle` is empty or cannot be copied.
UniqueHandle duplicate_handle(void* handle);

}  // namespace tarnwick::app
