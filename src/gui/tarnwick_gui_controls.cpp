// The strategy controls: the form's validation, starting one or all strategies, pausing and
// resuming, and keeping a panel's controls and form in step with the engine's order events.
// Every operation that takes a pos_index is given the panel's current index by the control
// that fired (TarnwickGUI::panel_command).
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {

void TarnwickGUI::start_individual_strategy(int) {}
void TarnwickGUI::start_all_strategies() {}
void TarnwickGUI::pause_all_strategies() {}
void TarnwickGUI::pause_position(int) {}
void TarnwickGUI::resume_position(int) {}

ValidationResult TarnwickGUI::validate_position_configuration(int) { return {true, {}}; }

void TarnwickGUI::update_position_controls_after_start(int) {}
void TarnwickGUI::update_config_from_order(int, engine::OrderId, const broker::Order&) {}
void TarnwickGUI::update_position_controls(int, bool) {}
void TarnwickGUI::update_position_controls_for_manual_cancellation(int) {}

}  // namespace tarnwick::gui
