/*
 * Hands a checked address to xdg-open without waiting for it.
 */
#include "platform/open_url.h"
#include "platform/process_spawn.h"

namespace tarnwick::platform::detail {

Status open_checked_url(const std::string& url) { return start_program({"xdg-open", {url}}); }

}  // namespace tarnwick::platform::detail
