// What both HTTPS sides (https_get.cpp on libcurl, https_get_win.cpp on WinHTTP) decide
// and say alike.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace tarnwick::updater::detail {

// Names under "invalid." are reserved never to resolve: not even asked of the resolver.
inline bool is_reserved_invalid(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || (host.size() > 8 && host.ends_with(".invalid"));
}

inline std::string reserved_host_text(const std::string& host) {
  return "Could not resolve host: " + host + " (a reserved name; no update server is configured)";
}

inline std::string too_large_text(std::size_t cap) {
  return "the response body is larger than " + std::to_string(cap) + " bytes";
}

inline std::string status_text(long status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for url: " + url;
}

inline const char* stopped_text() { return "the request was stopped"; }

}  // namespace tarnwick::updater::detail
