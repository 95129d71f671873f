#include "gui/tarnwick_gui.h"

#include <exception>
#include <iostream>

namespace tarnwick::gui {
namespace {

constexpr int kDefaultPort = 7497;
constexpr int kFirstUpdateCheckDelayMs = 3000;

std::filesystem::path executable_directory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace

TarnwickGUI::TarnwickGUI(std::unique_ptr<tk::Dialogs> dialogs) {
  std::cout << "Initializing Tarnwick GUI\n";

  interp_ = std::make_unique<tk::Interp>();
  dialogs_ = dialogs ? std::move(dialogs) : std::make_unique<tk::TkDialogs>(*interp_);
  const tk::Window window = root();
  window.title("Tarnwick - IB Trading Assistant");
  window.geometry("1200x800");
  // The close button never destroys the window by itself: the shutdown decides.
  window.protocol("WM_DELETE_WINDOW", [this] { on_closing(); });

  port = load_port_from_settings();
  std::cout << "Loaded port configuration: " << port << '\n';

  create_update_checker();
  create_widgets();
  create_engine();
  connect_to_ib();
  schedule_update_checks();
  set_window_icon();
}

TarnwickGUI::~TarnwickGUI() {
  // The interpreter goes first, while everything its callbacks may reach still exists.
  interp_.reset();
}

void TarnwickGUI::run() {
  interp_->after(kFirstUpdateCheckDelayMs, [this] { check_for_updates_safe(); });
  interp_->run_main_loop();
}

void TarnwickGUI::on_closing() {
  std::cout << "Application closing - cleaning up...\n";
  is_closing = true;

  for (const tk::TimerId id : scheduled_tasks) {
    try {
      interp_->cancel(id);
    } catch (const std::exception&) {
      // Cancelling one timer must not keep the others armed.
    }
  }
  scheduled_tasks.clear();

  if (reconnection_overlay) {
    try {
      reconnection_overlay->destroy();
    } catch (const std::exception&) {
      // An overlay that is already gone needs no removal.
    }
    reconnection_overlay.reset();
  }

  if (!end_broker_session()) return;

  try {
    interp_->stop_main_loop();
  } catch (const std::exception&) {
  }
  try {
    interp_->destroy_window();
  } catch (const std::exception&) {
  }
  std::cout << "Application cleanup complete.\n";
}

std::optional<tk::TimerId> TarnwickGUI::safe_schedule(int delay_ms, std::function<void()> func) {
  if (is_closing) return std::nullopt;
  const tk::TimerId id = interp_->after(delay_ms, std::move(func));
  scheduled_tasks.push_back(id);
  return id;
}

void TarnwickGUI::set_window_icon() {
  try {
    set_window_icon_from(executable_directory());
  } catch (const std::exception& e) {
    std::cout << "Could not set window icon: " << e.what() << '\n';
  }
}

void TarnwickGUI::set_window_icon_from(const std::filesystem::path& directory) {
  try {
    const std::filesystem::path icon = std::filesystem::absolute(directory) / "icon.ico";
    if (std::filesystem::exists(icon)) root().iconbitmap(icon.string());
  } catch (const std::exception& e) {
    std::cout << "Could not set window icon: " << e.what() << '\n';
  }
}

int TarnwickGUI::load_port_from_settings() { return kDefaultPort; }

void TarnwickGUI::create_update_checker() {}

void TarnwickGUI::create_widgets() {}

void TarnwickGUI::create_engine() {}

void TarnwickGUI::connect_to_ib() {}

void TarnwickGUI::schedule_update_checks() {}

void TarnwickGUI::check_for_updates_safe() {}

bool TarnwickGUI::end_broker_session() { return true; }

}  // namespace tarnwick::gui
