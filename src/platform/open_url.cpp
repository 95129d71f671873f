#include "platform/open_url.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::platform {

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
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
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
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
