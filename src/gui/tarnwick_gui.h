// The main window: it builds the running program in order (settings, widgets, engine,
// connection), shows the connection's state, supervises the connection (the first
// connect, the disconnect alarm, the blocking reconnection overlay and its reconnect
// loop), lets the user change the port with a restart, and shuts down in order. It is
// the engine's window (through its WindowLink): it keeps the position list and key maps and
// shows one position panel per listed option position (position_panel.h, panel_list.h).
//
// Threads: everything here runs on the GUI thread except the WindowOperations entries that
// say otherwise (post_to_gui, is_gui_thread, is_closing, show_reconnection_dialog_safe).
// The position list is the engine's (its position book), changed through the engine one step at
// a time; the window keeps a copy to draw from and never holds the engine lock while widgets
// are built or it waits.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ib_app.h"
#include "engine/records.h"
#include "engine/window_services.h"
#include "gui/message_loop_threads.h"
#include "gui/panel_list.h"
#include "gui/position_panel.h"
#include "gui/tk/dialogs.h"
#include "gui/tk/interp.h"
#include "gui/tk/timer_id.h"
#include "gui/tk/variable.h"
#include "gui/tk/widget.h"
#include "gui/window_frames.h"
#include "gui/window_link.h"
#include "gui/window_options.h"
#include "updater/auto_updater.h"
#include "updater/fetch_worker.h"

namespace tarnwick::gui {

// Scroll units of the panel area for a wheel delta: -(delta / 120), the fraction dropped,
// so a positive delta scrolls toward the top.
int wheel_scroll_units(long long delta);

// The answers of the close confirmation.
inline constexpr const char* kCancelAndClose = "cancel_and_close";
inline constexpr const char* kKeepAndClose = "keep_and_close";
inline constexpr const char* kDontClose = "dont_close";

// What validate_position_configuration finds: whether every field is valid, and per panel
// index the message of each invalid field.
using ValidationErrors = std::map<int, std::map<std::string, std::string>>;
using ValidationResult = std::pair<bool, ValidationErrors>;

class TarnwickGUI : public WindowOperations {
 public:
  // Builds the window and everything it owns, in start-up order, and makes the first
  // connect call. Throws when Tk cannot make the window (tk::WindowCreationError) or a
  // later step fails.
  explicit TarnwickGUI(TarnwickGUIOptions options = {});
  ~TarnwickGUI() override;
  TarnwickGUI(const TarnwickGUI&) = delete;
  TarnwickGUI& operator=(const TarnwickGUI&) = delete;

  // Arms the first update check 3000 ms ahead (not recorded) and runs the main loop
  // until the shutdown stops it.
  void run();
  // The process's exit status once run() has returned: 0, or 1 after a restart that
  // could not start the new program.
  int exit_status() const { return exit_status_; }

  // ---- shutdown
  // The window manager's close request: stops the recorded timers, removes the overlay,
  // asks what to do with live strategy orders when connected, disconnects, stops the main
  // loop and destroys the window. A failure on the way is written to the console and the
  // close goes on. A close request while one is under way only brings its dialog forward.
  void on_closing();
  // The modal "Confirm Close" dialog: kCancelAndClose, kKeepAndClose, kDontClose (its own
  // close button), or none when it was destroyed otherwise.
  std::optional<std::string> show_close_confirmation_dialog();

  // ---- status bar and scheduling
  // Arms a one-shot timer and records its id in scheduled_tasks, so that shutdown can
  // cancel it; arms nothing and returns nullopt while closing.
  std::optional<tk::TimerId> safe_schedule(int delay_ms, std::function<void()> func);
  int count_active_strategies() const;
  void open_logs_folder();

  // Makes "icon.ico" beside the executable the window's icon when it exists; a failure
  // is the console line "Could not set window icon: {e}".
  void set_window_icon();
  void set_window_icon_from(const std::filesystem::path& directory);

  // ---- port setting and restart
  int load_port_from_settings();
  // True when written; a failure is reported on the console and in an "Error" box.
  bool save_port_to_settings(int port);
  void on_port_value_changed();
  void on_port_save_and_restart();
  // Disconnects when connected, destroys the window and replaces the process with a new
  // start of itself; returns only when that failed (written to the console).
  void restart_application();

