// A console stream whose text reaches the real console on a thread of its own, in the order
// it was written: the broker's message thread hands its lines over and goes back to reading
// instead of waiting for a pipe or a terminal. Whole lines go out at the next flush, or within
// 50 ms without one, and everything written before the stream goes.
//
// One writer at a time (the engine writes its console under its lock).
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace tarnwick::engine {

class ConsoleBehind : public std::ostream {
 public:
  explicit ConsoleBehind(std::ostream& console);
  ~ConsoleBehind() override;
  ConsoleBehind(const ConsoleBehind&) = delete;
  ConsoleBehind& operator=(const ConsoleBehind&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::ostream& console);
    ~Buffer() override;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void hand_over(bool wake);
    void run();
    std::ostream& console_;
    std::string written_;  // the writer's, not yet handed over
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string handed_;  // guarded by mutex_
    bool woken_ = false;  // guarded by mutex_
    bool stop_ = false;   // guarded by mutex_
    std::thread thread_;
  };
  Buffer buffer_;
};

}  // namespace tarnwick::engine
