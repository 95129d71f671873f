// The sink behind standard output and standard error once the session log is set up:
// a thread reads everything written into a pipe and passes each chunk on to the
// terminal first and then to the log file, so one write is never split by another
// and the order of the writes is kept.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace tarnwick::app {

class ConsoleTee {
 public:
  // Reads from `source` (a pipe's read end) until every write end is closed or the
  // tee is destroyed. A terminal that fails (its reader gone) is given up and the log
  // goes on alone; the log is never given up.
  ConsoleTee(base::UniqueFd source, base::UniqueFd terminal, base::UniqueFd log);
  ConsoleTee(const ConsoleTee&) = delete;
  ConsoleTee& operator=(const ConsoleTee&) = delete;
  // Passes on what is already in the pipe, then stops the thread.
  ~ConsoleTee();

  // Returns once every byte that was in the pipe when it was called has been written
  // to both sides. Writers that go on meanwhile do not hold it up.
  void flush();

 private:
  void run();

  base::UniqueFd source_;
  base::UniqueFd terminal_;
  base::UniqueFd log_;
  base::Pipe wake_;  // written by the destructor to stop the thread

  // Bytes taken from the pipe and bytes passed on to both sides. A byte is taken
  // under the mutex, so that a flush sees each byte either still in the pipe or
  // counted in taken_.
  std::mutex mutex_;
  std::condition_variable progressed_;
  unsigned long long taken_ = 0;
  unsigned long long passed_on_ = 0;
  bool finished_ = false;  // the thread has stopped
  bool terminal_failed_ = false;  // thread only

  std::thread thread_;
};

}  // namespace tarnwick::app