  // ---- connection supervision
  void connect_to_ib();
  void check_initial_connection();
  void show_reconnection_dialog();
  void play_disconnect_sound();
  void attempt_reconnection(const tk::Widget& status_label, const tk::Widget& progress);
  void resubscribe_to_symbols() override;

  // ---- update checks (tarnwick_gui_updates.cpp)
  // The daily tick: unless closing, checks and then arms itself 24 hours ahead.
  void check_and_reschedule();
  // Checks for updates; an error is the console line "Error during update check: {e}".
  // The request runs off the GUI thread; `then` runs on the GUI thread once the check
  // has finished, whatever its outcome.
  void check_for_updates_safe(std::function<void()> then = {});
  void check_for_updates(std::function<void()> then);
  // Opens the "Update Available" dialog for the release.
  void show_update_dialog(const updater::UpdateInfo& update_info);

  // ---- strategy controls (tarnwick_gui_controls.cpp): the commands of the panels' and the
  // top bar's buttons, the form's validation and the controls' refreshes. Every pos_index is
  // the panel's current index, taken when the control fired.
  void start_individual_strategy(int pos_index);
  void start_all_strategies();
  void pause_all_strategies();
  void pause_position(int pos_index);
  void resume_position(int pos_index);
  // Also the live check that every write of a field of a panel built not active runs.
  ValidationResult validate_position_configuration(int pos_index);
  // The check before a strategy starts on the form's texts: as above, but a position whose
  // saved strategy holds an order is checked all the same.
  ValidationResult validate_for_start(int pos_index);
  void update_position_controls_after_start(int pos_index);

  // ---- position panels
  // Builds the panel of the record at pos_index of positions() at the bottom of the panel
  // area and records it under pos_index. Throws what a step throws, leaving what it built in
  // place.
  void create_config_for_position(int pos_index);
  void toggle_position_details(int pos_index);
  void _update_header_arrow(int pos_index, bool collapsed);
  void _reindex_positions_after_removal(int removed_index);
  bool position_has_active_orders(const std::string& symbol, const std::string& option_type,
                                  double strike_price, const std::string& expiry) const;
  static std::pair<std::string, std::string> format_pnl_with_color(double pnl_value);
  static double calculate_pnl_percentage(double unrealized_pnl, double position, double avg_cost);
  std::optional<engine::StockPositionRecord> get_stock_position_for_symbol(const std::string& symbol) const;

  // ---- panel identity
  // The current index of the panel with that id; none once the panel is gone.
  std::optional<int> panel_index_for_id(PanelId id) const;
  const PositionPanel* panel_by_id(PanelId id) const;
  // The panel now at that index, or null.
  const PositionPanel* panel_at(int pos_index) const;
  // A command for a control of the panel now at pos_index (a button's -command): when it
  // fires it calls `action` with the panel's index at that moment, and does nothing when the
  // panel is gone or read-only. The command goes with the panel. Throws std::out_of_range
  // when no panel is at pos_index.
  std::string panel_command(int pos_index, std::function<void(int)> action);
  // The panels on screen, by id and by current index (GUI thread only).
  const PanelList& panels() const { return panels_; }
  // The detail area of the panel now at pos_index, made now (hidden while the panel is closed)
  // when it was not made yet. Throws std::out_of_range when no panel is at pos_index.
  const PanelDetails& panel_details(int pos_index);
  // Destroys a panel's widgets, its commands, traces and variables, and forgets it; its index
  // is left without a panel.
  void destroy_panel(PanelId id);

  // The window's copy of the listed positions and its key map (the engine's position book as
  // the window last changed it), GUI thread only.
  const std::vector<engine::PositionRecord>& positions() const { return positions_; }
  const engine::PositionKeyIndex& position_key_to_index() const { return position_key_to_index_; }
  // The key of every listed record, in list order.
  std::vector<engine::PositionKey> position_keys() const;

