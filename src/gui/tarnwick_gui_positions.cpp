// The window's side of the position list: each change made first in the engine's position book
// (one step there) and then in the window's own copy and key maps, which it draws from; the
// whole panel list rebuilt, one panel added, updated or removed as the portfolio changes (the
// later panels moving down), the price subscriptions of the listed positions and the bulk
// buttons.
//
// A key listed twice: the key maps send it to its first record, whose panel owns the key's
// strategy; a later record with the same key gets a read-only panel (position_panel.h). When
// the owner is removed, the next record with its key becomes the owner and its panel editable.
#include <exception>
#include <set>
#include <string>

#include "base/position_key.h"
#include "base/text_format.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

bool in_range(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

std::string position_line(const engine::PositionRecord& r) {
  return r.symbol + " " + r.right + " $" + text::fixed(r.strikePrice) + " " + r.expiry;
}

std::string keys_text(const std::vector<int>& indexes) {
  std::string out = "[";
  for (const int index : indexes) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(index);
  }
  return out + "]";
}

}  // namespace

void TarnwickGUI::rebuild_key_maps() {
  position_key_to_index_.clear();
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const engine::PositionKey key = base::generate_position_key_from_dict(positions_[i]);
    position_key_to_index_.try_emplace(key, static_cast<int>(i));  // a repeated key keeps the first
  }
}

std::vector<engine::PositionKey> TarnwickGUI::position_keys() const {
  std::vector<engine::PositionKey> keys;
  keys.reserve(positions_.size());
  for (const engine::PositionRecord& record : positions_) keys.push_back(base::generate_position_key_from_dict(record));
  return keys;
}

bool TarnwickGUI::build_panel_reporting(int pos_index, const char* context) {
  try {
    create_config_for_position(pos_index);
    return true;
  } catch (const std::exception& e) {
    const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
    say(std::string("   ❌ ERROR creating config panel") + context + " for position " + std::to_string(pos_index) +
        " (" + position_line(record) + "): " + e.what());
    return false;
  }
}

void TarnwickGUI::populate_positions(const std::vector<engine::PositionRecord>& positions) {
  std::set<std::string> old_symbols;
  for (const engine::PositionRecord& record : positions_) old_symbols.insert(record.symbol);
  if (ib_app) ib_app->list_positions(positions);
  positions_ = positions;
  rebuild_key_maps();
  while (const PositionPanel* panel = panels_.first_by_id()) destroy_panel(panel->id);
  if (interp_->window_exists()) {
    for (const tk::Obj& child : config_frame->winfo("children").elements()) {
      tk::Widget(*interp_, child.str()).destroy();
    }
  }
  panels_.clear();
  // A failed panel is reported and the rest are still built and subscribed, so one bad
  // record never leaves the later positions without panels or prices.
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    build_panel_reporting(static_cast<int>(i), "");
    const std::string symbol = positions_[i].symbol;
    if (ib_app) {
      ib_app->subscribe_to_symbol(symbol);
      say("Subscribed to live price updates for " + symbol);
    }
  }
  for (const std::string& symbol : old_symbols) ib_app->release_symbol_if_unfollowed(symbol);
  update_control_buttons_state();
  report_unreadable_strategy_file();
}

