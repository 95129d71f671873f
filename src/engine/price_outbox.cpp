#include "engine/price_outbox.h"

namespace tarnwick::engine {

void PriceOutbox::offer(const std::string& symbol, const LivePrice& prices) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (Pending& p : pending_)
      if (p.symbol == symbol) {
        p.prices = prices;
        found = true;
        break;
      }
    if (!found) {
      pending_.push_back({symbol, prices});
      if (pending_.size() > peak_) peak_ = pending_.size();
    }
    if (!posted_) post = posted_ = true;
  }
  if (post) post_([this] { flush(); });
}

void PriceOutbox::flush() {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    posted_ = false;
  }
  for (const Pending& p : batch) deliver_(p.symbol, p.prices);
  // The batch's storage serves the next ticks, so a steady flow allocates nothing.
  batch.clear();
  std::lock_guard lock(mutex_);
  if (pending_.empty() && pending_.capacity() < batch.capacity()) pending_.swap(batch);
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
