// The main window: it builds the running program in order, holds the per-position
// registries that the panels fill, schedules the window's timers and shuts down.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "gui/tk/dialogs.h"
#include "gui/tk/interp.h"
#include "gui/tk/timer_id.h"
#include "gui/tk/widget.h"

namespace tarnwick::gui {

class TarnwickGUI {
 public:
  // Builds the window and everything it owns, in start-up order. `dialogs` answers
  // the window's message boxes (Tk's own when null). Throws when Tk cannot make the
  // window (tk::WindowCreationError) or a later step fails.
  explicit TarnwickGUI(std::unique_ptr<tk::Dialogs> dialogs = nullptr);
  ~TarnwickGUI();
  TarnwickGUI(const TarnwickGUI&) = delete;
  TarnwickGUI& operator=(const TarnwickGUI&) = delete;

  // Arms the first update check 3000 ms ahead (not recorded) and runs the main loop
  // until the shutdown stops it.
  void run();

  // The window manager's close request: stops the recorded timers, removes the
  // reconnection overlay, stops the main loop and destroys the window.
  void on_closing();

  // Arms a one-shot timer and records its id in scheduled_tasks, so that shutdown can
  // cancel it; arms nothing and returns nullopt while is_closing.
  std::optional<tk::TimerId> safe_schedule(int delay_ms, std::function<void()> func);

  // Makes "icon.ico" beside the executable the window's icon when it exists; a failure
  // is the console line "Could not set window icon: {e}".
  void set_window_icon();
  void set_window_icon_from(const std::filesystem::path& directory);

  tk::Interp& interp() { return *interp_; }
  tk::Window root() const { return tk::root_window(*interp_); }
  tk::Dialogs& dialogs() { return *dialogs_; }

  // The broker API port.
  int port = 0;

  // Per-position registries, empty until the panels fill them. Panel indexes are the
  // positions' indexes; maps keyed by text use the index written in decimal.
  std::vector<engine::PositionRecord> positions;
  std::map<int, engine::PositionKey> position_index_to_key;
  std::map<engine::PositionKey, int> position_key_to_index;
  std::map<int, tk::Widget> config_frames;
  std::map<int, std::map<std::string, std::string>> config_widgets;  // field -> text variable
  std::map<int, std::map<std::string, tk::Widget>> config_entries;
  std::map<std::string, tk::Widget> price_labels;
  std::optional<tk::Widget> connection_status_label;
  std::map<std::string, tk::Widget> order_log_widgets;
  std::map<std::string, std::pair<tk::Widget, tk::Widget>> position_control_buttons;
  std::map<int, bool> position_expanded;
  std::map<int, tk::Widget> position_detail_frames;
  std::optional<tk::Window> reconnection_overlay;
  std::vector<tk::TimerId> scheduled_tasks;
  std::atomic<bool> is_closing{false};  // read from the broker's thread too

 private:
  // Start-up steps that the settings file, the update checker, the widgets and the
  // broker session fill in; each does nothing yet apart from the default port.
  int load_port_from_settings();
  void create_update_checker();
  void create_widgets();
  void create_engine();
  void connect_to_ib();
  void schedule_update_checks();
  void check_for_updates_safe();
  // Ends the broker session before the window closes; false when the user calls the
  // close off. There is no session yet, so the close always goes on.
  bool end_broker_session();

  std::unique_ptr<tk::Interp> interp_;
  std::unique_ptr<tk::Dialogs> dialogs_;
};

}  // namespace tarnwick::gui
