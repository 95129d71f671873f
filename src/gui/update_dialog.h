// The "Update Available" dialog: the installed and the latest version, the release notes
// and a "Download Update" button that opens the download address in the browser, after a
// question when hedges are still running. Modal by its grab; the main loop keeps running
// behind it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/tk/dialogs.h"
#include "gui/tk/widget.h"
#include "updater/auto_updater.h"

namespace tarnwick::gui {

// What the dialog's button uses of the main window and the update checker.
struct UpdateDialogActions {
  std::function<int()> count_active_strategies;
  // True when the browser was started on the address (updater::AutoUpdater::open_download_page).
  std::function<bool(const std::string&)> open_download_page;
  std::function<void(const std::string&)> update_status;
};

// The text form of one release note: a text as it is, other values as they read.
std::string release_note_text(const nlohmann::ordered_json& note);

// The text box's content: each note as "• " and its text and a line break, the notes
// separated by an empty line. Throws std::invalid_argument when `notes` is not a list.
std::string release_notes_text(const nlohmann::ordered_json& notes);

// "600x500+x+y" centred on a screen of the given size; a negative offset keeps its plus.
std::string centred_dialog_geometry(long long screen_width, long long screen_height);

// The question before the download: "You have 3 active trading strategies. ...".
std::string active_strategies_question(int active_strategies);

// Builds the dialog over `parent` and returns it at once; the dialog's message boxes go
// through `dialogs`. A failure while building leaves what was built on screen and throws.
tk::Window show_update_dialog(const tk::Window& parent, tk::Dialogs& dialogs, const updater::UpdateInfo& info,
                              const std::string& current_version, UpdateDialogActions actions);

}  // namespace tarnwick::gui