  // ---- WindowOperations (the engine reaches them through the window link)
  void post_to_gui(std::function<void()> task) override;
  void post_window_work(std::function<void()> task) override;
  void run_held_window_work() override;
  bool is_gui_thread() const override;
  bool is_closing() const override { return closing_.load(); }
  void show_reconnection_dialog_safe() override;
  void update_status(const std::string& message) override;
  void update_price_display(const std::string& symbol, const engine::LivePrice& prices) override;
  void update_order_log(int pos_index, const std::string& log_message) override;
  void populate_positions(const std::vector<engine::PositionRecord>& positions) override;
  void add_single_position(const engine::PositionRecord& position_data) override;
  void update_single_position(int position_index,
                              const engine::PositionRecord& updated_position_data) override;
  void remove_single_position(int position_index) override;
  void update_headers_for_symbol(const std::string& symbol) override;
  void update_config_from_order(int pos_index, engine::OrderId order_id,
                                const engine::window_event::OrderFormValues& order) override;
  void update_position_controls(int pos_index, bool paused) override;
  void update_position_controls_for_manual_cancellation(int pos_index, bool cancelled_in_tws) override;
  void update_position_status_indicator(int pos_index) override;
  void update_control_buttons_state() override;
  void clear_order_status_display(int pos_index) override;
  void destroy_window() override;

  void set_closing(bool closing) { closing_ = closing; }

  tk::Interp& interp() { return *interp_; }
  tk::Window root() const { return tk::root_window(*interp_); }
  tk::Dialogs& dialogs() { return *dialogs_; }
  const WindowDelays& delays() const { return delays_; }
  MessageLoopThreads& message_loops() { return message_loops_; }

  // ---- attributes
  int port = 0;  // the broker API port

  std::optional<tk::Widget> reconnection_overlay;  // its outermost frame while it is up
  std::vector<tk::TimerId> scheduled_tasks;

  // Widgets of the top bar and the panel area, made by create_widgets.
  std::optional<tk::Variable> connection_status_var;
  std::optional<tk::Widget> connection_status_label;
  std::optional<tk::Variable> status_var;
  std::optional<tk::Widget> port_frame;
  std::optional<tk::Variable> port_var;
  std::optional<tk::Widget> port_entry;
  std::string original_port_value;
  std::optional<tk::Widget> save_port_button;
  std::optional<tk::Widget> main_content_frame;
  std::optional<tk::Widget> config_canvas;
  std::optional<tk::Widget> config_scrollbar;
  std::optional<tk::Widget> config_frame;
  std::optional<tk::Widget> start_all_btn;
  std::optional<tk::Widget> pause_all_btn;
  std::optional<tk::Widget> logs_btn;
  // Gives a widget and all its descendants the panel area's wheel scrolling.
  std::function<void(const tk::Widget&)> _bind_mousewheel_to_widget;

  std::unique_ptr<engine::IBApp> ib_app;  // the trading engine
  std::unique_ptr<updater::AutoUpdater> auto_updater;  // the update checker

 private:
  // The window as the reconnect loop of one overlay sees it (gui/reconnect_loop.h).
  class ReconnectServices;

