// The strategy controls: the form's validation, starting one or all strategies, pausing and
// resuming, and keeping a panel's controls and form in step with the engine's order events.
// Every operation that takes a pos_index is given the panel's current index by the control
// that fired (TarnwickGUI::panel_command).
//
// The window never holds the engine lock while it calls an engine operation: the engine's
// window work for the GUI thread runs when its outermost lock is released, so it has run by
// the time the operation returns, before the steps here that follow it.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/position_key.h"
#include "base/text_format.h"
#include "broker/unset.h"
#include "engine/hedge_orders.h"
#include "gui/panel_texts.h"
#include "gui/status_mark.h"
#include "gui/strategy_validation.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

using engine::PlacementOutcome;

constexpr const char* kPausedLine = "UI: Position paused";
constexpr const char* kActiveLine = "UI: Position active";

int message_count(const ValidationErrors& errors) {
  int count = 0;
  for (const auto& [index, fields] : errors) count += static_cast<int>(fields.size());
  return count;
}

std::string field_label(const std::string& field) {
  if (field == "position_size") return "Position Size";
  if (field == "entry_trigger") return "Entry Trigger Price";
  if (field == "entry_exec") return "Entry Execution Price";
  if (field == "sl_trigger") return "Stop-Loss Trigger Price";
  if (field == "sl_exec") return "Stop-Loss Execution Price";
  return field;
}

}  // namespace

// ---------------------------------------------------------------- reading the engine

TarnwickGUI::StrategyStanding TarnwickGUI::strategy_standing(int pos_index) const {
  const engine::PositionKey key =
      base::generate_position_key_from_dict(positions_.at(static_cast<std::size_t>(pos_index)));
  const auto strategy = ib_app->strategy_snapshot(key);
  if (!strategy) return StrategyStanding::kNone;
  if (strategy->state.paused) return StrategyStanding::kPaused;
  if (strategy->state.held_reason) return StrategyStanding::kHeld;
  // The engine says whether each order may still work (one it has not reported yet works too).
  if (strategy->entry_may_work || strategy->exit_may_work) return StrategyStanding::kRunningWorking;
  return StrategyStanding::kRunningIdle;
}

bool TarnwickGUI::offers_resume(StrategyStanding standing) {
  return standing == StrategyStanding::kPaused || standing == StrategyStanding::kHeld ||
         standing == StrategyStanding::kRunningIdle;
}

const char* TarnwickGUI::standing_line(StrategyStanding standing) {
  switch (standing) {
    case StrategyStanding::kPaused:
      return "Strategy is paused - Resume to restart";
    case StrategyStanding::kHeld:
      return "Strategy is held - nothing placed, Resume to check again";
    case StrategyStanding::kRunningIdle:
      return "Strategy has no working orders - Resume to restart";
    case StrategyStanding::kNone:
    case StrategyStanding::kRunningWorking:
      break;
  }
  return "Strategy is active";
}

bool TarnwickGUI::strategy_needs_settings(int pos_index) const {
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return false;
  const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
  const engine::PositionKey key = base::generate_position_key_from_dict(record);
  const std::optional<engine::PositionState> state = ib_app->position_state(key);
  if (!state) return false;
  if (!state->current_position) {
    // A resume places a new entry: it must be buildable, and so must the stop-loss after it.
    try {
      engine::build_entry_order(state->config, engine::hedge_side_of_right(record.right));
    } catch (const engine::ConfigError&) {
      return true;
    }
  }
  return engine::stop_loss_problem(state->config, record.position).has_value();
}

int TarnwickGUI::strategy_state_count() const {
  return static_cast<int>(ib_app->position_state_count());
}

engine::StrategySettings TarnwickGUI::form_config(int pos_index) const {
  const PositionPanel* panel = panel_at(pos_index);
  if (!panel) throw std::out_of_range("no position panel at index " + std::to_string(pos_index));
  const auto& form = panel->fields;
  return engine::StrategySettings(engine::make_strategy_config(
      form.at("position_size").get(), form.at("entry_trigger").get(), form.at("entry_exec").get(),
      form.at("sl_trigger").get(), form.at("sl_exec").get()));
}

// ---------------------------------------------------------------- validation

ValidationResult TarnwickGUI::validate_position_configuration(int pos_index) {
  return check_form(pos_index, /*saved_strategy_passes=*/true);
}

