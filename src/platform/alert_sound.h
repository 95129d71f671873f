// The system's alert sound for the disconnect alarm. Only Windows has one here
// (the exclamation sound); elsewhere the caller rings the window's bell instead.
#pragma once

#include "platform/status.h"

namespace tarnwick::platform {

// True where the system has an alert sound of its own.
bool has_system_alert_sound();

// Starts the system's alert sound and returns at once; a failure where there is none
// or the system refused.
Status play_alert_sound();

}  // namespace tarnwick::platform
