#include <filesystem>
#include <system_error>

#include "platform/open_folder.h"
#include "platform/process_spawn.h"

namespace tarnwick::platform {

Status open_folder(const std::string& path) {
  // An absolute path, so that no folder name can be taken for one of xdg-open's options.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Status::failure(path + ": " + ec.message());
  return run_program({"xdg-open", {absolute.string()}});
}

}  // namespace tarnwick::platform
