#pragma once

#include <string>

namespace tarnwick::testing {

// What the system says of a file opened for writing where a directory stands: Windows refuses
// it as access denied.
#if defined(_WIN32)
inline constexpr const char* kDirectoryInPlaceOfFile = "[Errno 13] Permission denied";
#else
inline constexpr const char* kDirectoryInPlaceOfFile = "[Errno 21] Is a directory";
#endif

// A path as an error text quotes it, every backslash doubled (as on Windows).
inline std::string quoted_in_error(std::string path) {
  for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 2))
    path.insert(at, 1, '\\');
  return path;
}

}  // namespace tarnwick::testing