  void create_update_checker();
  void create_widgets();
  void create_top_bar();
  void create_panel_area();
  // The panels' wheel scrolling: one binding tag that every widget of a panel carries.
  void create_panel_wheel();
  // The panel headers' click: one binding tag that the header's widgets carry.
  void create_panel_header_click();
  // The panel whose widget has this path, or none.
  std::optional<PanelId> panel_id_in_path(const std::string& path) const;
  void create_bulk_buttons();
  // A frame of the panel area: it looks as a themed frame does (the theme's frame background,
  // no border) but the X server paints it from its window background. A themed frame draws
  // itself through an off-screen pixmap of its whole size at every redraw, which for the panel
  // area's frames (as wide as the window, the inner one as tall as every panel together) made
  // the X server allocate and fill hundreds of megabytes at each rebuild of the panels.
  tk::Widget plain_frame(const std::string& path) const;
  void create_engine(engine::IBAppOptions options);
  void schedule_update_checks();
  void arm_daily_update_check();
  void report_update_check(const std::optional<updater::UpdateInfo>& update_info);
  // Disconnects, waits for the message loops to end and destroys the engine.
  void release_engine();
  void on_change_port(const tk::Widget& status_label, const tk::Widget& progress,
                      const tk::Variable& port_text);
  // Refuses an invalid typed port with the "Invalid Port" box.
  std::optional<int> validated_port(std::string_view text);
  // Whether the close must ask first: a strategy runs unpaused or holds an open order.
  bool strategy_orders_live() const;
  // Raises the open close dialog and gives it the focus; nothing when none is open.
  void bring_close_dialog_forward();
  void scroll_panels(int units);
  // Draws pending geometry and redraws now ("update idletasks"); an overlay requested
  // meanwhile comes up from the main loop afterwards.
  void draw_now();
  // The same, once the work queued on the GUI thread ahead of it has run: the window work of one
  // broker read (a fill's reports among them) is drawn once, when all of it is done, rather
  // than at each report.
  void draw_after_this_work();
  // Both: the idle calls that are due, waiting for the X server to have drawn them or not.
  void draw_pending_work(bool wait_for_server);
  void rebuild_key_maps();
  // What the parts of a panel's build share.
  struct PanelBuild {
    int pos_index = 0;
    engine::PositionRecord record;
    engine::PositionKey key;
    bool active = false;
    bool read_only = false;
  };
  PanelBuild panel_build(int pos_index) const;
  void build_panel_header(PositionPanel& panel, const PanelBuild& build);
  void build_header_lines(PositionPanel& panel, const PanelBuild& build);
  // The form's texts and variables and the order log's opening lines.
  void make_form_variables(PositionPanel& panel, const PanelBuild& build);
  void arm_form_validation(PositionPanel& panel);
  // The panel's detail area, made on first need (tarnwick_gui_panel_details.cpp).
  PanelDetails& details_of(PositionPanel& panel);
  PanelDetails build_panel_details(PositionPanel& panel);
  // Pause and Resume on a panel built active, Start otherwise, in a new control frame.
  std::pair<tk::Widget, std::optional<tk::Widget>> build_panel_controls(PositionPanel& panel,
                                                                        const tk::Widget& controls);
  // Pause and a disabled Resume in the panel's control frame.
  std::pair<tk::Widget, std::optional<tk::Widget>> make_pause_resume(int pos_index, const tk::Widget& controls);
  // Scrolls the panel's order-log box to its newest line when the event loop is next idle, once
  // for all the lines written until then (each scroll lays out and redraws the box), unless the
  // trader has scrolled it back from its end.
  void scroll_log_to_end(PositionPanel& panel);
  // The binding tag of the order-log boxes, after their class's own: once the trader has scrolled
  // a box (wheel, keys, a drag), whether it shows its end says whether it follows new lines.
  void create_log_view_tracking();
  // Draws the status mark on the panel's first header line unless it is drawn for that line already.
  void redraw_status_mark(PositionPanel& panel, const std::string& arrow, const std::string& emoji);
  // Writes the panel's first header line and its mark: at once, or, while queued work runs, once
  // that work is done (gathered).
  void write_header_line1(PositionPanel& panel, std::string text, const std::string& arrow, const std::string& emoji);
  void show_header_line1(PositionPanel& panel, const std::string& text, const std::string& arrow,
                         const std::string& emoji);
  // The same for the second header line, whose label is written only when its text or colour
  // changes.
  void write_header_line2(PositionPanel& panel, HeaderLine2 line);
  void show_header_line2(PositionPanel& panel, const HeaderLine2& line);
  // Writes both header lines of the panel from its record and the strategy's status.
  void write_header_lines(PositionPanel& panel, const engine::PositionRecord& record, const std::string& arrow,
                          const std::string& emoji);
  // Writes the order-log lines gathered for the box.
  void write_log_lines(PanelDetails& details);
  // Notes that the panel has gathered writes.
  void gather_writes_of(PositionPanel& panel);
  // Runs queued work with the header and order-log writes it makes gathered (gathering_).
  void run_gathered(const std::function<void()>& task);
  // Writes what the queued work gathered, for each panel still on screen.
  void write_gathered();
  // Writes a form message: kept in the panel and shown by its error label once made.
  void show_field_error(PositionPanel& panel, const std::string& field, const std::string& message);
  // The panel at pos_index; std::out_of_range when none is there.
  PositionPanel& panel_or_throw(int pos_index);
  // Makes the panel at the index its key's owner: a read-only duplicate whose owner went
  // becomes editable.
  void promote_to_owner(int pos_index);
  // Builds the panel at pos_index; a failure is written to the console with the position.
  bool build_panel_reporting(int pos_index, const char* context);
  void say(std::string_view line);
  void report_unreadable_strategy_file();
  // Shown under every status message while it is not empty.
  std::string standing_warning_;

