// The port setting: loading and saving the settings file, the top bar's port editor, the
// overlay's port change, and the restart that puts a new port to use.
#include <sstream>
#include <string>

#include "gui/port_rule.h"
#include "gui/settings_file.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {

int TarnwickGUI::load_port_from_settings() {
  const std::filesystem::path file = settings_file_path();  // a failure here ends the start-up
  std::stringstream lines;
  const int loaded = load_port_setting(file, lines);
  for (std::string line; std::getline(lines, line);) say(line);
  return loaded;
}

bool TarnwickGUI::save_port_to_settings(int new_port) {
  const std::filesystem::path file = settings_file_path();  // a failure here reaches the caller
  if (const auto failure = save_port_setting(file, new_port)) {
    say("Error saving settings: " + *failure);
    dialogs_->show_error("Error", "Could not save port settings: " + *failure);
    return false;
  }
  say("Saved port " + std::to_string(new_port) + " to settings");
  return true;
}

std::optional<int> TarnwickGUI::validated_port(std::string_view text) {
  const PortCheck check = check_port_text(text);
  if (!check.port) dialogs_->show_error("Invalid Port", check.error);
  return check.port;
}

void TarnwickGUI::on_port_value_changed() {
  const bool changed = trim_blanks(port_var->get()) != original_port_value;
  const bool shown = save_port_button->winfo("manager").str() == "pack";
  if (changed && !shown) {
    save_port_button->pack({"-side", "left", "-padx", 2});
  } else if (!changed && shown) {
    interp_->call({"pack", "forget", save_port_button->path()});
  }
}

void TarnwickGUI::on_port_save_and_restart() {
  const std::optional<int> new_port = validated_port(port_var->get());
  if (!new_port || !save_port_to_settings(*new_port)) return;
  update_status("Port changed to " + std::to_string(*new_port) + ". Restarting...");
  // Not a scheduled task: it is armed even while closing, and the shutdown leaves it.
  interp_->after(delays_.restart_ms, [this] { restart_application(); });
}

void TarnwickGUI::on_change_port(const tk::Widget& status_label, const tk::Widget& progress,
                                 const tk::Variable& port_text) {
  const std::optional<int> new_port = validated_port(port_text.get());
  if (!new_port || !save_port_to_settings(*new_port)) return;
  port = *new_port;  // reconnect attempts until the restart use it
  status_label.configure({"-text", "Port changed to " + std::to_string(*new_port) + ". Restarting..."});
  progress.call("stop");
  interp_->after(delays_.restart_ms, [this] { restart_application(); });
}

void TarnwickGUI::restart_application() {
  say("Restarting application...");
  closing_ = true;  // from here on no overlay comes up and nothing is scheduled
  if (ib_app && ib_app->connected()) ib_app->disconnect();
  // The new program reads the strategy file: every change saved so far is in it first.
  if (ib_app) ib_app->finish_saving();
  destroy_window();
  const platform::Status restarted = platform::restart_self(exec_);
  // Only a failed exec comes back. The window is gone, so the main loop ends, and the
  // program ends as a failed one: nothing runs on the user's new port.
  say(restarted.error());
  exit_status_ = 1;
}

}  // namespace tarnwick::gui
