// UTF-8 <-> UTF-16 for the Win32 wide-character calls.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The text of a Win32 error code (GetLastError()).
std::string error_text(unsigned long code);

}  // namespace tarnwick::platform::win
