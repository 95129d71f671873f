#include "gui/settings_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/file_utils.h"
#include "base/path_text.h"
#include "base/text_format.h"
#include "gui/port_rule.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// A settings value as the console shows it: a text as it is, True/False, None, numbers
// in their console form, anything else as JSON.
std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return text::bool_text(value.get<bool>());
  if (value.is_null()) return "None";
  if (value.is_number_float()) return text::float_text(value.get<double>());
  return value.dump();
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + base::path_text(file) + ": " + std::strerror(errno));
  std::string content;
  try {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read " + base::path_text(file) + ": " + e.what());
  }
  if (in.bad()) throw std::runtime_error("cannot read " + base::path_text(file));
  return content;
}

}  // namespace

int load_port_setting(const std::filesystem::path& file, std::ostream& console) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return kDefaultPort;
    // Every failure names the file, so that the console (and the session log) says which
    // file is broken beside the port used instead.
    json settings;
    try {
      settings = json::parse(read_whole(file));
    } catch (const json::exception& e) {
      throw std::runtime_error("the settings file " + base::path_text(file) + " is not valid JSON (" + e.what() + ")");
    }
    if (!settings.is_object())
      throw std::runtime_error("the settings file " + base::path_text(file) + " holds no JSON object");
    const auto found = settings.find("port");
    if (found == settings.end()) return kDefaultPort;
    const json& port = *found;
    if (port.is_number_integer()) {
      // Unsigned and signed integers alike; anything beyond an int is out of range anyway.
      const bool in_range = port.is_number_unsigned()
                                ? port.get<unsigned long long>() <= static_cast<unsigned>(kMaxPort)
                                : port.get<long long>() <= kMaxPort;
      if (in_range && port.get<long long>() >= kMinPort) return static_cast<int>(port.get<long long>());
    }
    console << "Invalid port " << value_text(port) << " in settings, using default " << kDefaultPort
            << '\n';
    return kDefaultPort;
  } catch (const std::exception& e) {
    console << "Error loading settings: " << e.what() << ", using default port " << kDefaultPort
            << '\n';
    return kDefaultPort;
  }
}

std::filesystem::path settings_file_path() {
  return base::native_path(base::get_app_data_dir()) / kSettingsFileName;
}

std::string settings_text(int port) { return json{{"port", port}}.dump(2); }

std::optional<std::string> save_port_setting(const std::filesystem::path& file, int port) {
  try {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::out | std::ios::trunc);  // text: the system's line breaks
    if (!out) return "cannot open " + base::path_text(file) + " for writing: " + std::strerror(errno);
    out << settings_text(port);
    out.close();
    if (!out) return "cannot write " + base::path_text(file);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace tarnwick::gui
