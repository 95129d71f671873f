// The update checker: the installed version, the 24-hour gate over the preferences file,
// the manifest fetch with its one-hour cache, the comparison with the latest release and
// the opening of a download address in the browser.
//
// Threads: every member runs on the caller's thread (the GUI thread). A caller that must
// not wait for the network runs a check in steps: begin_check() on its thread, the
// request it returns on another (https_get), finish_check() on its thread again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/installed_version.h"
#include "platform/status.h"
#include "updater/https_get.h"
#include "updater/local_clock.h"
#include "updater/update_preferences.h"
#include "updater/version_comparator.h"

namespace tarnwick::updater {

// The manifest as the server sent it: an object holding at least `latest_version`,
// `download_url` and `release_notes`.
using UpdateManifest = nlohmann::ordered_json;

// A newer release, for the update dialog.
struct UpdateInfo {
  std::string latest_version;
  std::string download_url;
  nlohmann::ordered_json release_notes;  // a list; each element is shown by its text
  bool should_notify = true;
};

// "https://<the build's update host>/manifest.json".
std::string default_manifest_url();

struct AutoUpdaterOptions {
  std::string manifest_url = default_manifest_url();
  std::string ca_file;  // empty: the system's certificate store
  std::chrono::milliseconds request_timeout{10000};
  LocalClock clock = local_now;
  platform::RegistryReader registry = platform::read_display_version;
  // Opens an address already checked to be https in the default browser.
  std::function<platform::Status(const std::string&)> open_browser;
  // Console lines; empty: standard output.
  LineSink say;
};

class AutoUpdater {
 public:
  static constexpr int CHECK_INTERVAL_HOURS = 24;
  static constexpr const char* kUserAgent = "Tarnwick-AutoUpdater/1.0";

  // Reads the installed version and creates the preferences file when it is missing.
  explicit AutoUpdater(std::filesystem::path app_data_dir, AutoUpdaterOptions options = {});

  const std::string& MANIFEST_URL() const { return options_.manifest_url; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::filesystem::path& update_prefs_file() const { return prefs_.path(); }
  const std::string& current_version() const { return current_version_; }
  const std::optional<UpdateManifest>& cached_manifest() const { return cached_manifest_; }

  // True when no successful fetch is recorded or the last one is more than 24 hours old.
  bool should_check_for_updates();

  // The whole check, waiting for the request: an UpdateInfo for a newer release, or none.
  std::optional<UpdateInfo> check_for_updates();
  std::optional<UpdateManifest> fetch_manifest();

  // The check in steps. begin_check() prints the opening lines and either finishes
  // (`finished` holds the result) or hands back the request to make; finish_check()
  // takes its response and gives the result. Errors of the gate, the comparison and the
  // manifest's values reach the caller.
  struct CheckStep {
    std::optional<HttpsRequest> request;  // set: make it and call finish_check
    std::optional<UpdateInfo> finished;
  };
  CheckStep begin_check();
  std::optional<UpdateInfo> finish_check(const HttpsResponse& response);

  // Opens an https download address in the browser; false when the address is not an
  // absolute https address with a host or no browser could be started.
  bool open_download_page(const std::string& download_url);

  // The preferences file's three operations, as the check uses them.
  void _ensure_prefs_file() { prefs_.ensure_exists(); }
  UpdatePreferences _load_prefs() { return prefs_.load(); }
  void _save_prefs(const UpdatePreferences& prefs) { prefs_.save(prefs); }

 private:
  // The fetch in steps: a cached manifest, or the request to make.
  struct FetchStep {
    std::optional<HttpsRequest> request;
    std::optional<UpdateManifest> cached;
  };
  FetchStep begin_fetch();
  std::optional<UpdateManifest> finish_fetch(const HttpsResponse& response);
  std::optional<UpdateInfo> compare(const std::optional<UpdateManifest>& manifest);
  void say(std::string_view line) const { options_.say(line); }
  void closing_banner() const;

  AutoUpdaterOptions options_;
  std::filesystem::path app_data_dir_;
  UpdatePreferencesFile prefs_;
  std::string current_version_;
  std::optional<UpdateManifest> cached_manifest_;
  std::optional<LocalTime> cached_manifest_time_;
};

}  // namespace tarnwick::updater
