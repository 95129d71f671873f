/*
 * Asks the reader for one hive after the other and stops at the first text or unsupported value.
 */
#include "platform/installed_version.h"

#include <stdexcept>

namespace tarnwick::platform {

std::optional<std::string> installed_version(const RegistryReader& read) {
  for (const RegistryHive hive : {RegistryHive::current_user, RegistryHive::local_machine}) {
    RegistryValue value = read(hive);
    switch (value.kind) {
      case RegistryValue::Kind::text:
        return std::move(value.text);
      case RegistryValue::Kind::unsupported:
        // Here `text` describes the value and is no version.
        throw std::runtime_error(value.text);
      case RegistryValue::Kind::missing:
      case RegistryValue::Kind::empty:
        // Leaves only the switch, so the loop goes on to the next hive.
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
