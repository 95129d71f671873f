#include <filesystem>

#include "platform/open_folder.h"
#include "platform/process_spawn.h"

namespace tarnwick::platform {

Status open_folder(const std::string& path) {
  // Explorer wants the native form, with backslashes.
  const std::string native = std::filesystem::path(path).make_preferred().string();
  return run_program({"explorer", {native}}, ExitStatus::ignored);
}

}  // namespace tarnwick::platform
