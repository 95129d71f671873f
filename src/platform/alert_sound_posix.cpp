/*
 * Reports that there is no system alert sound, so playing one always fails.
 */
#include "platform/alert_sound.h"

namespace tarnwick::platform {

bool has_system_alert_sound() { return false; }

Status play_alert_sound() { return Status::failure("this system has no alert sound"); }

}  // namespace tarnwick::platform
