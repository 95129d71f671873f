// The sink behind standard output and standard error once the session log is set up:
// a thread reads everything written into a pipe and passes each chunk on to the log
// file and then to the terminal (the former standard output), so one write is never
// split by another and the order of the writes is kept. The log receives every byte;
// the terminal never holds the thread up: when its reader stalls, lines to it are held
// back and then dropped (see ConsoleOutlet), so writers to the pipe never wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "app/console_tee_outlet.h"
#include "base/unique_fd.h"

namespace tarnwick::app {

class ConsoleTee {
 public:
  // Reads from `source` (a pipe's read end) until every write end is closed or the
  // tee is destroyed. A terminal that fails (its reader gone) is given up and the log
  // goes on alone; the log is never given up. `terminal_backlog`: bytes held for a
  // terminal that does not keep up before lines to it are dropped.
  ConsoleTee(base::UniqueFd source, base::UniqueFd terminal, base::UniqueFd log,
             std::size_t terminal_backlog = ConsoleOutlet::kDefaultBacklog);
  ConsoleTee(const ConsoleTee&) = delete;
  ConsoleTee& operator=(const ConsoleTee&) = delete;
  // Passes on what is already in the pipe, then stops the thread.
  ~ConsoleTee();

  // Returns once every byte that was in the pipe when it was called has been written
  // to the log and handed to the terminal, and the terminal has taken what it was
  // handed (waiting at most kTerminalDrainLimit for a terminal that does not keep up).
  // Writers that go on meanwhile do not hold it up.
  void flush();

  static constexpr std::chrono::milliseconds kTerminalDrainLimit{250};

 private:
  void run();
  void note_terminal();  // publishes whether the terminal still holds something back

  base::UniqueFd source_;
  ConsoleOutlet terminal_;  // thread only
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
  bool terminal_waiting_ = false;  // the terminal has not taken everything handed to it

  std::thread thread_;
};

}  // namespace tarnwick::app
