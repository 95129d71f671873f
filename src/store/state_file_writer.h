// Writes the strategy-state file behind its changes, on a thread of its own, so that the
// thread that changed the document (the broker's message thread, between a fill and the
// next read) never waits for the disk. Each write replaces the whole file (replace_file: the
// path names a whole file at every moment); a write asked for while one is under way follows
// it at once, and only the latest bytes are written when several wait. Every write asked for
// gets its outcome, in the order asked, once the bytes that cover it are on disk (or failed
// to get there); none is lost, also when it is asked for while the writer closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::store {

// The outcome of one write: its number (the caller's), whether the file now holds its bytes,
// the result line ("✅ STATE SAVED: ..." or "❌ ERROR saving strategy state: ..."), and, for
// a failure, why ("[Errno 28] No space left on device: '...'"), also in short, without the
// path ("[Errno 28] No space left on device").
struct WriteOutcome {
  std::uint64_t number = 0;
  bool saved = false;
  std::string line;
  std::string failure;
  std::string short_failure;
};

class StateFileWriter {
 public:
  using Report = std::function<void(const WriteOutcome& outcome)>;
  // `report` gets each write's outcome, on the writer's thread, or on the caller's for a
  // write made after close() (and for one asked for while close() ran).
  explicit StateFileWriter(Report report);
  ~StateFileWriter();  // close()
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Replaces the file at `path` with `bytes`, soon; `number` comes back with its outcome.
  void write(std::string path, std::string bytes, std::uint64_t number = 0);
  // Returns once every write asked for so far is on disk and reported.
  void wait_idle();
  // Finishes the writes asked for and stops the thread; later writes are made by the caller.
  // Not to be called while `report` may be waiting for something the caller holds.
  void close();

  // The outcome of replacing `path` with `bytes` now (what the writer's thread does).
  static WriteOutcome replace_and_report(const std::string& path, const std::string& bytes,
                                         std::uint64_t number = 0);

 private:
  void run();
  // Replaces the file and reports the outcome once for each write it covers.
  void write_and_report(const std::string& path, const std::string& bytes,
                        const std::vector<std::uint64_t>& numbers);

  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  // Guarded by mutex_: the latest bytes not yet taken, the numbers of the writes they cover,
  // whether the thread is writing, whether it is to stop, whether it has stopped.
  std::optional<std::pair<std::string, std::string>> pending_;
  std::vector<std::uint64_t> pending_numbers_;
  bool busy_ = false;
  bool closing_ = false;
  bool closed_ = false;
  // Held by each write made in a caller (after close()) and by close() from before closed_ is
  // set until the write left over is made, so that writes keep the order they were asked in.
  std::mutex writes_mutex_;
  std::thread thread_;
};

}  // namespace tarnwick::store
