// The former standard output as the console tee writes to it: a write never waits for
// whatever reads it (a terminal, a pipe into another program). What the reader has not
// taken yet waits in a bounded backlog; once that is full, whole lines are dropped and
// counted, and when the reader has caught up one line says how many were not shown.
// Used by one thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tarnwick::app {

class ConsoleOutlet {
 public:
  static constexpr std::size_t kDefaultBacklog = 256 * 1024;

  // Takes the descriptor over. A pipe, terminal or other device is reopened on a file
  // description of its own without blocking (the descriptor's own description is shared
  // with the parent's shell and is left as it is); a socket is written with MSG_DONTWAIT;
  // a regular file is written as it is.
  explicit ConsoleOutlet(base::UniqueFd fd, std::size_t backlog_limit = kDefaultBacklog);

  // Hands `bytes` on: written as far as the reader takes them now, the rest kept in the
  // backlog, or dropped line by line once the backlog is full.
  void write(std::string_view bytes);
  // Writes on from the backlog as far as the reader takes it; then, once it is empty and
  // lines were dropped, the line that counts them. Call when the descriptor is writable.
  void resume();

  // True while something waits to be written: poll descriptor() for POLLOUT then.
  bool waiting() const { return !failed_ && (has_backlog() || (dropping_ && at_line_start_)); }
  // -1 once the outlet has failed (its reader is gone): from then on it writes nothing.
  int descriptor() const { return failed_ ? -1 : fd_.get(); }
  bool failed() const { return failed_; }
  unsigned long long lines_dropped() const { return lines_dropped_total_; }

  // The line that counts `lines` dropped lines.
  static std::string dropped_notice(unsigned long long lines);

 private:
  enum class Kind {
    kFile,         // written as it is: a regular file never keeps a writer waiting for long
    kNonBlocking,  // a description of our own opened without blocking
    kSocket,       // sent with MSG_DONTWAIT
    kPolled,       // asked with poll() before each piece of at most PIPE_BUF bytes
  };

  bool has_backlog() const { return backlog_start_ < backlog_.size(); }

  // Writes as much of `bytes` as the reader takes now; the count, or -1 once failed.
  long try_write(std::string_view bytes);
  void drop(std::string_view bytes);

  base::UniqueFd fd_;
  Kind kind_ = Kind::kFile;
  std::size_t backlog_limit_;
  std::string backlog_;
  std::size_t backlog_start_ = 0;  // bytes of backlog_ already written
  bool failed_ = false;
  bool dropping_ = false;       // lines are being dropped until the reader catches up
  bool at_line_start_ = true;   // the bytes handed on so far end with a newline
  unsigned long long lines_dropped_ = 0;  // since the last notice
  unsigned long long lines_dropped_total_ = 0;
};

}  // namespace tarnwick::app
