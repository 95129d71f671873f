/*
 * Decides whether an update check is due, obtains the manifest and compares its version with the
 * current one. Each check is split around the network request: the begin half returns either a
 * request to send or a finished result, and the finish half takes the response. The blocking calls
 * run both halves with https_get between them. Two records limit the traffic: a manifest kept in
 * memory, and a last check time kept in the preferences; both are written only after a response
 * has passed every test in finish_fetch().
 */
#include "updater/auto_updater.h"

#include <iostream>
#include <stdexcept>

#include "platform/open_url.h"

#ifndef TARNWICK_UPDATE_HOST
// A build may define its own host; it must come without scheme or path, since
// default_manifest_url() adds both.
#define TARNWICK_UPDATE_HOST "updates.tarnwick.invalid"
#endif

namespace tarnwick::updater {
namespace {

using namespace std::chrono;

const std::string kBanner(60, '=');
// fetch_manifest() does not look at the last check time, so for its callers this lifetime alone
// prevents a request on each call.
constexpr auto kManifestCacheLifetime = hours{1};

// Fills in the callbacks left empty, so that the rest of the class can call them without testing
// first.
AutoUpdaterOptions with_defaults(AutoUpdaterOptions options) {
  if (!options.say) {
    options.say = [](std::string_view line) {
      std::cout << line << '\n';
      std::cout.flush();
    };
  }
  if (!options.clock) options.clock = local_now;
  if (!options.registry) options.registry = platform::read_display_version;
  if (!options.open_browser) options.open_browser = platform::open_https_url;
  return options;
}

// The request's time limit as the timeout line gives it: "10", "1.5".
std::string seconds_text(milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const long long rest = limit.count() % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros: for 10050 ms the rest is 50, "1050" becomes "050", then
    // "05", and the result is "10.05". A rest other than 0 has a nonzero digit, which ends the
    // trimming.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// An answer that is no error but holds no manifest: no content, or a redirect that was
// not followed (a 304 among them).
bool is_answer_without_manifest(long status) {
  return status == 204 || status == 205 || (status >= 300 && status < 400);
}

std::string status_name(long status) {
  switch (status) {
    case 204: return " (No Content)";
    case 205: return " (Reset Content)";
    case 304: return " (Not Modified)";
    default: return "";
  }
}

// JSON null and a missing member are both "none".
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* name) {
  // The pointer returned leads into `object`, so the caller must keep that object alive and
  // unchanged while using it.
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

std::string default_manifest_url() { return std::string("https://") + TARNWICK_UPDATE_HOST + "/manifest.json"; }

// prefs_ is built from app_data_dir_ and the completed options_.say, so both must be declared
// before it in the class: members are initialised in declaration order, whatever the order here.
AutoUpdater::AutoUpdater(std::filesystem::path app_data_dir, AutoUpdaterOptions options)
    : options_(with_defaults(std::move(options))),
      app_data_dir_(std::move(app_data_dir)),
      prefs_(app_data_dir_ / kPreferencesFileName, options_.say) {
  initialize_network();
  current_version_ = load_current_version(options_.registry, options_.say);
  prefs_.ensure_exists();
}

// A last check time that is missing, null or unreadable counts as due, so damaged preferences cost
// one extra check instead of blocking checks.
bool AutoUpdater::should_check_for_updates() {
  const UpdatePreferences prefs = prefs_.load();
  const nlohmann::ordered_json* last_check = member(prefs, "last_check_time");
  if (!last_check) return true;
  try {
    if (!last_check->is_string())
      throw std::invalid_argument(std::string("last_check_time is a JSON ") + last_check->type_name() +
                                  ", not a text");
    const LocalTime checked = parse_iso_local(last_check->get_ref<const std::string&>());
    const auto time_since_check = options_.clock() - checked;
    // Strictly greater: a check made exactly CHECK_INTERVAL_HOURS ago is not yet due.
    return time_since_check > hours{CHECK_INTERVAL_HOURS};
  } catch (const std::exception& e) {
    say(std::string("Error parsing last check time: ") + e.what());
    return true;
  }
}

AutoUpdater::FetchStep AutoUpdater::begin_fetch() {
  // A manifest 59 minutes old is still used; at 60 minutes a new request is made. Using the cached
  // one leaves last_check_time as it was.
  if (cached_manifest_ && cached_manifest_time_ &&
      options_.clock() - *cached_manifest_time_ < kManifestCacheLifetime) {
    say("Using cached manifest");
    return {.request = std::nullopt, .cached = cached_manifest_};
  }
  say("Fetching update manifest from " + options_.manifest_url);
  return {.request = HttpsRequest{.url = options_.manifest_url,
                                  .user_agent = kUserAgent,
                                  .ca_file = options_.ca_file,
                                  .timeout = options_.request_timeout},
          .cached = std::nullopt};
}

// Each failure returns before anything is recorded, so a failed fetch does not count as a check
// and the next one is not put off by it.
std::optional<UpdateManifest> AutoUpdater::finish_fetch(const HttpsResponse& response) {
  try {
    switch (response.outcome) {
      case HttpsResponse::Outcome::ok:
        break;
      case HttpsResponse::Outcome::timed_out:
        say("Update check timed out after " + seconds_text(options_.request_timeout) + " seconds");
        return std::nullopt;
      case HttpsResponse::Outcome::failed:
      case HttpsResponse::Outcome::stopped:
        say("Network error fetching manifest: " + response.error);
        return std::nullopt;
    }
    // Tested before parsing, so that an empty body is reported by its status and not as a JSON
    // syntax error.
    if (is_answer_without_manifest(response.status)) {
      say("Network error fetching manifest: HTTP status " + std::to_string(response.status) +
          status_name(response.status) + " for url: " + options_.manifest_url + " - the answer holds no manifest");
      return std::nullopt;
    }
    UpdateManifest manifest;
    try {
      manifest = UpdateManifest::parse(response.body);
    } catch (const nlohmann::json::parse_error& e) {
      say(std::string("Network error fetching manifest: ") + e.what());
      return std::nullopt;
    }
    for (const char* required : {"latest_version", "download_url", "release_notes"}) {
      // Valid JSON such as "42" or "[1]" gets past the parser and is stopped here, before the
      // lookup by name below, which would throw on it. For release_notes only presence is
      // required.
      if (!manifest.is_object() || !manifest.contains(required)) {
        say("Invalid manifest structure: missing required fields");
        return std::nullopt;
      }
    }
    // The check compares the version text and hands on the address: a manifest without them
    // as texts cannot complete a check, so it is not recorded as one.
    for (const char* text_field : {"latest_version", "download_url"}) {
      const nlohmann::ordered_json& value = manifest[text_field];
      if (!value.is_string()) {
        say(std::string("Invalid manifest structure: ") + text_field + " is a JSON " + value.type_name() +
            ", not a text");
        return std::nullopt;
      }
    }
    // One clock reading serves both the cache and the preferences, so the two times agree.
    const LocalTime now = options_.clock();
    cached_manifest_ = manifest;
    cached_manifest_time_ = now;

    // Loaded again and changed in one member, so that the other preferences are written back as
    // they were.
    UpdatePreferences prefs = prefs_.load();
    prefs["last_check_time"] = iso_text(now);
    prefs_.save(prefs);

    say("Manifest fetched successfully: " + manifest["latest_version"].get<std::string>());
    return manifest;
  } catch (const std::exception& e) {
    say(std::string("Unexpected error fetching manifest: ") + e.what());
    return std::nullopt;
  }
}

std::optional<UpdateManifest> AutoUpdater::fetch_manifest() {
  FetchStep step = begin_fetch();
  if (!step.request) return step.cached;
  return finish_fetch(https_get(*step.request));
}

void AutoUpdater::closing_banner() const {
  say(kBanner);
  say("");
}

AutoUpdater::CheckStep AutoUpdater::begin_check() {
  say("");
  say(kBanner);
  say("UPDATE CHECK: Starting...");
  say("Current version: " + current_version_);
  if (!should_check_for_updates()) {
    say("UPDATE CHECK: Skipping (checked recently)");
    closing_banner();
    // With neither a request nor a result, the step reads as "no update" in check_for_updates().
    return {};
  }
  FetchStep fetch = begin_fetch();
  // The banner stays open here; compare() closes it once finish_check() has the response.
  if (fetch.request) return {.request = std::move(fetch.request), .finished = std::nullopt};
  return {.request = std::nullopt, .finished = compare(fetch.cached)};
}

std::optional<UpdateInfo> AutoUpdater::finish_check(const HttpsResponse& response) {
  return compare(finish_fetch(response));
}

std::optional<UpdateInfo> AutoUpdater::check_for_updates() {
  CheckStep step = begin_check();
  if (!step.request) return step.finished;
  return finish_check(https_get(*step.request));
}

// None means either a failed fetch or no newer version; only the console lines tell them apart.
std::optional<UpdateInfo> AutoUpdater::compare(const std::optional<UpdateManifest>& manifest) {
  if (!manifest) {
    say("UPDATE CHECK: Failed to fetch manifest");
    closing_banner();
    return std::nullopt;
  }
  // The fetch let through only a manifest whose version and address are texts.
  const std::string latest_version = manifest->at("latest_version").get<std::string>();
  say("Latest version available: " + latest_version);
  // The current version goes first; swapping the two would offer older versions as updates.
  const bool is_newer = VersionComparator::is_newer(current_version_, latest_version, options_.say);
  say(std::string("Is newer version available: ") + (is_newer ? "True" : "False"));
  if (!is_newer) {
    say("UPDATE CHECK: Already on latest version");
    closing_banner();
    return std::nullopt;
  }
  UpdateInfo info{.latest_version = latest_version,
                  .download_url = manifest->at("download_url").get<std::string>(),
                  .release_notes = manifest->at("release_notes"),
                  .should_notify = true};
  say("UPDATE CHECK: New version available and should notify user");
  closing_banner();
  return info;
}

// False covers a refused address, a browser that did not open and an exception, so callers need no
// handler for failures while opening.
bool AutoUpdater::open_download_page(const std::string& download_url) {
  try {
    say("Opening download URL in browser: " + download_url);
    // The address came from the network: only an https address with a host is opened.
    if (!platform::is_https_address(download_url)) return false;
    return options_.open_browser(download_url).ok();
  } catch (const std::exception& e) {
    say(std::string("Error opening browser: ") + e.what());
    return false;
  }
}

}  // namespace tarnwick::updater
