/*
 * Turns version texts into a date and a patch number, orders two of them, and finds out which
 * version is installed. Comparison parses both texts first and rewrites the dates only when both
 * have the expected form. The installed version goes from the registry reader through
 * normalisation to the caller, with a fixed fallback when nothing comes back. Unreadable versions
 * and registry errors end as a line to the sink and a plain result.
 */
#include "updater/version_comparator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>

#include "base/text_format.h"

namespace tarnwick::updater {
namespace {

// Blanks are stripped before the sign is read, so " -5 " gives -5 while "- 5" fails on the inner
// blank. The sign is taken off by hand because from_chars reads an unsigned number here and
// accepts none.
std::int64_t parse_patch(std::string_view piece) {
  std::string_view text = text::strip_blanks(piece);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto not_digit = [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); };
  // An empty piece is an error, not 0: "v22112025_" throws, while "v22112025" has patch 0.
  if (text.empty() || std::any_of(text.begin(), text.end(), not_digit))
    throw std::invalid_argument("invalid patch number '" + std::string(piece) + "'");
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The negative range reaches one further: 9223372036854775808 is allowed only after a minus
  // sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (error != std::errc() || end != text.data() + text.size() || magnitude > limit)
    throw std::invalid_argument("patch number '" + std::string(piece) + "' is out of range");
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // That one magnitude does not fit a positive int64_t, so it is mapped directly instead of being
  // negated.
  return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

bool is_eight_digit_date(const std::string& date) {
  return date.size() == 8 &&
         std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// DDMMYYYY rewritten as YYYYMMDD, whose text order is the calendar order.
std::string calendar_key(const std::string& date) {
  return date.substr(4, 4) + date.substr(2, 2) + date.substr(0, 2);
}

}  // namespace

ParsedVersion VersionComparator::parse_version(std::string_view version_str) {
  std::string_view rest = version_str;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  const std::size_t first = rest.find('_');
  ParsedVersion parsed;
  parsed.date_str = std::string(rest.substr(0, first));
  if (first == std::string_view::npos) return parsed;
  std::string_view after = rest.substr(first + 1);
  // Only the piece up to the next "_" counts: "v22112025_3_x" gives patch 3, and the rest is
  // ignored.
  parsed.patch_num = parse_patch(after.substr(0, after.find('_')));
  return parsed;
}

bool VersionComparator::is_newer(std::string_view current_version, std::string_view latest_version,
                                 const LineSink& say) {
  ParsedVersion current;
  ParsedVersion latest;
  // Both texts are parsed before anything is compared, so one bad patch number makes the answer
  // false even when the dates alone would decide.
  try {
    current = parse_version(current_version);
    latest = parse_version(latest_version);
  } catch (const std::invalid_argument& e) {
    say(std::string("Error comparing versions: ") + e.what());
    return false;
  }
  std::string current_key = current.date_str;
  std::string latest_key = latest.date_str;
  // Both keys are rewritten or neither: a YYYYMMDD key set against an unconverted text would give
  // a meaningless order.
  if (is_eight_digit_date(current_key) && is_eight_digit_date(latest_key)) {
    current_key = calendar_key(current_key);
    latest_key = calendar_key(latest_key);
  }
  if (latest_key != current_key) return latest_key > current_key;
  // Equal versions are not newer, and a missing patch equals "_0", so "_1" is newer than no patch
  // at all.
  return latest.patch_num > current.patch_num;
}

std::string version_from_registry_value(std::string_view value) {
  if (!value.empty() && value.front() == 'v') return std::string(value);
  std::string version = "v";
  for (char c : value)
    if (c != '.') version += c;
  return version;
}

std::optional<std::string> get_version_from_registry(const platform::RegistryReader& read,
                                                     const LineSink& say) {
  // The reader's exceptions end here, so for load_current_version a failed read looks the same as
  // an absent value.
  try {
    const std::optional<std::string> value = platform::installed_version(read);
    if (!value) return std::nullopt;
    return version_from_registry_value(*value);
  } catch (const std::exception& e) {
    say(std::string("Error reading version from registry: ") + e.what());
    return std::nullopt;
  }
}

// After a failed read the sink gets the error line first, then the two fallback lines.
std::string load_current_version(const platform::RegistryReader& read, const LineSink& say) {
  const std::optional<std::string> registry_version = get_version_from_registry(read, say);
  if (registry_version && !registry_version->empty()) {
    say("Current app version (from registry): " + *registry_version);
    return *registry_version;
  }
  say(std::string("Current app version (fallback): ") + FALLBACK_VERSION);
  say("  Note: Using fallback version. Registry not available.");
  return FALLBACK_VERSION;
}

}  // namespace tarnwick::updater