ValidationResult TarnwickGUI::validate_for_start(int pos_index) {
  return check_form(pos_index, /*saved_strategy_passes=*/false);
}

ValidationResult TarnwickGUI::check_form(int pos_index, bool saved_strategy_passes) {
  const engine::PositionRecord record = positions_.at(static_cast<std::size_t>(pos_index));
  if (saved_strategy_passes &&
      position_has_active_orders(record.symbol, record.right, record.strikePrice, record.expiry))
    return {true, {}};
  // A panel built active has no error labels and keeps no messages.
  PositionPanel* panel = panels_.at(pos_index);
  if (panel && panel->active) panel = nullptr;
  for (std::string_view field : kValidatedFields)
    if (panel) show_field_error(*panel, std::string(field), "");
  const FieldMessages messages =
      validate_strategy_texts({record.right, record.strikePrice, record.position}, form_config(pos_index));
  ValidationResult result{messages.empty(), {}};
  if (messages.empty()) return result;
  auto& shown = result.second[pos_index];
  for (const auto& [field, message] : messages) {
    shown[field] = message;
    if (panel) show_field_error(*panel, field, message);
  }
  return result;
}

// ---------------------------------------------------------------- starting

void TarnwickGUI::start_individual_strategy(int pos_index) {
  // A start never replaces a strategy that still has something to manage: a paused one, or
  // a running one left without orders (whose stock a resume protects again), is resumed; one
  // whose orders still work at the broker is refused.
  switch (strategy_standing(pos_index)) {
    case StrategyStanding::kPaused:
    case StrategyStanding::kHeld:
    case StrategyStanding::kRunningIdle:
      resume_from_start(pos_index);
      return;
    case StrategyStanding::kRunningWorking:
      refuse_running_start(pos_index);
      return;
    case StrategyStanding::kNone:
      break;
  }
  const auto [all_valid, validation_errors] = validate_for_start(pos_index);
  if (!all_valid) {
    const auto entry = validation_errors.find(pos_index);
    const int error_count = entry == validation_errors.end() ? 0 : static_cast<int>(entry->second.size());
    dialogs().show_error("Validation Error", "Please fix " + std::to_string(error_count) +
                                                 " validation error(s) before starting strategy.");
    return;
  }
  const engine::StrategySettings config = form_config(pos_index);
  say("Starting individual strategy for position " + std::to_string(pos_index) + ": " +
      engine::config_value(config).str());
  const std::size_t logged = ib_app->order_log(panel_or_throw(pos_index).key).size();
  const PlacementOutcome outcome = ib_app->initialize_position_trading(pos_index, config);
  if (outcome == PlacementOutcome::kRefused) {
    show_engine_refusal(pos_index, logged);
    return;
  }
  if (outcome == PlacementOutcome::kUnusableSettings || outcome == PlacementOutcome::kInvalidIndex) {
    update_status("Strategy not started for position " + std::to_string(pos_index) +
                  ": its settings give no order.");
    return;
  }
  update_position_controls_after_start(pos_index);
  if (outcome == PlacementOutcome::kNotSent) update_position_controls_for_manual_cancellation(pos_index, false);
  update_control_buttons_state();
  if (outcome == PlacementOutcome::kNotSent) {
    update_order_log(pos_index, "Strategy started - entry order not sent, Resume places it");
    update_status("Strategy started, but its entry order was not sent. Use Resume to place it.");
    return;
  }
  update_order_log(pos_index, "Strategy started successfully");
  update_status("Strategy started. " + std::to_string(strategy_state_count()) + " active strategies running.");
}

void TarnwickGUI::refuse_running_start(int pos_index) {
  update_order_log(pos_index, "Start refused - the strategy is running with orders at the broker; pause it first");
  update_status("Start refused for " + panel_or_throw(pos_index).key +
                ": its strategy runs with orders at the broker; pause it first");
}

// The engine wrote its one reason into the position's order log after its first `logged`
// lines; the status bar repeats it.
void TarnwickGUI::show_engine_refusal(int pos_index, std::size_t logged) {
  const engine::PositionKey key = panel_or_throw(pos_index).key;
  const std::vector<engine::OrderLogLine> log = ib_app->order_log(key);
  constexpr std::string_view kRefused = "Start refused - ";
  std::string reason = "its shares may be held - see its order log";
  for (auto line = log.rbegin(); line != log.rend() - static_cast<long>(std::min(logged, log.size())); ++line) {
    const std::size_t at = line->find(kRefused);
    if (at == std::string::npos) continue;
    reason = line->substr(at + kRefused.size());
    break;
  }
  update_status("Start refused for " + key + ": " + reason);
  update_position_status_indicator(pos_index);
}

