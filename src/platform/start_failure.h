// A start that fails before the main window exists: a windowed program started from the
// Explorer has no console, so on Windows the user is shown the report in a message box.
#pragma once

#include <string>

namespace tarnwick::platform {

// Shows `report` to the user and returns once it is dismissed (Windows); nothing
// elsewhere, where the report on standard error is all.
void show_start_failure(const std::string& report);

}  // namespace tarnwick::platform
