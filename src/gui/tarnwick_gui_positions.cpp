// The window's side of the position list: the list and key maps kept index-parallel with
// the engine's, the price subscriptions of the listed positions and the bulk buttons.
// Panels are not built yet: the panel maps stay empty and the operations that only
// change a panel find none.
#include <string>

#include "base/position_key.h"
#include "base/text_format.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

bool in_range(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

}  // namespace

void TarnwickGUI::rebuild_key_maps() {
  position_key_to_index_.clear();
  position_index_to_key.clear();
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const engine::PositionKey key = base::generate_position_key_from_dict(positions_[i]);
    position_index_to_key[static_cast<int>(i)] = key;
    position_key_to_index_[key] = static_cast<int>(i);  // a repeated key keeps the later index
  }
}

void TarnwickGUI::populate_positions(const std::vector<engine::PositionRecord>& positions) {
  {
    auto lock = ib_app->lock_state();
    positions_ = positions;
    rebuild_key_maps();
  }
  if (interp_->window_exists()) {
    for (const tk::Obj& child : config_frame->winfo("children").elements()) {
      tk::Widget(*interp_, child.str()).destroy();
    }
  }
  config_frames.clear();
  config_widgets.clear();
  config_entries.clear();
  price_labels.clear();
  order_log_widgets.clear();
  position_control_buttons.clear();
  position_expanded.clear();
  position_detail_frames.clear();
  for (const engine::PositionRecord& record : positions) {
    ib_app->subscribe_to_symbol(record.symbol);
    say("Subscribed to live price updates for " + record.symbol);
  }
  update_control_buttons_state();
}

void TarnwickGUI::add_single_position(const engine::PositionRecord& position_data) {
  {
    auto lock = ib_app->lock_state();
    positions_.push_back(position_data);
    const int index = static_cast<int>(positions_.size()) - 1;
    const engine::PositionKey key = base::generate_position_key_from_dict(position_data);
    position_index_to_key[index] = key;
    position_key_to_index_[key] = index;
  }
  ib_app->subscribe_to_symbol(position_data.symbol);
  update_control_buttons_state();
}

void TarnwickGUI::update_single_position(int position_index,
                                         const engine::PositionRecord& updated_position_data) {
  if (!in_range(position_index, positions_.size())) {
    say("Warning: Cannot update position " + std::to_string(position_index) + " - index out of range");
    return;
  }
  auto lock = ib_app->lock_state();
  positions_[static_cast<std::size_t>(position_index)] = updated_position_data;
}

void TarnwickGUI::remove_single_position(int position_index) {
  if (!in_range(position_index, positions_.size())) {
    say("Warning: Cannot remove position " + std::to_string(position_index) + " - index out of range");
    return;
  }
  const engine::PositionKey key =
      base::generate_position_key_from_dict(positions_[static_cast<std::size_t>(position_index)]);
  bool has_state = false;
  {
    auto lock = ib_app->lock_state();
    has_state = ib_app->position_states().contains(key);
  }
  if (has_state) ib_app->cleanup_orphaned_position_state(key, "Position closed in portfolio");
  {
    auto lock = ib_app->lock_state();
    positions_.erase(positions_.begin() + position_index);
    rebuild_key_maps();
  }
  update_control_buttons_state();
}

void TarnwickGUI::update_price_display(const std::string& symbol, const engine::LivePrice& prices) {
  for (const auto& [index_text, label] : price_labels) {
    const int index = std::stoi(index_text);
    if (!in_range(index, positions_.size()) || positions_[static_cast<std::size_t>(index)].symbol != symbol)
      continue;
    label.configure({"-text", "Last: $" + text::fixed(prices.last) + " | Bid: $" + text::fixed(prices.bid) +
                                  " | Ask: $" + text::fixed(prices.ask)});
  }
}

void TarnwickGUI::update_order_log(int pos_index, const std::string& log_message) {
  const auto found = order_log_widgets.find(std::to_string(pos_index));
  if (found == order_log_widgets.end()) return;
  const tk::Widget& box = found->second;
  box.configure({"-state", "normal"});
  box.call("insert", {"end", log_message + "\n"});
  box.call("see", {"end"});
  box.configure({"-state", "disabled"});
}

// Operations on a panel's header, form and controls: no panel exists to change.
void TarnwickGUI::update_headers_for_symbol(const std::string&) {}
void TarnwickGUI::update_config_from_order(int, engine::OrderId, const broker::Order&) {}
void TarnwickGUI::update_position_controls(int, bool) {}
void TarnwickGUI::update_position_controls_for_manual_cancellation(int) {}
void TarnwickGUI::update_position_status_indicator(int) {}
void TarnwickGUI::clear_order_status_display(int) {}

// The strategy controls that these buttons start and pause are not built yet.
void TarnwickGUI::start_all_strategies() {}
void TarnwickGUI::pause_all_strategies() {}

void TarnwickGUI::update_control_buttons_state() {
  if (!start_all_btn || !pause_all_btn || !interp_->window_exists()) return;
  bool ready_to_start = false;
  bool has_paused_strategies = false;
  bool has_unpaused_strategies = false;
  if (ib_app) {
    auto lock = ib_app->lock_state();
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const engine::PositionRecord& record = positions_[i];
      const engine::PositionKey key =
          base::generate_position_key(record.symbol, record.right, record.strikePrice, record.expiry);
      const bool has_config_panel = config_frames.contains(static_cast<int>(i));
      const engine::PositionState* state = ib_app->position_states().find(key);
      if (has_config_panel && !state) ready_to_start = true;
      if (state) (state->paused ? has_paused_strategies : has_unpaused_strategies) = true;
    }
  }
  start_all_btn->configure({"-state", ready_to_start || has_paused_strategies ? "normal" : "disabled"});
  pause_all_btn->configure({"-state", has_unpaused_strategies ? "normal" : "disabled"});
}

}  // namespace tarnwick::gui
