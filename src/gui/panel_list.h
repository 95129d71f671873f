// The panels on screen: each by its id, and the one at each current index of the window's
// position list (an index whose panel could not be built has none). Adding a panel, removing one
// with the later ones moving down, and emptying the list are each one step. The panel of a
// position key is the one at the index the window's key map gives for it.
#pragma once

#include <map>
#include <vector>

#include "gui/position_panel.h"

namespace tarnwick::gui {

class PanelList {
 public:
  // The panel at the index, or null.
  PositionPanel* at(int index);
  const PositionPanel* at(int index) const;
  // The panel with the id, or null once it is gone.
  PositionPanel* find(PanelId id);
  const PositionPanel* find(PanelId id) const;

  // A new panel with the id at the index; a panel that an earlier build left there is forgotten.
  PositionPanel& place(int index, PanelId id);
  // Forgets the panel at the index and moves every later index down one, the panels' own too.
  void remove_at(int index);
  // Forgets the panel with the id; its index is left without a panel.
  void forget(PanelId id);
  void clear();

  std::size_t size() const { return by_id_.size(); }
  bool empty() const { return by_id_.empty(); }
  // The indexes that have a panel, ascending: the panels' order on screen.
  std::vector<int> indexes() const;
  // Any panel (the one with the lowest id), or null.
  PositionPanel* first_by_id();

 private:
  std::map<PanelId, PositionPanel> by_id_;
  std::vector<PositionPanel*> by_index_;  // null where an index has no panel
};

}  // namespace tarnwick::gui
