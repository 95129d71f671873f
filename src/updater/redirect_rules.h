// How the WinHTTP side (https_get_win.cpp) follows redirects itself, one request per hop,
// all of them within the request's one time limit. Plain functions of text and time, so
// that they are tested on every platform.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarnwick::updater::detail {

// The address a hop asked: its host (an IPv6 address without brackets), port, and path
// with the query.
struct HopAddress {
  std::string host;
  int port = 443;
  std::string path = "/";
};

bool is_redirect(long status);

// The scheme of an absolute address ("http" of "http://x/"), or empty for a relative one.
std::string scheme_of(const std::string& address);

// A Location made absolute against the hop it came from: absolute, scheme-relative
// ("//host/x"), host-relative ("/x") or relative to the current path's folder ("x").
std::string absolute_address(const std::string& location, const HopAddress& from);

// What a response means for the exchange: the answer itself, the next hop, or an error
// that ends the exchange.
struct RedirectStep {
  enum class Kind { answer, follow, error };
  Kind kind = Kind::answer;
  std::string next;   // follow: the absolute https address of the next hop
  std::string error;  // error: the failure's text
};

// `status` and `location` (nullopt: no Location header) of a response to `from`, after
// `followed` redirects of a request for `url` that allows `max_redirects`. A redirect
// without a Location is an error (its body is not the answer asked for), so is one away
// from https or one past the allowed number.
RedirectStep next_step(long status, const std::optional<std::string>& location, const std::string& url,
                       const HopAddress& from, long followed, long max_redirects);

// The time the next wait of the exchange gets: what is left until `deadline`, rounded up
// to whole milliseconds (at least 1: WinHTTP takes 0 as no limit at all), or nullopt once
// the deadline has passed. Every step of every hop asks it, so that the one limit covers
// the whole exchange, redirects included.
std::optional<int> wait_left_ms(std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point now);

}  // namespace tarnwick::updater::detail