void TarnwickGUI::resume_from_start(int pos_index) {
  const std::optional<PlacementOutcome> outcome =
      resume_strategy(pos_index, "before starting strategy.");
  if (!outcome || *outcome == PlacementOutcome::kInvalidIndex) return;
  update_position_controls_after_start(pos_index);
  if (*outcome != PlacementOutcome::kPlaced) {
    update_position_controls_for_manual_cancellation(pos_index, false);
    update_control_buttons_state();
    update_status("Strategy not resumed: its order was not sent. Use Resume to place it.");
    return;
  }
  update_control_buttons_state();
  update_order_log(pos_index, "Strategy resumed via Start");
  update_status("Strategy resumed. " + std::to_string(strategy_state_count()) + " active strategies running.");
}

std::optional<PlacementOutcome> TarnwickGUI::resume_strategy(int pos_index, const std::string& box_tail) {
  if (strategy_needs_settings(pos_index)) {
    const auto [all_valid, validation_errors] = validate_for_start(pos_index);
    if (!all_valid) {
      std::string text = "Please fix " + std::to_string(message_count(validation_errors)) +
                         " validation error(s) " + box_tail + "\n";
      // In the form's order, not the map's.
      for (const auto& [index, fields] : validation_errors)
        for (std::string_view field : kValidatedFields)
          if (const auto message = fields.find(std::string(field)); message != fields.end())
            text += "\n" + field_label(message->first) + ": " + message->second;
      dialogs().show_error("Validation Error", text);
      return std::nullopt;
    }
    const PlacementOutcome taken = ib_app->replace_strategy_config(pos_index, form_config(pos_index));
    if (taken != PlacementOutcome::kPlaced) return taken;
  }
  const PlacementOutcome outcome = ib_app->resume_position(pos_index);
  if (outcome == PlacementOutcome::kPlaced) set_form_editable(pos_index, false);
  return outcome;
}

void TarnwickGUI::start_all_strategies() {
  std::vector<int> new_positions_only;
  std::vector<bool> has_state;
  for (const int pos_idx : panels_.indexes()) {
    if (pos_idx < 0 || static_cast<std::size_t>(pos_idx) >= positions_.size()) continue;
    // A duplicate's key belongs to the panel listed first: only that panel starts it.
    if (const PositionPanel* panel = panel_at(pos_idx); panel && panel->read_only) continue;
    const StrategyStanding standing = strategy_standing(pos_idx);
    if (standing == StrategyStanding::kNone || standing == StrategyStanding::kPaused) {
      new_positions_only.push_back(pos_idx);
      has_state.push_back(standing == StrategyStanding::kPaused);
    }
  }
  if (new_positions_only.empty()) {
    dialogs().show_info("No New Strategies", "All configured positions already have active strategies.");
    return;
  }
  // New candidates are validated; a paused one only when its settings need fixing first.
  bool all_valid = true;
  ValidationErrors validation_errors;
  for (std::size_t i = 0; i < new_positions_only.size(); ++i) {
    const int pos_idx = new_positions_only[i];
    if (has_state[i] && !strategy_needs_settings(pos_idx)) continue;
    auto [valid, errors] = validate_for_start(pos_idx);
    if (!valid) {
      all_valid = false;
      validation_errors.merge(errors);
    }
  }
  if (!all_valid) {
    dialogs().show_error("Validation Error", "Please fix " + std::to_string(message_count(validation_errors)) +
                                                 " validation error(s) before starting strategies.");
    return;
  }
  const int count = static_cast<int>(new_positions_only.size());
  say("Starting " + std::to_string(count) + " strategies: " + text::Value(new_positions_only).str());
  // Counted: the strategies armed and the resumes whose order went out; refused ones not.
  int started_count = 0;
  for (std::size_t i = 0; i < new_positions_only.size(); ++i) {
    const int pos_idx = new_positions_only[i];
    if (has_state[i]) {
      const std::optional<PlacementOutcome> resumed = resume_strategy(pos_idx, "before starting strategies.");
      if (!resumed || *resumed != PlacementOutcome::kPlaced) continue;
      update_order_log(pos_idx, "Strategy resumed via Start All");
      ++started_count;
    } else {
      const engine::StrategySettings config = form_config(pos_idx);
      say("Position " + std::to_string(pos_idx) + " config: " + engine::config_value(config).str());
      const PlacementOutcome outcome = ib_app->initialize_position_trading(pos_idx, config);
      if (outcome == PlacementOutcome::kRefused || outcome == PlacementOutcome::kUnusableSettings ||
          outcome == PlacementOutcome::kInvalidIndex)
        continue;
      update_position_controls_after_start(pos_idx);
      if (outcome == PlacementOutcome::kNotSent) update_position_controls_for_manual_cancellation(pos_idx, false);
      update_order_log(pos_idx, "Strategy started via Start All");
      ++started_count;
    }
  }
  update_control_buttons_state();
  update_status("Started " + std::to_string(started_count) + " strategies. " +
                std::to_string(strategy_state_count()) + " total active strategies.");
}

