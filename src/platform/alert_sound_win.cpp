/*
 * Plays the Windows exclamation sound and turns a refusal into a failure with the system's error
 * text.
 */
#include <windows.h>

#include "platform/alert_sound.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

bool has_system_alert_sound() { return true; }

Status play_alert_sound() {
  // Success means the sound was queued; it plays asynchronously.
  if (MessageBeep(MB_ICONEXCLAMATION)) return Status::success();
  return Status::failure("MessageBeep failed: " + win::error_text(GetLastError()));
}

}  // namespace tarnwick::platform
