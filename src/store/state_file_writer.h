// Writes the strategy-state file behind its changes, on a thread of its own, so that the
// thread that changed the document (the broker's message thread, between a fill and the
// next read) never waits for the disk. Each write replaces the whole file (replace_file: the
// path names a whole file at every moment); a write asked for while one is under way follows
// it at once, and only the latest bytes are written when several wait. Every write asked for
// gets its result line, in the order asked, once the bytes that cover it are on disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::store {

class StateFileWriter {
 public:
  using Report = std::function<void(const std::string& line)>;
  // `report` gets each write's result line ("✅ STATE SAVED: ..." or "❌ ERROR saving
  // strategy state: ..."), on the writer's thread, or on the caller's after close().
  explicit StateFileWriter(Report report);
  ~StateFileWriter();  // close()
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Replaces the file at `path` with `bytes`, soon.
  void write(std::string path, std::string bytes);
  // Returns once every write asked for so far is on disk and reported.
  void wait_idle();
  // Finishes the writes asked for and stops the thread; later writes are made by the caller.
  void close();

  // The result line of replacing `path` with `bytes` now (what the writer's thread does).
  static std::string replace_and_report(const std::string& path, const std::string& bytes);

 private:
  void run();

  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  // Guarded by mutex_: the latest bytes not yet taken, the writes they cover, whether the
  // thread is writing, whether it is to stop.
  std::optional<std::pair<std::string, std::string>> pending_;
  std::size_t pending_count_ = 0;
  bool busy_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::store
