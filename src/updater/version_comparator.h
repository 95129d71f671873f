// Version texts ("v", the release date as DDMMYYYY, optionally "_" and a patch number)
// and the installed version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/installed_version.h"

namespace tarnwick::updater {

// The installed version assumed when the registry has none.
inline constexpr const char* FALLBACK_VERSION = "v01112025";

// Where the update checker writes its console lines, one line at a time.
using LineSink = std::function<void(std::string_view)>;

struct ParsedVersion {
  std::string date_str;  // the date part, character for character
  std::int64_t patch_num = 0;
};

// Stateless: reads version texts and orders them.
class VersionComparator {
 public:
  VersionComparator() = delete;

  // Drops every leading lowercase "v", splits at "_": the first piece is the date, the
  // second (when present) the patch, a decimal integer with optional blanks around and
  // a sign. Throws std::invalid_argument when the patch is not such a number.
  static ParsedVersion parse_version(std::string_view version_str);

  // True when `latest_version` is newer. Two eight-digit dates are compared as calendar
  // dates (year, month, day); any other date parts as texts in code-point order; equal
  // dates by patch. A version that cannot be read prints "Error comparing versions: {e}"
  // and gives false.
  static bool is_newer(std::string_view current_version, std::string_view latest_version,
                       const LineSink& say);
};

// A registry value made a version text: unchanged when it begins with "v", else its dots
// dropped and "v" put in front (22.11.2025 gives v22112025).
std::string version_from_registry_value(std::string_view value);

// The installed version as the registry holds it, or none. A value the registry cannot
// give as text prints "Error reading version from registry: {e}" and gives none.
std::optional<std::string> get_version_from_registry(const platform::RegistryReader& read,
                                                     const LineSink& say);

// The installed version: the registry's, or FALLBACK_VERSION; prints which one it took.
std::string load_current_version(const platform::RegistryReader& read, const LineSink& say);

}  // namespace tarnwick::updater
