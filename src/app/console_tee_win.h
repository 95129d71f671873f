// Windows: the sink behind standard output and standard error once the session log is set
// up. A thread takes everything written into a pipe and passes each chunk on to the log
// file and then to the console (the former standard output), so one write is never split
// by another and the order of the writes is kept. The log receives every byte; the console
// never holds the thread up (see ConsoleOutlet), so writers to the pipe never wait for it.
//
// The thread keeps one overlapped read waiting on the pipe (see make_pipe), which ends as
// soon as any byte is there. A flush is answered once the thread has passed on every read
// that ended and sees its next read still waiting after the flush was asked for: the pipe
// was empty then, so every byte written before the flush has been passed on. (Looking into
// the pipe with PeekNamedPipe instead can hang under Wine while a writer waits for room.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "app/console_tee_outlet_win.h"
#include "app/win_handle.h"

namespace tarnwick::app {

class ConsoleTee {
 public:
  struct Pipe {
    UniqueHandle read_end;   // overlapped, for the tee
    UniqueHandle write_end;  // plain blocking writes, not inherited
  };
  // A pipe of its own (a named pipe with a unique name, refusing remote clients) whose read
  // end the tee can wait on. Throws std::system_error when it cannot be made.
  static Pipe make_pipe();

  // Reads from `source` (the read end of make_pipe()) until every write end is closed or the tee
  // is destroyed; writes the log through `log` (bytes as they are: the writers' text mode
  // has already made the line ends). An empty `terminal`: the log alone. A terminal that
  // fails (its reader gone) is given up and the log goes on alone.
  ConsoleTee(UniqueHandle source, UniqueHandle terminal, UniqueHandle log,
             std::size_t terminal_backlog = ConsoleOutlet::kDefaultBacklog);
  ConsoleTee(const ConsoleTee&) = delete;
  ConsoleTee& operator=(const ConsoleTee&) = delete;
  // Passes on what is already in the pipe, then stops the thread.
  ~ConsoleTee();

  // Returns once every byte that was in the pipe when it was called has been written to
  // the log and handed to the terminal, and the terminal has taken what it was handed
  // (waiting at most kTerminalDrainLimit for a terminal that does not keep up). Writers
  // that go on meanwhile do not hold it up.
  void flush();

  // Hands `bytes` to the terminal alone, after what the tee has handed it so far; the log
  // never gets them.
  void write_terminal_only(std::string_view bytes) { terminal_.write(bytes); }

  bool terminal_failed() const { return terminal_.failed(); }
  unsigned long long terminal_lines_dropped() const { return terminal_.lines_dropped(); }

  static constexpr std::chrono::milliseconds kTerminalDrainLimit{250};

 private:
  void run();
  void pass_on(const char* bytes, std::size_t size);
  // With the pipe seen empty: every flush asked for up to `asked` is answered.
  void answer_flushes(unsigned long long asked);

  UniqueHandle source_;
  ConsoleOutlet terminal_;
  UniqueHandle log_;
  UniqueHandle wake_;        // an event: a flush or the destructor wants the thread to look
  UniqueHandle read_done_;   // an event: the waiting read has ended

  mutable std::mutex mutex_;
  std::condition_variable progressed_;
  unsigned long long flushes_asked_ = 0;
  unsigned long long flushes_answered_ = 0;
  bool stopping_ = false;
  bool finished_ = false;  // the thread has stopped

  std::thread thread_;
};

}  // namespace tarnwick::app
