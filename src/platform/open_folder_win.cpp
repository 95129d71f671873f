#include <filesystem>

#include "platform/open_folder.h"
#include "platform/process_spawn.h"

namespace tarnwick::platform {

Status open_folder(const std::string& path) {
  // Explorer wants the native form, with backslashes. It is not waited for: its process
  // may stay as long as its window is open, and the caller is the window's own thread.
  const std::string native = std::filesystem::path(path).make_preferred().string();
  return start_program({"explorer", {native}});
}

}  // namespace tarnwick::platform
