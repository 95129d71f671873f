/*
 * Decides, without any network access, what one response means for a chain of requests. next_step
 * resolves the Location against the hop that sent it and then checks the result, so relative and
 * absolute targets pass the same https test. The caller keeps the state of the chain: the hop's
 * address, the number of redirects followed and the deadline.
 */
#include "updater/redirect_rules.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "updater/https_rules.h"

namespace tarnwick::updater::detail {

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string scheme_of(const std::string& address) {
  const auto colon = address.find(':');
  // A colon after "/", "?" or "#" belongs to the path, query or fragment: "a/b:c" is relative.
  if (colon == std::string::npos || address.find_first_of("/?#") < colon) return {};
  return address.substr(0, colon);
}

std::string absolute_address(const std::string& location, const HopAddress& from) {
  if (!scheme_of(location).empty()) return location;
  if (location.starts_with("//")) return "https:" + location;
  std::string origin = "https://";
  origin += from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
  if (from.port != 443) origin += ":" + std::to_string(from.port);
  if (location.starts_with("/")) return origin + location;
  std::string path = from.path;
  // The query goes first, since it may hold slashes itself: from "/a/b?p=/x", "c" resolves through
  // "/a/b" and "/a/" to "/a/c". Without a "?", min keeps the whole path.
  path.resize(std::min(path.find('?'), path.size()));
  path.resize(path.rfind('/') + 1);
  return origin + path + location;
}

namespace {

bool starts_with_https(std::string address) {
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return address.starts_with("https://");
}

}  // namespace

RedirectStep next_step(long status, const std::optional<std::string>& location, const std::string& url,
                       const HopAddress& from, long followed, long max_redirects) {
  using Kind = RedirectStep::Kind;
  if (!is_redirect(status)) return {};
  if (!location || location->empty()) return {Kind::error, {}, status_text(status, url) + " without a Location header"};
  const std::string next = absolute_address(*location, from);
  if (!starts_with_https(next)) return {Kind::error, {}, "Protocol \"" + scheme_of(next) + "\" not supported"};
  // A negative limit counts as 0, so the first redirect already fails. With a limit of 5, the hop
  // that arrives with `followed` at 5 is refused.
  const long allowed = std::max(max_redirects, 0L);
  if (followed >= allowed) return {Kind::error, {}, "Maximum (" + std::to_string(allowed) + ") redirects followed"};
  return {Kind::follow, next, {}};
}

std::optional<int> wait_left_ms(std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  if (left <= 0) return std::nullopt;
  // The count may exceed an int, at about 24.8 days; a longer wait is cut to INT_MAX.
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace tarnwick::updater::detail
