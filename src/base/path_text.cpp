/*
 * Converts between UTF-8 and UTF-16 one code point at a time and turns UTF-8 paths into the
 * system's own. decode_at reads one sequence, the append functions write one code point, and the
 * two public converters loop over the text. Malformed input never fails: it turns into replacement
 * characters and the loop moves on. On Windows the path functions go through these converters;
 * elsewhere the bytes pass unchanged.
 */
#include "base/path_text.h"

#include <cstdint>

namespace tarnwick::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // Above 0xFFFF a code point takes two units of ten bits each: 0x1F600 less 0x10000 is 0xF600,
    // giving 0xD83D and 0xDE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of the sequence at `at`, and its length; a byte that starts no valid
// sequence is a replacement of length 1.
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Length 1 makes the caller look at the following bytes again, so a final E2 82 gives two
  // replacements.
  if (at + length > s.size()) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {kReplacement, 1};
    code = (code << 6) | (next & 0x3F);
  }
  // The checks so far let some bad values through: E0 80 80 decodes to 0, ED A0 80 to 0xD800, F4
  // 90 80 80 to 0x110000.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kReplacement, 1};
  return {code, length};
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Decoded d = decode_at(utf8, at);
    append_utf16(out, d.code);
    at += d.length;
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    const char32_t unit = utf16[at];
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < utf16.size() && utf16[at + 1] >= 0xDC00 &&
        utf16[at + 1] <= 0xDFFF) {
      // Undoes append_utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step then skips the second half.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[at + 1] - 0xDC00));
      ++at;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

#if defined(_WIN32)

// The unit-by-unit copies below between char16_t and wchar_t text rely on this.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {
std::wstring wide(std::string_view utf8) {
  const std::u16string u16 = utf16_from_utf8(utf8);
  return std::wstring(u16.begin(), u16.end());
}
}  // namespace

std::filesystem::path native_path(std::string_view utf8) { return std::filesystem::path(wide(utf8)); }

std::string path_text(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return utf8_from_utf16(std::u16string(native.begin(), native.end()));
}

std::FILE* open_c_file(const std::string& utf8_path, const char* mode) {
  return ::_wfopen(wide(utf8_path).c_str(), wide(mode).c_str());
}

#else

std::filesystem::path native_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::FILE* open_c_file(const std::string& utf8_path, const char* mode) {
  return std::fopen(utf8_path.c_str(), mode);
}

#endif

}  // namespace tarnwick::base
