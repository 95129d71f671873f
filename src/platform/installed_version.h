// The version the installer recorded: the value DisplayVersion of the key
// "SOFTWARE\tarnwick", in the current user's registry hive first and in the local
// machine's second. Systems without a registry have none.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwick::platform {

enum class RegistryHive { current_user, local_machine };

// What one hive holds as DisplayVersion.
struct RegistryValue {
  enum class Kind {
    missing,      // no key, no value, no access: the next hive is asked
    empty,        // an empty value of any type, or the number 0: the next hive is asked
    text,         // a non-empty text value
    unsupported,  // a value that is neither text nor empty: the lookup fails
  };
  Kind kind = Kind::missing;
  std::string text;  // the value for `text`, a description of the value for `unsupported`
};

using RegistryReader = std::function<RegistryValue(RegistryHive)>;

// Reads DisplayVersion of "SOFTWARE\tarnwick" in `hive`; missing everywhere but Windows.
RegistryValue read_display_version(RegistryHive hive);

// The first non-empty text of the hives in order (current user, local machine), or
// none. An unsupported value ends the lookup with std::runtime_error naming it; the
// remaining hive is not asked.
std::optional<std::string> installed_version(const RegistryReader& read);

// The same on this system's registry; none at once where there is no registry.
std::optional<std::string> installed_version();

}  // namespace tarnwick::platform
