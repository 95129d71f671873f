// Console lines written behind the engine's thread: all of them, in their order, flushed or not.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/console_behind.h"

namespace tarnwick::engine {
namespace {

// A console that can be read while the writer's thread writes to it.
class LockedConsole : public std::stringbuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mutex_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mutex_;
};

bool within(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred())
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

TEST(ConsoleBehindTest, LinesArriveInTheirOrderFlushedOrNotAndAllBeforeTheStreamGoes) {
  LockedConsole buffer;
  std::ostream console(&buffer);
  std::string expected;
  {
    ConsoleBehind behind(console);
    for (int i = 0; i < 2000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      behind << line;
      if (i % 7 == 0) behind.flush();
    }
    behind.flush();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return buffer.text() == expected; }));
    behind << "unflushed\n";  // picked up without a flush
    expected += "unflushed\n";
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return buffer.text() == expected; }));
    behind << "at the end" << '\n';
    expected += "at the end\n";
  }
  EXPECT_EQ(buffer.text(), expected);
}

}  // namespace
}  // namespace tarnwick::engine
