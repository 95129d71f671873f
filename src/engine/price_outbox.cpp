/*
 * Hands prices from the threads that offer them to a queued task that delivers them as a batch. An
 * offer writes into its symbol's slot under mutex_, and only an offer that finds posted_ false
 * posts a task; later ones just overwrite until flush() or a dropped ticket clears the flag. The
 * task reaches the outbox through Life, which it shares. Where both locks are held, Life's is
 * taken before mutex_.
 */
#include "engine/price_outbox.h"

#include <memory>
#include <utility>

namespace tarnwick::engine {

class PriceOutbox::FlushTicket {
 public:
  explicit FlushTicket(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  ~FlushTicket() {
    if (ran_) return;
    std::lock_guard lock(life_->mutex);
    if (life_->outbox) life_->outbox->flush_dropped();
  }
  FlushTicket(const FlushTicket&) = delete;
  FlushTicket& operator=(const FlushTicket&) = delete;
  // On the GUI thread, where the outbox's owner is destroyed too: no lock is held around the
  // window's drawing.
  void run() {
    ran_ = true;
    PriceOutbox* outbox = nullptr;
    {
      std::lock_guard lock(life_->mutex);
      outbox = life_->outbox;
    }
    if (outbox) outbox->flush();
  }

 private:
  std::shared_ptr<Life> life_;
  bool ran_ = false;
};

PriceOutbox::PriceOutbox(Post post, Deliver deliver)
    : life_(std::make_shared<Life>()), post_(std::move(post)), deliver_(std::move(deliver)) {
  life_->outbox = this;
}

PriceOutbox::~PriceOutbox() {
  std::lock_guard lock(life_->mutex);
  life_->outbox = nullptr;
}

std::size_t PriceOutbox::slot_locked(const std::string& symbol) {
  auto found = slot_of_.find(symbol);
  if (found == slot_of_.end()) {
    found = slot_of_.emplace(symbol, slots_.size()).first;
    slots_.push_back({symbol, {}, false});
  }
  return found->second;
}

// `index` must come from slot_locked and is not checked here. In a new outbox the offers A, B, A
// leave pending_ at {0, 1} and return true once; A is then delivered first, with its second
// prices.
bool PriceOutbox::offer_locked(std::size_t index, const LivePrice& prices) {
  Slot& slot = slots_[index];
  slot.prices = prices;
  if (!slot.pending) {
    slot.pending = true;
    pending_.push_back(index);
    if (pending_.size() > peak_) peak_ = pending_.size();
  }
  return !std::exchange(posted_, true);
}

// std::function needs a copyable callable and a ticket cannot be copied, so the task shares it.
// Call without mutex_ held: if post_ drops the task at once, flush_dropped() locks that mutex.
void PriceOutbox::post_flush() {
  post_([ticket = std::make_shared<FlushTicket>(life_)] { ticket->run(); });
}

std::size_t PriceOutbox::slot_of(const std::string& symbol) {
  std::lock_guard lock(mutex_);
  return slot_locked(symbol);
}

void PriceOutbox::offer(const std::string& symbol, const LivePrice& prices) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    post = offer_locked(slot_locked(symbol), prices);
  }
  if (post) post_flush();
}

void PriceOutbox::offer(std::size_t slot, const LivePrice& prices) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    post = offer_locked(slot, prices);
  }
  if (post) post_flush();
}

void PriceOutbox::flush_dropped() {
  std::lock_guard lock(mutex_);
  posted_ = false;
}

void PriceOutbox::flush() {
  std::vector<std::pair<std::string, LivePrice>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.reserve(pending_.size());
    for (std::size_t index : pending_) {
      Slot& slot = slots_[index];
      slot.pending = false;
      batch.emplace_back(slot.symbol, slot.prices);
    }
    pending_.clear();
    posted_ = false;
  }
  // Runs without mutex_, so offers do not wait for it; posted_ is already false, so an offer made
  // meanwhile posts the next task.
  for (const auto& [symbol, prices] : batch) deliver_(symbol, prices);
}

std::size_t PriceOutbox::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t PriceOutbox::peak_pending() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace tarnwick::engine
