// Windows test helpers for the console tee: anonymous pipes, and a reader that collects
// what a pipe carries until its writers are gone.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/win_handle.h"

namespace tarnwick::app::testing {

struct WinPipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

// `buffer`: the pipe's size; `inheritable_write`: the write end is inherited by a child.
inline WinPipe make_win_pipe(DWORD buffer = 64 * 1024, bool inheritable_write = false) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&r, &w, inheritable_write ? &inherit : nullptr, buffer)) return {};
  if (inheritable_write) ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return {UniqueHandle(r), UniqueHandle(w)};
}

inline bool write_handle(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Reads a pipe on a thread of its own, once started, until every write end is closed.
class PipeReader {
 public:
  explicit PipeReader(UniqueHandle read_end) : pipe_(std::move(read_end)) {}
  ~PipeReader() { join(); }
  void start() {
    thread_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(pipe_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, n);
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Waits (without a limit of its own) until `pred` holds for the text read so far or
  // the pipe has ended; returns the text.
  std::string wait_until(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || pred(text_); });
    return text_;
  }
  // Everything, once every write end is closed.
  std::string all() {
    join();
    return text_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  UniqueHandle pipe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::app::testing
