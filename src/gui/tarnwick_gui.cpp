// The window's construction and teardown, the main loop, the status bar, scheduling and
// the small window services.
#include "gui/tarnwick_gui.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "base/file_utils.h"
#include "base/path_text.h"
#include "gui/start_refusal.h"
#include "gui/tk/errors.h"
#include "platform/open_folder.h"
#include "platform/restart_self.h"
#include "store/strategy_persistence.h"

namespace tarnwick::gui {
namespace {

constexpr int kFirstUpdateCheckDelayMs = 3000;

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// An engine whose message loop outlived its window, with the link it still calls through.
// Kept reachable until the process ends and never destroyed, since that loop may still be
// running when static objects are torn down.
void abandon(std::unique_ptr<engine::IBApp> engine, std::unique_ptr<WindowLink> link) {
  struct Abandoned {
    std::unique_ptr<WindowLink> link;
    std::unique_ptr<engine::IBApp> engine;
  };
  static auto* const abandoned = new std::vector<Abandoned>;
  abandoned->push_back({std::move(link), std::move(engine)});
}

// Tk draws and lays out hundreds of panels through large short-lived buffers; glibc would
// map and unmap each and hand freed memory back at once, so every rebuild paid page faults
// for all of it again (a rebuild of 200 panels spent most of its geometry pass there). The
// heap keeps such memory for reuse instead.
void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

std::filesystem::path executable_directory() {
  const std::string own = platform::own_executable();  // UTF-8
  std::filesystem::path exe = base::native_path(own);
  if (std::filesystem::is_symlink(exe)) exe = std::filesystem::read_symlink(exe);
  return exe.parent_path();
}

}  // namespace

TarnwickGUI::TarnwickGUI(TarnwickGUIOptions options)
    : delays_(options.delays),
      exec_(options.exec ? std::move(options.exec) : platform::ExecStep(platform::exec_replacing_process)),
      console_(options.console ? options.console : &std::cout),
      updater_options_(std::move(options.updater)),
      panel_fault_(std::move(options.panel_fault)) {
  say("Initializing Tarnwick GUI");
  keep_freed_memory_for_reuse();

  interp_ = std::make_unique<tk::Interp>();
  frames_ = std::make_unique<WindowFrames>(*interp_, std::chrono::milliseconds(delays_.window_frame_ms));
  // No X input method: each widget would get an input context whose teardown grows with
  // the number of widgets, which made rebuilding hundreds of panels take seconds. Typing
  // digits and prices needs none.
  interp_->call({"tk", "useinputmethods", false});
  marks_ = std::make_unique<StatusMarks>(*interp_);
  dialogs_ = options.dialogs ? std::move(options.dialogs) : std::make_unique<tk::TkDialogs>(*interp_);
  const tk::Window window = root();
  window.title("Tarnwick - IB Trading Assistant");
  window.geometry("1200x800");
  // The close button never destroys the window by itself: the shutdown decides.
  window.protocol("WM_DELETE_WINDOW", [this] { on_closing(); });

  port = load_port_from_settings();
  say("Loaded port configuration: " + std::to_string(port));

  create_update_checker();
  create_widgets();
  create_engine(std::move(options.engine));
  try {
    connect_to_ib();
    schedule_update_checks();
    set_window_icon();
  } catch (...) {
    release_engine();
    throw;
  }
}

TarnwickGUI::~TarnwickGUI() {
  closing_ = true;
  try {
    interp_->destroy_window();  // drops the timers and posted tasks that reach the engine
  } catch (const std::exception&) {
  }
  release_engine();
  frames_.reset();
  interp_.reset();
}

void TarnwickGUI::release_engine() {
  if (!ib_app) return;
  closing_ = true;
  ib_app->disconnect();
  if (!message_loops_.wait_all(std::chrono::milliseconds(delays_.message_loop_give_up_ms))) {
    // A message loop that does not end still calls into the engine: the engine is left
    // in place rather than destroyed under it, and its way to this window is cut, so that
    // what it does later reaches nothing. The process is ending anyway.
    say("⚠️  A broker message loop did not end - leaving the engine in place");
    {
      auto lock = ib_app->lock_state();
      link_->detach();
    }
    abandon(std::move(ib_app), std::move(link_));
    return;
  }
  ib_app.reset();
}

void TarnwickGUI::run() {
  interp_->after(kFirstUpdateCheckDelayMs, [this] { check_for_updates_safe(); });
  interp_->run_main_loop();
}

void TarnwickGUI::say(std::string_view line) {
  // Among the engine's lines, through its console (which the broker's thread writes under the
  // engine lock), while there is an engine.
  if (ib_app) {
    ib_app->write_console_line(line);
    return;
  }
  std::string text(line);
  text += '\n';
  *console_ << text;
  console_->flush();
}

// ---------------------------------------------------------------- scheduling and status

std::optional<tk::TimerId> TarnwickGUI::safe_schedule(int delay_ms, std::function<void()> func) {
  if (closing_) return std::nullopt;
  const tk::TimerId id = interp_->after(delay_ms, std::move(func));
  scheduled_tasks.push_back(id);
  return id;
}

void TarnwickGUI::update_status(const std::string& message) {
  // The engine may still report while the window is being torn down.
  if (!interp_->window_exists() || !status_var) return;
  // A warning that stands (an unreadable strategy file) stays under every later message.
  status_var->set(standing_warning_.empty() ? message : message + "\n" + standing_warning_);
  const bool connected = ib_app && ib_app->connected();
  connection_status_var->set("●");
  connection_status_label->configure({"-foreground", connected ? "green" : "red"});
  // Drawn now, even when the caller keeps the GUI thread busy afterwards.
  draw_now();
}

void TarnwickGUI::draw_now() { draw_pending_work(true); }

void TarnwickGUI::draw_pending_work(bool wait_for_server) {
  // "update idletasks" also runs the idle calls that are due, among them a reconnection
  // overlay asked for by a connection-lost report, whose reconnect loop makes a blocking
  // connect call. Inside this flush the overlay waits for the main loop instead (see
  // show_reconnection_dialog), so that drawing a status text never starts a reconnect attempt
  // in the middle of the caller's own work.
  write_gathered();
  ++drawing_depth_;
  struct Done {
    int& depth;
    ~Done() { --depth; }
  } done{drawing_depth_};
  if (wait_for_server) interp_->update_idletasks();
  else interp_->draw_pending();
}

void TarnwickGUI::draw_after_this_work() {
  if (std::exchange(draw_posted_, true)) return;
  interp_->post([this] {
    draw_posted_ = false;
    draw_pending_work(false);  // the loop goes on at once; the drawing goes out when it next waits
  });
}

int TarnwickGUI::count_active_strategies() const {
  if (!ib_app) return 0;
  int count = 0;
  for (const auto& strategy : ib_app->strategy_snapshots()) {
    if (!strategy.state.paused) ++count;
  }
  return count;
}

void TarnwickGUI::open_logs_folder() {
  try {
    const std::string logs_dir = base::join_path(base::get_app_data_dir(), "logs", kPathSeparator);
    const platform::Status opened = platform::open_folder(logs_dir);
    // Where no file manager can be started the user still learns where the logs are.
    if (!opened) throw std::runtime_error(opened.error() + ". The logs are in " + logs_dir);
    say("Opened logs folder: " + logs_dir);
  } catch (const std::exception& e) {
    say(std::string("Error opening logs folder: ") + e.what());
    dialogs_->show_error("Error", std::string("Could not open logs folder.\n\nError: ") + e.what());
  }
}

void TarnwickGUI::set_window_icon() {
  try {
    set_window_icon_from(executable_directory());
  } catch (const std::exception& e) {
    say(std::string("Could not set window icon: ") + e.what());
  }
}

void TarnwickGUI::set_window_icon_from(const std::filesystem::path& directory) {
  try {
    const std::filesystem::path icon = std::filesystem::absolute(directory) / "icon.ico";
    if (std::filesystem::exists(icon)) root().iconbitmap(base::path_text(icon));
  } catch (const std::exception& e) {
    say(std::string("Could not set window icon: ") + e.what());
  }
}

// ---------------------------------------------------------------- the engine and the queue

void TarnwickGUI::create_engine(engine::IBAppOptions options) {
  if (!options.console) options.console = console_;
  try {
    ib_app = std::make_unique<engine::IBApp>(*link_, std::move(options));
  } catch (const store::StrategyFileUnopenable& e) {
    // Started from a menu there is no console to read the reason on: the box says it, on its
    // own (the window that would hold no strategy is never shown).
    const std::string reason = e.what();
    try {
      if (interp_->window_exists()) root().wm("withdraw");
      dialogs_->show(strategy_file_refusal(e));
    } catch (const std::exception& shown) {
      say(std::string("Could not show the start's error box: ") + shown.what());
    }
    throw StartRefused(reason);
  }
}

void TarnwickGUI::post_to_gui(std::function<void()> task) {
  interp_->post([this, task = std::move(task)] { run_gathered(task); });
}

void TarnwickGUI::post_window_work(std::function<void()> task) {
  interp_->post([this, task = std::move(task)]() mutable {
    frames_->run([this, task = std::move(task)] { run_gathered(task); });
  });
}

void TarnwickGUI::run_held_window_work() {
  if (frames_) frames_->run_held();
}

void TarnwickGUI::run_gathered(const std::function<void()>& task) {
  ++gathering_;
  try {
    task();
  } catch (...) {
    --gathering_;
    write_gathered();
    throw;
  }
  --gathering_;
  write_gathered();
}

void TarnwickGUI::gather_writes_of(PositionPanel& panel) {
  if (std::exchange(panel.writes_gathered, true)) return;
  gathered_panels_.push_back(panel.id);
}

void TarnwickGUI::write_gathered() {
  // Also reached from inside the work (a forced draw), and from a queued task that a dialog's
  // wait runs inside another: what is gathered by then is written.
  // Every panel is taken off the list first: one whose write fails is gathered again by its next write.
  std::vector<PanelId> ids = std::exchange(gathered_panels_, {});
  for (const PanelId id : ids)
    if (PositionPanel* panel = panels_.find(id)) panel->writes_gathered = false;
  for (const PanelId id : ids) {
    PositionPanel* panel = panels_.find(id);
    if (!panel) continue;
    if (auto line = std::exchange(panel->line1_gathered, std::nullopt))
      show_header_line1(*panel, line->text, line->arrow, line->emoji);
    if (auto line = std::exchange(panel->line2_gathered, std::nullopt)) show_header_line2(*panel, *line);
    if (panel->details) write_log_lines(*panel->details);
  }
}

bool TarnwickGUI::is_gui_thread() const { return interp_->is_gui_thread(); }

void TarnwickGUI::destroy_window() {
  try {
    interp_->destroy_window();
  } catch (const std::exception& e) {
    say(std::string("Error destroying the window: ") + e.what());
  }
}

}  // namespace tarnwick::gui
