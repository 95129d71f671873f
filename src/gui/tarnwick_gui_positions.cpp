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

template <typename Map>
std::string keys_text(const Map& map) {
  std::string out = "[";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(key);
  }
  return out + "]";
}

}  // namespace

void TarnwickGUI::rebuild_key_maps() {
  position_key_to_index_.clear();
  position_index_to_key.clear();
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const engine::PositionKey key = base::generate_position_key_from_dict(positions_[i]);
    position_index_to_key[static_cast<int>(i)] = key;
    position_key_to_index_.try_emplace(key, static_cast<int>(i));  // a repeated key keeps the first
  }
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
  while (!panels_.empty()) destroy_panel(panels_.begin()->first);
  if (interp_->window_exists()) {
    for (const tk::Obj& child : config_frame->winfo("children").elements()) {
      tk::Widget(*interp_, child.str()).destroy();
    }
  }
  panel_ids_.clear();
  config_frames.clear();
  config_widgets.clear();
  config_entries.clear();
  price_labels.clear();
  order_log_widgets.clear();
  position_control_buttons.clear();
  position_expanded.clear();
  position_detail_frames.clear();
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
  position_index_to_key[index] = key;
  position_key_to_index_.try_emplace(key, index);  // a key already listed stays with its panel
  const std::string i = std::to_string(index);
  say("\n   After append - new position will be at index: " + i);
  say("   GUI positions AFTER append:");
  list_records();
  say("\n   🏗️ Creating config panel for position " + i + "...");
  say("   Current config_frames keys: " + keys_text(config_frames));
  try {
    create_config_for_position(index);
    say("   ✅ Config panel created for position " + i);
    say("   Updated config_frames keys: " + keys_text(config_frames));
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
  say("   Final config_frames count: " + std::to_string(config_frames.size()) + "\n");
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
  if (old_size != new_size) {
    const auto widgets = config_widgets.find(position_index);
    if (widgets != config_widgets.end()) {
      if (const auto size = widgets->second.find("position_size"); size != widgets->second.end()) {
        size->second.set(std::to_string(static_cast<long long>(std::fabs(new_size))));
        say("   Updated position size in UI from " + text::float_text(old_size) + " to " +
            text::float_text(new_size));
      }
    }
  }
  update_position_status_indicator(position_index);
  if (order_log_widgets.contains(i)) {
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
  if (owns_key && ib_app->has_position_state(key)) {
    say("   Cleaning up IBApp state for position_key: " + key);
    ib_app->cleanup_orphaned_position_state(key, "Position closed in portfolio");
  }
  // The record leaves the engine's book and the book re-indexes in one step.
  ib_app->unlist_position(position_index);
  positions_.erase(positions_.begin() + position_index);
  if (const auto frame = config_frames.find(position_index); frame != config_frames.end()) {
    if (const auto id = panel_ids_.find(position_index); id != panel_ids_.end()) destroy_panel(id->second);
    else if (frame->second.exists()) frame->second.destroy();
    config_frames.erase(position_index);
  } else if (const auto id = panel_ids_.find(position_index); id != panel_ids_.end()) {
    destroy_panel(id->second);
  }
  price_labels.erase(i);
  order_log_widgets.erase(i);
  position_control_buttons.erase(i);
  config_widgets.erase(position_index);
  config_entries.erase(position_index);
  _reindex_positions_after_removal(position_index);
  if (owns_key) {
    if (const auto heir = position_key_to_index_.find(key); heir != position_key_to_index_.end())
      promote_to_owner(heir->second);
  }
  ib_app->release_symbol_if_unfollowed(record.symbol);
  update_control_buttons_state();
  say("Successfully removed position " + i + " from UI");
}

void TarnwickGUI::_reindex_positions_after_removal(int removed_index) {
  rebuild_key_maps();
  std::map<int, tk::Widget> new_frames;
  std::map<int, std::map<std::string, tk::Variable>> new_widgets;
  std::map<int, std::map<std::string, tk::Widget>> new_entries;
  std::map<std::string, tk::Widget> new_price_labels;
  std::map<std::string, tk::Widget> new_order_logs;
  std::map<std::string, std::pair<tk::Widget, std::optional<tk::Widget>>> new_buttons;
  std::map<int, bool> new_expanded;
  std::map<int, tk::Widget> new_details;
  std::map<int, PanelId> new_ids;
  for (const auto& [old_index, frame] : config_frames) {
    if (old_index == removed_index) continue;
    const int new_index = old_index < removed_index ? old_index : old_index - 1;
    const std::string old_text = std::to_string(old_index);
    const std::string new_text = std::to_string(new_index);
    new_frames.insert_or_assign(new_index, frame);
    if (auto it = config_widgets.find(old_index); it != config_widgets.end()) new_widgets[new_index] = it->second;
    if (auto it = config_entries.find(old_index); it != config_entries.end()) new_entries[new_index] = it->second;
    if (auto it = position_expanded.find(old_index); it != position_expanded.end()) new_expanded[new_index] = it->second;
    if (auto it = position_detail_frames.find(old_index); it != position_detail_frames.end())
      new_details.insert_or_assign(new_index, it->second);
    if (auto it = price_labels.find(old_text); it != price_labels.end()) new_price_labels.insert_or_assign(new_text, it->second);
    if (auto it = order_log_widgets.find(old_text); it != order_log_widgets.end())
      new_order_logs.insert_or_assign(new_text, it->second);
    if (auto it = position_control_buttons.find(old_text); it != position_control_buttons.end())
      new_buttons.insert_or_assign(new_text, it->second);
    if (auto it = panel_ids_.find(old_index); it != panel_ids_.end()) {
      new_ids[new_index] = it->second;
      panels_.at(it->second).index = new_index;
    }
  }
  config_frames = std::move(new_frames);
  config_widgets = std::move(new_widgets);
  config_entries = std::move(new_entries);
  price_labels = std::move(new_price_labels);
  order_log_widgets = std::move(new_order_logs);
  position_control_buttons = std::move(new_buttons);
  position_expanded = std::move(new_expanded);
  position_detail_frames = std::move(new_details);
  // A panel without a container (its build failed early) is gone with its entries.
  std::set<PanelId> kept;
  for (const auto& [index, id] : new_ids) kept.insert(id);
  std::erase_if(panels_, [&](const auto& entry) { return !kept.contains(entry.first); });
  panel_ids_ = std::move(new_ids);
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
      const bool has_config_panel = config_frames.contains(static_cast<int>(i));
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
