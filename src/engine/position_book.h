// The positions the window lists, in panel order, with their key map: the engine's own record of
// which panel shows which position. Every change (a rebuild, an append, a replacement, a removal
// with the re-indexing of the later records) is one call, so whoever reads the book between two
// calls sees a list and a key map that agree. The engine keeps it behind its lock.
//
// A key listed twice belongs to its first record (the owner); a later record with the same key is
// a duplicate whose panel is read-only. When the owner goes, the next record with its key becomes
// the owner.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"

namespace tarnwick::engine {

using PositionKeyIndex = std::map<PositionKey, int>;

class PositionBook {
 public:
  const std::vector<PositionRecord>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // The record at a panel index, or null.
  const PositionRecord* record_at(int index) const;
  // The key of the record at a panel index, or none.
  std::optional<PositionKey> key_at(int index) const;
  // The index of the record that owns the key (its first record), or none.
  std::optional<int> owner_of(const PositionKey& key) const;
  // That record, or null.
  const PositionRecord* owner_record(const PositionKey& key) const;
  // Whether the record at the index owns its key.
  bool owns(int index) const;
  // The key map: key -> owner index.
  const PositionKeyIndex& key_map() const { return owners_; }
  // Whether some record is on this stock symbol.
  bool shows_symbol(const std::string& symbol) const { return symbols_.contains(symbol); }
  // Changes whenever the symbols the book shows may have changed, so that a caller can keep
  // shows_symbol's answer until then.
  unsigned long symbols_version() const { return symbols_version_; }

  void replace_all(std::vector<PositionRecord> records);
  // Appends the record; returns its index.
  int append(PositionRecord record);
  // Replaces the record at the index (its key stays as it was listed); false when out of range.
  bool replace(int index, PositionRecord record);
  // Removes the record at the index and moves the later ones down; the removed record, or none
  // when out of range.
  std::optional<PositionRecord> remove(int index);
  void clear() { replace_all({}); }

 private:
  void reindex();

  std::vector<PositionRecord> records_;
  std::vector<PositionKey> keys_;  // index-parallel with records_
  PositionKeyIndex owners_;
  std::map<std::string, int> symbols_;  // symbol -> records on it
  unsigned long symbols_version_ = 0;
};

}  // namespace tarnwick::engine
