/*
 * Keeps the listed records and derives from them their keys, the first index of each key and a
 * count per symbol. Lookups by index are range-checked, and lookups by key go through the owner
 * map to an index. Changes that can move records or alter a key or symbol rebuild the derived
 * tables in one pass, while an append only extends them. Pointers handed out point into the record
 * list, so they must not be kept across a change.
 */
#include "engine/position_book.h"

#include <utility>

#include "base/position_key.h"

namespace tarnwick::engine {

namespace {
bool in_range(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}
}  // namespace

const PositionRecord* PositionBook::record_at(int index) const {
  return in_range(index, records_.size()) ? &records_[static_cast<std::size_t>(index)] : nullptr;
}

std::optional<PositionKey> PositionBook::key_at(int index) const {
  if (!in_range(index, keys_.size())) return std::nullopt;
  return keys_[static_cast<std::size_t>(index)];
}

std::optional<int> PositionBook::owner_of(const PositionKey& key) const {
  const auto found = owners_.find(key);
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

const PositionRecord* PositionBook::owner_record(const PositionKey& key) const {
  const auto owner = owner_of(key);
  return owner ? record_at(*owner) : nullptr;
}

bool PositionBook::owns(int index) const {
  const auto key = key_at(index);
  // An empty owner never equals an index, and for a duplicate the owner is an earlier index, so
  // both give false.
  return key && owner_of(*key) == index;
}

void PositionBook::replace_all(std::vector<PositionRecord> records) {
  records_ = std::move(records);
  reindex();
}

int PositionBook::append(PositionRecord record) {
  records_.push_back(std::move(record));
  const int index = static_cast<int>(records_.size()) - 1;
  // Read from the stored record, since the parameter has been moved from.
  keys_.push_back(base::generate_position_key_from_dict(records_.back()));
  owners_.try_emplace(keys_.back(), index);  // a key already listed stays with its owner
  ++symbols_[records_.back().symbol];
  ++symbols_version_;
  return index;
}

bool PositionBook::replace(int index, PositionRecord record) {
  if (!in_range(index, records_.size())) return false;
  PositionRecord& slot = records_[static_cast<std::size_t>(index)];
  // Compared before the slot is overwritten. With key and symbol unchanged, the tables and the
  // symbols version still hold.
  const bool same_identity = base::generate_position_key_from_dict(record) == keys_[static_cast<std::size_t>(index)] &&
                             record.symbol == slot.symbol;
  slot = std::move(record);
  if (!same_identity) reindex();
  return true;
}

std::optional<PositionRecord> PositionBook::remove(int index) {
  if (!in_range(index, records_.size())) return std::nullopt;
  PositionRecord gone = std::move(records_[static_cast<std::size_t>(index)]);
  records_.erase(records_.begin() + index);
  reindex();
  return gone;
}

void PositionBook::reindex() {
  ++symbols_version_;
  keys_.clear();
  owners_.clear();
  symbols_.clear();
  keys_.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    keys_.push_back(base::generate_position_key_from_dict(records_[i]));
    // The first record with a key wins: keys A, B, A give A index 0, and once record 0 is removed,
    // A gets index 1.
    owners_.try_emplace(keys_.back(), static_cast<int>(i));
    ++symbols_[records_[i].symbol];
  }
}

}  // namespace tarnwick::engine
