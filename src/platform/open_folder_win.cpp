#include <algorithm>

#include "platform/open_folder.h"
#include "platform/process_spawn.h"

namespace tarnwick::platform {

Status open_folder(const std::string& path) {
  // Explorer wants the native form, with backslashes. It is not waited for: its process
  // may stay as long as its window is open, and the caller is the window's own thread.
  // The path stays UTF-8 text up to the command line's one conversion to UTF-16.
  std::string native = path;
  std::replace(native.begin(), native.end(), '/', '\\');
  return start_program({"explorer", {native}});
}

}  // namespace tarnwick::platform
