// Showing a folder in the system's file manager: Windows Explorer, or the desktop's
// own through xdg-open.
#pragma once

#include <string>

#include "platform/status.h"

namespace tarnwick::platform {

// Starts the file manager on `path`; a failure when it cannot be started. Windows: Explorer
// is started and not waited for (its process may last as long as its window, and its exit
// status says nothing). Elsewhere xdg-open is waited for (it ends once it has handed the
// folder on): its status tells whether a file manager could be found, and a status other
// than 0 is a failure.
Status open_folder(const std::string& path);

}  // namespace tarnwick::platform
