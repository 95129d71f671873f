// Live prices on their way from the broker's thread to the window, coalesced: each symbol has
// at most one pending update, which always holds its latest prices, and one task queued on the
// GUI thread carries them all. So the GUI thread draws each symbol at most once per turn of its
// loop whatever the tick rate, shows the same text as if it had drawn every tick, and its queue
// holds at most one price task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.h"

namespace tarnwick::engine {

class PriceOutbox {
 public:
  using Deliver = std::function<void(const std::string& symbol, const LivePrice& prices)>;
  using Post = std::function<void(std::function<void()> task)>;

  // `post` queues a task for the GUI thread; the task calls `deliver` for every pending
  // symbol, in the order the symbols first became pending. A task that `post` drops without
  // running it (the window gone, its queue emptied) gives way to the next offer's post, so
  // the prices are not held back for good.
  PriceOutbox(Post post, Deliver deliver);
  // A queued task may outlive the outbox (the engine gone before the window's queue): it then
  // neither flushes nor clears anything.
  ~PriceOutbox();
  PriceOutbox(const PriceOutbox&) = delete;
  PriceOutbox& operator=(const PriceOutbox&) = delete;

  // Any thread: the latest prices of a symbol.
  void offer(const std::string& symbol, const LivePrice& prices);
  // The same through the symbol's slot (slot_of: made on first use, kept for good), without
  // looking the symbol up each time.
  std::size_t slot_of(const std::string& symbol);
  void offer(std::size_t slot, const LivePrice& prices);
  // Pending symbols now, and the most there ever were at once.
  std::size_t pending() const;
  std::size_t peak_pending() const;

 private:
  struct Slot {
    std::string symbol;
    LivePrice prices;
    bool pending = false;
  };
  std::size_t slot_locked(const std::string& symbol);
  // Sets the slot's prices; whether a flush task is to be posted now. Called with mutex_ held.
  bool offer_locked(std::size_t slot, const LivePrice& prices);
  void post_flush();
  void flush();  // the GUI thread's task
  // Held by the queued flush task: when the task is destroyed without having run, the
  // posted flag is cleared.
  class FlushTicket;
  void flush_dropped();
  // What a queued task holds of the outbox: the outbox while it lives, none after.
  struct Life {
    std::mutex mutex;
    PriceOutbox* outbox;
  };
  std::shared_ptr<Life> life_;

  Post post_;
  Deliver deliver_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: one slot per symbol ever offered (a few dozen), the slots pending in
  // the order they became pending, whether a flush task is queued, the most pending at once.
  std::unordered_map<std::string, std::size_t> slot_of_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> pending_;
  bool posted_ = false;
  std::size_t peak_ = 0;
};

}  // namespace tarnwick::engine
