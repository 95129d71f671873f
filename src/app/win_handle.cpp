/*
 * Closes and copies Win32 handles, with null and INVALID_HANDLE_VALUE both counting as empty.
 */
#include "app/win_handle.h"

#include <windows.h>

namespace tarnwick::app {

UniqueHandle::operator bool() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void UniqueHandle::reset(void* handle) {
  // The handle passed in must not be the one already held, which is closed here.
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

UniqueHandle duplicate_handle(void* handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  // The source stays open; its owner still closes it.
  if (!::DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return {};
  return UniqueHandle(copy);
}

}  // namespace tarnwick::app