  // ---- strategy controls (tarnwick_gui_controls.cpp)
  // What a position's strategy is, as a start sees it: none, paused, held (what the broker
  // works for it is not known), running with nothing working at the broker, or running with
  // orders that work there.
  enum class StrategyStanding { kNone, kPaused, kHeld, kRunningIdle, kRunningWorking };
  StrategyStanding strategy_standing(int pos_index) const;
  // Whether a panel offers Resume rather than Pause for a strategy of that standing.
  static bool offers_resume(StrategyStanding standing);
  // The opening order-log line of a panel built for a strategy of that standing.
  static const char* standing_line(StrategyStanding standing);
  // Whether the strategy's settings cannot give the order a resume places or the stop-loss
  // after it, so that the form's texts must replace them first.
  bool strategy_needs_settings(int pos_index) const;
  int strategy_state_count() const;
  // The five texts of the panel's form, as typed, read into the settings (once: the engine
  // takes the numbers read here).
  engine::StrategySettings form_config(int pos_index) const;
  ValidationResult check_form(int pos_index, bool saved_strategy_passes);
  // Start refused for a strategy that runs with orders at the broker: Pause comes first.
  void refuse_running_start(int pos_index);
  void show_engine_refusal(int pos_index, std::size_t logged);
  void resume_from_start(int pos_index);
  // Resumes the strategy, first taking the form's texts when its settings need them (an
  // invalid form gets the "Validation Error" box, whose text ends with `box_tail`); none when
  // nothing was tried.
  std::optional<engine::PlacementOutcome> resume_strategy(int pos_index, const std::string& box_tail);
  // The first header line's short form: arrow, the dot while active, symbol, right, strike, expiry.
  std::string short_header_text(int pos_index, bool active) const;
  // Writes the short form, its mark showing the strategy's state where the form has its dot.
  void write_short_header(PositionPanel& panel, bool dot);
  // Lets the user fix the form of a panel built read-only, or makes it read-only again.
  void set_form_editable(int pos_index, bool editable);

  std::unique_ptr<tk::Interp> interp_;
  std::unique_ptr<WindowFrames> frames_;  // the pace of the engine's window work
  std::unique_ptr<tk::Dialogs> dialogs_;
  std::unique_ptr<StatusMarks> marks_;  // the header lines' status marks
  WindowDelays delays_;
  platform::ExecStep exec_;
  std::ostream* console_;
  std::atomic<bool> closing_{false};  // read from the broker's thread too
  bool shutdown_running_ = false;     // on_closing is running (its dialog may be open)
  int exit_status_ = 0;
  int drawing_depth_ = 0;             // draw_now() calls under way
  bool draw_posted_ = false;          // a draw_after_this_work() is queued
  // Queued work (post_to_gui) under way: the panels' header lines and order-log lines it writes
  // are gathered and written once it is done, one write each for all of them.
  int gathering_ = 0;
  std::vector<PanelId> gathered_panels_;
  std::string frame_background_;      // the theme's frame background, for plain_frame
  MessageLoopThreads message_loops_;
  // The engine's way to this window, cut when a message loop outlives the window.
  std::unique_ptr<WindowLink> link_ = std::make_unique<WindowLink>(*this);
  long overlay_serial_ = 0;  // counts the overlays shown; a reconnect loop serves one
  updater::AutoUpdaterOptions updater_options_;
  std::unique_ptr<updater::FetchWorker> update_fetch_;  // the update check's request thread

  // The window's copy of the engine's position book and its key map, changed on the GUI thread
  // right after each change of the book; the GUI thread's alone. A key listed twice maps to its
  // first record.
  std::vector<engine::PositionRecord> positions_;
  engine::PositionKeyIndex position_key_to_index_;

  // The panels on screen by id and by current index (GUI thread only).
  PanelList panels_;
  PanelId last_panel_id_ = 0;
  std::function<void(int)> panel_fault_;  // for tests: throws to play a panel that cannot be built
};

}  // namespace tarnwick::gui
