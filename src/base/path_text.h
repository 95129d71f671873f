// Paths are held as UTF-8 text throughout the program; these are the one place where such
// a text becomes the system's own path and back. On Windows the system's paths are UTF-16,
// and a path built from narrow text any other way would pass through the ANSI code page,
// which cannot name every user's folder; on POSIX systems a path is its bytes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::base {

// UTF-8 to UTF-16. A byte that starts no valid sequence (a stray continuation byte, an
// overlong form, a surrogate's encoding, a value above U+10FFFF, a sequence cut short)
// becomes one U+FFFD, and the text goes on with the next byte.
std::u16string utf16_from_utf8(std::string_view utf8);

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view utf16);

// The system's path for a UTF-8 path text.
std::filesystem::path native_path(std::string_view utf8);

// A system path as UTF-8 text (for the console, the logs and for what is stored).
std::string path_text(const std::filesystem::path& path);

// std::fopen for a UTF-8 path (_wfopen on Windows); sets errno on failure.
std::FILE* open_c_file(const std::string& utf8_path, const char* mode);

}  // namespace tarnwick::base
