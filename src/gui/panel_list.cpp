/*
 * Keeps the panels in a map that owns them by id and a vector of pointers into it by index. Map
 * nodes do not move when others come or go, so the pointers stay good until their own panel is
 * erased. Each change therefore updates both, and the panel's own index with them.
 */
#include "gui/panel_list.h"

namespace tarnwick::gui {

PositionPanel* PanelList::at(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= by_index_.size()) return nullptr;
  return by_index_[static_cast<std::size_t>(index)];
}

const PositionPanel* PanelList::at(int index) const { return const_cast<PanelList*>(this)->at(index); }

PositionPanel* PanelList::find(PanelId id) {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

const PositionPanel* PanelList::find(PanelId id) const { return const_cast<PanelList*>(this)->find(id); }

PositionPanel& PanelList::place(int index, PanelId id) {
  // The old panel goes before the lookup below, so even a reused id gets a fresh panel here.
  if (const PositionPanel* old = at(index)) by_id_.erase(old->id);
  if (by_index_.size() <= static_cast<std::size_t>(index)) by_index_.resize(static_cast<std::size_t>(index) + 1);
  PositionPanel& panel = by_id_[id];
  panel.id = id;
  panel.index = index;
  by_index_[static_cast<std::size_t>(index)] = &panel;
  return panel;
}

void PanelList::remove_at(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= by_index_.size()) return;
  if (const PositionPanel* gone = by_index_[static_cast<std::size_t>(index)]) by_id_.erase(gone->id);
  by_index_.erase(by_index_.begin() + index);
  // Removing index 1 of three leaves the panel formerly at 2 in slot 1, so its index becomes 1;
  // empty slots move down too.
  for (std::size_t i = static_cast<std::size_t>(index); i < by_index_.size(); ++i)
    if (by_index_[i]) by_index_[i]->index = static_cast<int>(i);
}

void PanelList::forget(PanelId id) {
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return;
  const int index = found->second.index;
  // The slot is emptied only if it still points to this panel, and before the erase that would
  // leave the pointer dangling.
  if (at(index) == &found->second) by_index_[static_cast<std::size_t>(index)] = nullptr;
  by_id_.erase(found);
}

void PanelList::clear() {
  by_id_.clear();
  by_index_.clear();
}

std::vector<int> PanelList::indexes() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < by_index_.size(); ++i)
    if (by_index_[i]) out.push_back(static_cast<int>(i));
  return out;
}

PositionPanel* PanelList::first_by_id() { return by_id_.empty() ? nullptr : &by_id_.begin()->second; }

}  // namespace tarnwick::gui
