// The window's side of the update checker: the checker itself, the daily checks, the
// check's outcome on the console and the "Update Available" dialog. A check's request
// runs on the update checker's own thread, so the window stays live while it waits; its
// outcome comes back through the cross-thread queue.
#include <exception>
#include <string>

#include "base/file_utils.h"
#include "base/path_text.h"
#include "gui/tarnwick_gui.h"
#include "gui/update_dialog.h"

namespace tarnwick::gui {
namespace {

constexpr int kDailyUpdateCheckMs = 86400000;
constexpr int kUpdateDialogDelayMs = 500;

}  // namespace

void TarnwickGUI::create_update_checker() {
  updater::AutoUpdaterOptions options = updater_options_;
  options.say = [this](std::string_view line) { say(line); };
  auto_updater = std::make_unique<updater::AutoUpdater>(base::native_path(base::get_app_data_dir()), std::move(options));
  say("Auto-updater initialized with version: " + auto_updater->current_version());
  update_fetch_ = std::make_unique<updater::FetchWorker>(
      [poster = interp_->poster()](std::function<void()> task) { return poster.post(std::move(task)); });
}

void TarnwickGUI::schedule_update_checks() {
  arm_daily_update_check();
  say("Scheduled daily update checks");
}

void TarnwickGUI::arm_daily_update_check() {
  safe_schedule(kDailyUpdateCheckMs, [this] { check_and_reschedule(); });
}

void TarnwickGUI::check_and_reschedule() {
  if (closing_) return;
  // The next tick comes a day after this check has finished.
  check_for_updates_safe([this] { arm_daily_update_check(); });
}

void TarnwickGUI::check_for_updates_safe(std::function<void()> then) {
  const auto finish = [then = std::move(then)] {
    if (then) then();
  };
  try {
    check_for_updates(finish);
  } catch (const std::exception& e) {
    say(std::string("Error during update check: ") + e.what());
    finish();
  }
}

void TarnwickGUI::check_for_updates(std::function<void()> then) {
  say("\nChecking for updates...");
  if (update_fetch_->busy()) {
    // The check before this one is still waiting for the server.
    say("No updates available or check was skipped");
    then();
    return;
  }
  updater::AutoUpdater::CheckStep step = auto_updater->begin_check();
  if (!step.request) {
    report_update_check(step.finished);
    then();
    return;
  }
  update_fetch_->start(std::move(*step.request), [this, then = std::move(then)](const updater::HttpsResponse& response) {
    try {
      report_update_check(auto_updater->finish_check(response));
    } catch (const std::exception& e) {
      say(std::string("Error during update check: ") + e.what());
    }
    then();
  });
}

void TarnwickGUI::report_update_check(const std::optional<updater::UpdateInfo>& update_info) {
  if (!update_info || !update_info->should_notify) {
    say("No updates available or check was skipped");
    return;
  }
  say("Update available: " + update_info->latest_version);
  interp_->after(kUpdateDialogDelayMs, [this, info = *update_info] { show_update_dialog(info); });
}

void TarnwickGUI::show_update_dialog(const updater::UpdateInfo& update_info) {
  UpdateDialogActions actions{
      .count_active_strategies = [this] { return count_active_strategies(); },
      .open_download_page = [this](const std::string& url) { return auto_updater->open_download_page(url); },
      .update_status = [this](const std::string& message) { update_status(message); },
  };
  gui::show_update_dialog(root(), *dialogs_, update_info, auto_updater->current_version(), std::move(actions));
}

}  // namespace tarnwick::gui