// ---------------------------------------------------------------- pausing and resuming

void TarnwickGUI::pause_position(int pos_index) { ib_app->pause_position(pos_index); }

void TarnwickGUI::resume_position(int pos_index) {
  const std::optional<PlacementOutcome> outcome = resume_strategy(pos_index, "before resuming strategy.");
  // An order that was not sent leaves Resume offered, as the engine set it.
  if (!outcome || *outcome == PlacementOutcome::kNotSent || *outcome == PlacementOutcome::kUnusableSettings ||
      *outcome == PlacementOutcome::kRefused || *outcome == PlacementOutcome::kHeld)
    return;
  update_position_controls(pos_index, false);
}

void TarnwickGUI::pause_all_strategies() {
  if (!ib_app) return;
  std::vector<engine::PositionKey> keys;
  for (const auto& strategy : ib_app->strategy_snapshots()) keys.push_back(strategy.key);
  if (keys.empty()) return;
  int paused_count = 0;
  for (const engine::PositionKey& position_key : keys) {
    try {
      const auto found = position_key_to_index_.find(position_key);
      if (found == position_key_to_index_.end()) continue;
      const int pos_index = found->second;
      const std::optional<engine::PositionState> state = ib_app->position_state(position_key);
      if (!state || state->paused) continue;
      ib_app->pause_position(pos_index);
      ++paused_count;
      update_position_controls(pos_index, true);
    } catch (const std::exception& e) {
      say("Failed to pause position " + position_key + ": " + e.what());
    }
  }
  update_control_buttons_state();
  update_status("Paused " + std::to_string(paused_count) + " strategies.");
}

// ---------------------------------------------------------------- controls and header

std::string TarnwickGUI::short_header_text(int pos_index, bool active) const {
  const engine::PositionRecord& record = positions_.at(static_cast<std::size_t>(pos_index));
  const PositionPanel* panel = panel_at(pos_index);
  const bool open = panel && panel->expanded;
  return std::string(open ? "▼" : "▶") + "  " + (active ? "● " : "") + record.symbol + " " + record.right +
         " $" + text::fixed(record.strikePrice, 2) + " " + record.expiry;
}

// The mark drawn before lies over the place of the short form's dot: it shows the strategy's
// state now, or nothing where the short form has no dot.
void TarnwickGUI::write_short_header(PositionPanel& panel, bool dot) {
  const std::string emoji = dot && ib_app ? ib_app->get_position_status(panel.key).emoji : kNoStrategyEmoji;
  write_header_line1(panel, short_header_text(panel.index, dot), panel.expanded ? kExpandedArrow : kCollapsedArrow,
                     emoji);
}

void TarnwickGUI::update_position_controls_after_start(int pos_index) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel) return;
  PanelDetails& details = details_of(*panel);
  auto& [first, second] = details.controls;
  if (first.exists()) first.destroy();
  if (second && second->exists()) second->destroy();
  details.controls = make_pause_resume(pos_index, details.control_frame);
  set_form_editable(pos_index, false);
  if (!panel->header_line1) return;
  write_short_header(*panel, true);
  if (!panel->expanded) toggle_position_details(pos_index);
}

