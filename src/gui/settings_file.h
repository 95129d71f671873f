// The settings file "settings.json": one JSON object whose member "port" is the broker's
// API port, read at start-up and rewritten whole by a save.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace tarnwick::gui {

inline constexpr int kDefaultPort = 7497;
inline constexpr const char* kSettingsFileName = "settings.json";

// The port the file holds, or 7497 when the file is missing (silently), holds no port
// (silently), an invalid one ("Invalid port {port} in settings, using default 7497") or
// cannot be read or parsed ("Error loading settings: {e}, using default port 7497"). The
// file is never repaired.
int load_port_setting(const std::filesystem::path& file, std::ostream& console);

// "settings.json" in the application-data directory (get_app_data_dir, whose failure
// passes to the caller).
std::filesystem::path settings_file_path();

// The file's text for a port: {, a line break, two blanks, "port": {port}, a line break
// and }, with no line break at the end.
std::string settings_text(int port);

// Creates the file's directory with its parents and writes the file in place, as text
// (so with the system's line breaks). Returns the failure's text, or none when written.
std::optional<std::string> save_port_setting(const std::filesystem::path& file, int port);

}  // namespace tarnwick::gui
