// Windows: the former standard output as the console tee writes to it (a console, a pipe
// into another program, a file). A write never waits for whatever reads it: the bytes are
// handed to a writer thread of the outlet's own through a bounded backlog; once that is
// full, whole lines are dropped and counted, and when the reader has caught up one line
// says how many were not shown. A console gets the text as UTF-16 (WriteConsoleW), so
// that it shows what the UTF-8 bytes say; anything else gets the bytes as they are.
// write() is called by the tee's thread and, for a line meant for the terminal alone, by
// another (each call under the outlet's lock); drain() and the counters by any.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/win_handle.h"

namespace tarnwick::app {

class ConsoleOutlet {
 public:
  static constexpr std::size_t kDefaultBacklog = 256 * 1024;

  // An empty handle makes an outlet that has failed from the start (no console at all).
  explicit ConsoleOutlet(UniqueHandle terminal, std::size_t backlog_limit = kDefaultBacklog);
  ConsoleOutlet(const ConsoleOutlet&) = delete;
  ConsoleOutlet& operator=(const ConsoleOutlet&) = delete;
  // Stops the writer thread; a write the reader holds up is cancelled.
  ~ConsoleOutlet();

  // Hands `bytes` on to the writer thread, or drops them line by line once the backlog
  // is full.
  void write(std::string_view bytes);
  // Waits until the reader has taken everything handed on so far, at most `limit`; true
  // when it has (or the outlet has failed, so that nothing is left to wait for).
  bool drain(std::chrono::milliseconds limit);

  // True once a write failed (the reader is gone): from then on nothing is written.
  bool failed() const;
  unsigned long long lines_dropped() const;

  static std::string dropped_notice(unsigned long long lines);

 private:
  struct Shared;  // shared with the writer thread, which may outlive a stuck write
  static void run_writer(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

}  // namespace tarnwick::app
