/*
 * Shows nothing, so callers can report without asking for the platform.
 */
#include "platform/start_failure.h"

namespace tarnwick::platform {

void show_start_failure(const std::string&) {}

}  // namespace tarnwick::platform