// A strategy file that could not be read, or is missing, leaves the program's orders of the
// earlier run at the broker without their strategies: each panel of such a position opens and
// says which orders and what to do, and so does the status bar. A missing file with no such
// order is a first start, and nothing is said.
void TarnwickGUI::report_unreadable_strategy_file() {
  if (!ib_app) return;
  std::optional<std::string> problem;
  bool missing = false;
  std::string path;
  {
    const auto state = ib_app->read_state();
    problem = state.persistence().load_error();
    missing = state.persistence().missing_at_load();
    path = state.persistence().file_path();
  }
  if (!problem && !missing) return;
  const std::string told = problem ? "⚠️ The strategy file could not be read: orders "
                                   : "⚠️ The strategy file is missing: orders ";
  const auto ids_text = [](const std::vector<engine::OrderId>& ids) {
    std::string text;
    for (const engine::OrderId id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
  };
  std::vector<engine::OrderId> all;
  std::string keys;
  bool only_stop_losses = true;  // every such order protects its run's shares
  for (const int index : panels_.indexes()) {
    const PositionPanel* panel = panel_at(index);
    if (!panel || panel->read_only) continue;
    const std::vector<engine::OrderId> ids = ib_app->earlier_run_orders(panel->key);
    if (ids.empty()) continue;
    // Stop-losses protect the earlier run's shares: cancelling them would leave those bare.
    const bool stop_losses = ib_app->earlier_run_stop_losses(panel->key).size() == ids.size();
    only_stop_losses = only_stop_losses && stop_losses;
    update_order_log(index, told + ids_text(ids) +
                                (stop_losses ? " placed for this position by an earlier run still work at the broker "
                                               "and protect its shares - Start places nothing beside them while "
                                               "they work"
                                             : " placed for this position by an earlier run still work at the broker, "
                                               "without a strategy here - cancel them in TWS, then Start"));
    if (!panel->expanded) toggle_position_details(index);
    all.insert(all.end(), ids.begin(), ids.end());
    keys += (keys.empty() ? "" : ", ") + panel->key;
  }
  const std::string shown = status_var ? status_var->get() : std::string();
  const std::string message = shown.substr(0, shown.find('\n'));
  if (!problem && all.empty()) {
    if (standing_warning_.empty()) return;
    standing_warning_.clear();  // the earlier run's orders are gone
    update_status(message);
    return;
  }
  standing_warning_ = all.empty() ? "⚠️ The strategy file " + path + " could not be read - no saved strategy was restored"
                                  : told + ids_text(all) +
                                        " of an earlier run still work at the broker for " + keys +
                                        (only_stop_losses ? " and protect their shares - Start once they are over"
                                                          : " - cancel them in TWS, then Start");
  update_status(message);
}

void TarnwickGUI::add_single_position(const engine::PositionRecord& position_data) {
  const auto list_records = [this] {
    for (std::size_t i = 0; i < positions_.size(); ++i)
      say("      [" + std::to_string(i) + "] " + position_line(positions_[i]));
  };
  say("\n📌 GUI add_single_position called on thread: " +
      std::string(is_gui_thread() ? "MainThread" : "other thread"));
  say("   Adding: " + position_line(position_data));
  say("   Current GUI positions BEFORE append:");
  list_records();
  if (ib_app) ib_app->list_position(position_data);
  positions_.push_back(position_data);
  const int index = static_cast<int>(positions_.size()) - 1;
  const engine::PositionKey key = base::generate_position_key_from_dict(position_data);
  position_key_to_index_.try_emplace(key, index);  // a key already listed stays with its panel
  const std::string i = std::to_string(index);
  say("\n   After append - new position will be at index: " + i);
  say("   GUI positions AFTER append:");
  list_records();
  say("\n   🏗️ Creating config panel for position " + i + "...");
  say("   Current config_frames keys: " + keys_text(panels_.indexes()));
  try {
    create_config_for_position(index);
    say("   ✅ Config panel created for position " + i);
    say("   Updated config_frames keys: " + keys_text(panels_.indexes()));
  } catch (const std::exception& e) {
    say(std::string("   ❌ ERROR creating config panel: ") + e.what());
    say("   at add_single_position -> create_config_for_position(" + i + ") for " + position_line(position_data));
  }
  if (ib_app) {
    ib_app->subscribe_to_symbol(position_data.symbol);
    say("   ✅ Subscribed to live price updates for " + position_data.symbol);
  }
  update_control_buttons_state();
  say("\n✅ Successfully added position " + i + " to UI");
  say("   Final GUI positions count: " + std::to_string(positions_.size()));
  say("   Final config_frames count: " + std::to_string(panels_.size()) + "\n");
}

void TarnwickGUI::update_single_position(int position_index,
                                         const engine::PositionRecord& updated_position_data) {
  if (!in_range(position_index, positions_.size())) {
    say("Warning: Cannot update position " + std::to_string(position_index) + " - index out of range");
    return;
  }
  const std::string i = std::to_string(position_index);
  say("Updating position " + i + ": " + updated_position_data.symbol + " " + updated_position_data.right + " $" +
      text::fixed(updated_position_data.strikePrice));
  const double old_size = positions_[static_cast<std::size_t>(position_index)].position;
  const double new_size = updated_position_data.position;
  if (ib_app) ib_app->relist_position(position_index, updated_position_data);
  positions_[static_cast<std::size_t>(position_index)] = updated_position_data;
  const PositionPanel* panel = panel_at(position_index);
  if (old_size != new_size && panel) {
    if (const auto size = panel->fields.find("position_size"); size != panel->fields.end()) {
      size->second.set(std::to_string(static_cast<long long>(std::fabs(new_size))));
      say("   Updated position size in UI from " + text::float_text(old_size) + " to " +
          text::float_text(new_size));
    }
  }
  update_position_status_indicator(position_index);
  if (panel_at(position_index)) {
    update_order_log(position_index, "Position updated: Size " + text::fixed(new_size, 0) + ", Value $" +
                                         text::fixed(updated_position_data.marketValue));
  }
  say("Successfully updated position " + i);
}

void TarnwickGUI::remove_single_position(int position_index) {
  if (!in_range(position_index, positions_.size())) {
    say("Warning: Cannot remove position " + std::to_string(position_index) + " - index out of range");
    return;
  }
  const engine::PositionRecord record = positions_[static_cast<std::size_t>(position_index)];
  const std::string i = std::to_string(position_index);
  say("Removing position " + i + ": " + record.symbol + " " + record.right + " $" + text::fixed(record.strikePrice));
  const engine::PositionKey key = base::generate_position_key_from_dict(record);
  // Only the key's owner takes its strategy along; a duplicate leaves it to the owner.
  const auto owner = position_key_to_index_.find(key);
  const bool owns_key = owner != position_key_to_index_.end() && owner->second == position_index;
  // (The engine released the strategy of a closed position before asking for the removal.)
  // The record leaves the engine's book and the book re-indexes in one step.
  ib_app->unlist_position(position_index);
  positions_.erase(positions_.begin() + position_index);
  if (const PositionPanel* panel = panel_at(position_index)) destroy_panel(panel->id);
  _reindex_positions_after_removal(position_index);
  if (owns_key) {
    if (const auto heir = position_key_to_index_.find(key); heir != position_key_to_index_.end())
      promote_to_owner(heir->second);
  }
  ib_app->release_symbol_if_unfollowed(record.symbol);
  update_control_buttons_state();
  say("Successfully removed position " + i + " from UI");
}

// The key map follows the list, and the panels after the removed index move down one.
void TarnwickGUI::_reindex_positions_after_removal(int removed_index) {
  rebuild_key_maps();
  panels_.remove_at(removed_index);
}

void TarnwickGUI::update_control_buttons_state() {
  if (!start_all_btn || !pause_all_btn || !interp_->window_exists()) return;
  bool ready_to_start = false;
  bool has_paused_strategies = false;
  bool has_unpaused_strategies = false;
  if (ib_app) {
    std::map<engine::PositionKey, engine::PositionState> states;
    for (auto& strategy : ib_app->strategy_snapshots()) states.emplace(strategy.key, std::move(strategy.state));
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const engine::PositionRecord& record = positions_[i];
      const engine::PositionKey key =
          base::generate_position_key(record.symbol, record.right, record.strikePrice, record.expiry);
      const bool has_config_panel = panel_at(static_cast<int>(i)) != nullptr;
      const auto found = states.find(key);
      const engine::PositionState* state = found == states.end() ? nullptr : &found->second;
      if (has_config_panel && !state) ready_to_start = true;
      if (state) (state->paused ? has_paused_strategies : has_unpaused_strategies) = true;
    }
  }
  start_all_btn->configure({"-state", ready_to_start || has_paused_strategies ? "normal" : "disabled"});
  pause_all_btn->configure({"-state", has_unpaused_strategies ? "normal" : "disabled"});
}

}  // namespace tarnwick::gui
