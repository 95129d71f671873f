// "update_preferences.json": the time of the last successful manifest fetch, kept across
// runs. The file is one JSON object; members the program does not write are kept, in
// their order.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "updater/version_comparator.h"

namespace tarnwick::updater {

// The file's content: a JSON object in the order read.
using UpdatePreferences = nlohmann::ordered_json;

inline constexpr const char* kPreferencesFileName = "update_preferences.json";

// A new map: `last_check_time` null.
UpdatePreferences default_prefs();

// The text the file holds for `prefs`: two blanks of indentation, ASCII only (\u escapes),
// no line break after the closing brace.
std::string preferences_text(const UpdatePreferences& prefs);

class UpdatePreferencesFile {
 public:
  UpdatePreferencesFile(std::filesystem::path path, LineSink say);

  const std::filesystem::path& path() const { return path_; }

  // Writes the default map when nothing (no file, no directory) exists at the path.
  void ensure_exists() const;
  // The object the file holds, read afresh. Any failure, and a document that is not an
  // object, print "Error loading update preferences: {e}" and give the default map.
  UpdatePreferences load() const;
  // Replaces the file's content through a temporary file in the same directory and a
  // rename; a failure prints "Error saving update preferences: {e}" and nothing else.
  void save(const UpdatePreferences& prefs) const;

 private:
  std::filesystem::path path_;
  LineSink say_;
};

}  // namespace tarnwick::updater