void TarnwickGUI::update_position_controls(int pos_index, bool paused) {
  if (PositionPanel* panel = panels_.at(pos_index)) {
    const auto& [first, second] = details_of(*panel).controls;
    // A Start button without a Resume beside it stays usable: it resumes the strategy.
    if (second) {
      first.configure_if_changed("-state", paused ? "disabled" : "normal");
      second->configure_if_changed("-state", paused ? "normal" : "disabled");
    }
    update_order_log(pos_index, paused ? kPausedLine : kActiveLine);
    if (panel->header_line1 && static_cast<std::size_t>(pos_index) < positions_.size()) {
      write_short_header(*panel, !paused);
    }
  }
  // A strategy held for settings that cannot protect it gets its form to fix them in; any
  // other shows its settings only.
  set_form_editable(pos_index, paused && strategy_needs_settings(pos_index));
}

void TarnwickGUI::update_position_controls_for_manual_cancellation(int pos_index, bool cancelled_in_tws) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel) return;
  const auto& [first, second] = details_of(*panel).controls;
  if (second) {
    first.configure_if_changed("-state", "disabled");
    second->configure_if_changed("-state", "normal");
  }
  if (cancelled_in_tws) update_order_log(pos_index, "Orders cancelled in TWS - Resume to restart");
}

// A strategy's form takes no typing that nothing would use: Resume places from the strategy's
// own settings, and its orders' reports write theirs back into the form.
void TarnwickGUI::set_form_editable(int pos_index, bool editable) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel || panel->read_only || panel->form_editable == editable) return;
  panel->form_editable = editable;
  if (!panel->details) return;  // the form is made in that state
  for (std::string_view field : kValidatedFields) {
    const auto entry = panel->details->entries.find(std::string(field));
    if (entry != panel->details->entries.end()) entry->second.configure({"-state", editable ? "normal" : "readonly"});
  }
}

// ---------------------------------------------------------------- form sync

void TarnwickGUI::update_config_from_order(int pos_index, engine::OrderId order_id,
                                           const engine::window_event::OrderFormValues& order) {
  const PositionPanel* panel = panel_at(pos_index);
  if (!panel) return;
  const auto& form = panel->fields;
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return;
  const engine::PositionKey key = base::generate_position_key_from_dict(positions_[static_cast<std::size_t>(pos_index)]);
  const std::optional<engine::IBApp::StrategyOrderIds> ids = ib_app->strategy_order_ids(key);
  if (!ids) return;
  const bool is_entry = ids->entry == order_id;
  const bool is_exit = !is_entry && ids->exit == order_id;
  // A field that shows the value already is left alone: writing it would lay out and draw its
  // entry again and check the whole form again for nothing.
  const auto set_field = [&](const char* field, const std::string& value) {
    const tk::Variable& variable = form.at(field);
    if (variable.get() != value) variable.set(value);
  };
  if (is_entry || is_exit) {
    // The API's "unset" price is no price: it is neither written nor shown.
    const double stop = order.stop == broker::UNSET_DOUBLE ? 0.0 : order.stop;
    const double limit = order.limit == broker::UNSET_DOUBLE ? 0.0 : order.limit;
    if (stop > 0) set_field(is_entry ? "entry_trigger" : "sl_trigger", text::fixed(stop, 2));
    if (limit > 0) set_field(is_entry ? "entry_exec" : "sl_exec", text::fixed(limit, 2));
    update_order_log(pos_index, std::string(is_entry ? "Entry" : "Stop-loss") + " order updated: Trigger $" +
                                    text::fixed(stop, 2) + ", Limit $" + text::fixed(limit, 2));
  }
  if (order.total_quantity > 0) {
    // The order's size in contracts, exactly: 150 shares are 1.5 contracts, 50 are 0.5.
    const long long shares = std::llround(order.total_quantity);
    std::string size_text = std::to_string(shares / 100);
    if (const long long rest = shares % 100; rest != 0) {
      size_text += "." + std::string(rest < 10 ? "0" : "") + std::to_string(rest);
      if (size_text.back() == '0') size_text.pop_back();
    }
    if (form.at("position_size").get() != size_text) {
      set_field("position_size", size_text);
      update_order_log(pos_index, "Position size updated to " + size_text + " contracts");
    }
  }
  draw_after_this_work();
}

}  // namespace tarnwick::gui
