/*
 * Decides whether a text is an http or https address and passes it to detail::open_checked_url()
 * only if it is. The check takes off the scheme, refuses blanks and control characters anywhere in
 * the text, then cuts out the part before the path and splits it into user part, host and port.
 * Small parsers judge one piece each, working on views into the caller's text and keeping no state
 * between calls.
 */
#include "platform/open_url.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::platform {

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           // std::tolower is undefined for negative values, which a plain char can have for
           // non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The user name and password before "@": unreserved and sub-delimiter characters, ":" and
// percent escapes, nothing that another reader could take for the end of the host part.
bool is_userinfo(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 2 reaches the size
      // of 3.
      if (i + 2 >= text.size()) return false;
      if (!is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
      // Together with the loop's own step this moves past the whole escape.
      i += 2;
      continue;
    }
    // "@" is not in the set. is_authority() splits at the last one, so "a@b@host" brings "a@b"
    // here and is refused.
    if (is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// A host name: dot-separated labels of letters, digits, "-" and "_" (and the bytes of
// non-ASCII letters), none empty; one dot may end it.
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && u < 0x80) return false;
    ++label;
  }
  // The last label has no dot after it to trigger the check in the loop. "a.." loses one dot
  // above, and the "a." that is left ends here with a label of length 0.
  return label > 0;
}

// A dotted IPv4 address: four decimal numbers 0 to 255.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      // Stopping at the fourth digit keeps the value at 999 or less, so it cannot overflow; it
      // also refuses "0001".
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    text.remove_prefix(digits);
    // The text may end only after a number. "1.2.3." comes round again with nothing left and fails
    // on zero digits, while "1.2.3.4.5" fails below because four parts are already read.
    if (text.empty()) return parts == 4;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// The inside of "[...]": an IPv6 address of up to eight groups of one to four hexadecimal
// digits, at most one "::" standing for the groups left out, maybe a dotted IPv4 tail; no
// zone.
bool is_ipv6_literal(std::string_view inside) {
  const std::size_t gap = inside.find("::");
  // The second search starts one character on, so the overlapping pair in ":::" is found as well.
  if (gap != std::string_view::npos && inside.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  // Adds the groups of one side to the shared count. An empty side is valid and adds nothing,
  // which lets "::1" and "::" through.
  const auto count_groups = [&groups](std::string_view part, bool may_end_in_ipv4) {
    if (part.empty()) return true;
    while (true) {
      const std::size_t colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
        if (!is_ipv4(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex_digit)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) return count_groups(inside, true) && groups == 8;
  // The side before "::" is not the end of the address, so it may not hold an IPv4 tail. The limit
  // of 7 makes "::" stand for at least one group: "1:2:3:4::5:6:7:8" counts 8 and is refused.
  return count_groups(inside.substr(0, gap), false) && count_groups(inside.substr(gap + 2), true) && groups <= 7;
}

// Decimal 1 to 65535.
bool is_port(std::string_view port) {
  // Five digits give at most 99999, which a long holds. Leading zeros within that length pass:
  // "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "[userinfo@]host[:port]", with a host that can be reached.
bool is_authority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!is_userinfo(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Kept apart from the port's text, so that "host:" is refused for its empty port while "host"
  // needs none.
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1))) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty host.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (!is_host_name(host)) return false;
  }
  return !has_port || is_port(port);
}

}  // namespace

bool is_web_address(std::string_view url) {
  std::string_view rest;
  if (starts_with_no_case(url, "https://"))
    rest = url.substr(8);
  else if (starts_with_no_case(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  // The whole address is searched, path and query included. The unsigned form keeps non-ASCII
  // bytes, negative in a signed char, from passing for control characters.
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (!clean) return false;
  return is_authority(rest.substr(0, rest.find_first_of("/?#")));
}

bool is_https_address(std::string_view url) {
  return starts_with_no_case(url, "https://") && is_web_address(url);
}

Status open_https_url(const std::string& url) {
  if (!is_https_address(url)) return Status::failure("Refused to open " + url + ": only https addresses are opened");
  return detail::open_checked_url(url);
}

Status open_url(const std::string& url) {
  if (!is_web_address(url))
    return Status::failure("Refused to open " + url + ": only http and https addresses are opened");
  return detail::open_checked_url(url);
}

}  // namespace tarnwick::platform
