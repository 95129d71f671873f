// Opening a web address in the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace tarnwick::platform {

// True for an http or https address with a usable host and without blanks or control
// characters: the only addresses handed to the system's opener, which would run
// other kinds (files, programs, other schemes) as well. The part before the path is
// [user@]host[:port]: the host a name of non-empty dot-separated labels or an IPv6
// address in brackets, the port 1 to 65535; a user part holds no "@" and no backslash.
bool is_web_address(std::string_view url);

// True for an https address that is_web_address() accepts: an address that came from
// outside (a download address) is opened only when it passes this.
bool is_https_address(std::string_view url);

// Asks the system to open `url` in the default browser and returns at once; a
// failure when the address is refused or no opener could be started.
Status open_url(const std::string& url);

// As open_url(), for https addresses only.
Status open_https_url(const std::string& url);

namespace detail {
// Starts the system's opener on an address already checked.
Status open_checked_url(const std::string& url);
}  // namespace detail

}  // namespace tarnwick::platform
