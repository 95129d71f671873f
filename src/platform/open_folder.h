// Showing a folder in the system's file manager: Windows Explorer, or the desktop's
// own through xdg-open.
#pragma once

#include <string>

#include "platform/status.h"

namespace tarnwick::platform {

// Starts the file manager on `path` and waits until the program started for it ends.
// Explorer's exit status says nothing and is not looked at; xdg-open's tells whether
// a file manager could be found, and a status other than 0 is a failure.
Status open_folder(const std::string& path);

}  // namespace tarnwick::platform
