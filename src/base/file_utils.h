// Where the program keeps its per-user files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

// The operating system's name as the branches below know it: "Windows", "Darwin" or another.
std::string os_name();

// Reads an environment variable as UTF-8 text; absent gives nullopt.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The application-data directory for the given system, as UTF-8 path text (base/path_text.h
// makes it the system's path). Windows: %APPDATA%\Tarnwick
// (throws std::runtime_error "APPDATA environment variable not found" when unset or
// empty); Darwin: ~/Library/Application Support/Tarnwick; elsewhere ~/.config/Tarnwick.
std::string app_data_dir_for(std::string_view system, const EnvLookup& env);

// The same for this machine, asked anew on every call. Creates nothing.
std::string get_app_data_dir();

// Creates the application-data directory with its parents; an existing one is fine.
void ensure_app_data_dir_exists();

// "strategy_state.json" in the application-data directory, which is created first.
std::string get_strategy_file_path();

// The system's path join: a separator is added only where `base` does not end in one.
std::string join_path(std::string_view base, std::string_view leaf, char separator);

}  // namespace tarnwick::base
