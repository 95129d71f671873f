/*
 * Answers that no version is recorded, without looking anything up; a default RegistryValue is
 * `missing`.
 */
#include "platform/installed_version.h"

namespace tarnwick::platform {

RegistryValue read_display_version(RegistryHive) { return {}; }

std::optional<std::string> installed_version() { return std::nullopt; }

}  // namespace tarnwick::platform
