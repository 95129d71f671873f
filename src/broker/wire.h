// The broker socket's byte format, shared by the client and by servers that speak to it.
//
// Every message after the client's greeting is a frame: a 4-byte big-endian payload length N,
// then N bytes of payload. The payload is a run of fields, each its text followed by one NUL.
// Field 0 is the message id. Numbers are decimal text; unset numbers are either an empty field
// or the sentinel spelled out, and readers accept both.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "broker/unset.h"

namespace tarnwick::broker {

// Largest payload length either side accepts; a longer frame is a protocol error.
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFFFF;
inline constexpr std::size_t kFrameHeaderSize = 4;

// The four bytes that open a client's greeting, before the framed version range.
inline constexpr std::string_view kApiPrefix{"API\0", 4};

// Literal spellings of UNSET_DOUBLE met on the wire: what the C++ client library writes for
// fields sent without unset handling (%.10g of DBL_MAX), and what the broker itself writes.
inline constexpr std::string_view kUnsetDoubleText = "1.797693135e+308";
inline constexpr std::string_view kUnsetDoubleBrokerText = "1.7976931348623157E308";

void store_u32_be(char* out, std::uint32_t value);
std::uint32_t load_u32_be(const char* in);

// Appends the shortest decimal text that reads back as `value`: positional for ordinary
// magnitudes (150 -> "150", 149.5 -> "149.5", 1e6 -> "1000000"), exponent form otherwise.
void append_double(std::string& out, double value);
std::string format_double(double value);

// Text checks and conversions for field contents.
bool is_printable_ascii(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Each byte taken as a Latin-1 character, written as UTF-8.
std::string latin1_to_utf8(std::string_view text);
// Received text as UTF-8: kept when it already is valid UTF-8, else read as Latin-1.
void assign_received_text(std::string& out, std::string_view raw);

// Tolerant number reading: surrounding blanks and a leading '+' are accepted, an integer field
// that holds a decimal ("100.0") is truncated, text that is no number reads as 0, and an empty
// field reads as `if_empty`. Integers above INT_MAX read as UNSET_INTEGER; doubles at or above
// DBL_MAX (any spelling of the sentinel, overflowing text, "inf") read as UNSET_DOUBLE.
// The spellings met most (an empty field, a single digit, the sentinels exactly as the broker
// writes them) are matched before any parsing, with the same results.
namespace wire_detail {

// The common spellings, read without the tolerant machinery: [-]digits for integers,
// [-]digits[.digits] with at most 15 digits for doubles. m / 10^k is then exact to the last
// bit (both are exact doubles and the division rounds once).
inline bool read_plain_integer(std::string_view text, long long& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || end - p > 18) return false;
  long long value = 0;
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  out = negative ? -value : value;
  return true;
}

inline bool read_plain_decimal(std::string_view text, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (; p < end; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (digit > 9 || ++digits > 15) return false;
    mantissa = mantissa * 10 + digit;
    decimals += point ? 1 : 0;
  }
  if (digits == 0) return false;
  double value = static_cast<double>(mantissa);
  if (decimals > 0) value /= kPow10[decimals];
  out = negative ? -value : value;
  return true;
}

inline std::uint64_t load_u64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint32_t load_u32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The eight bytes of `text` from `at` as load_u64() reads them from memory.
constexpr std::uint64_t text_word(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t byte = static_cast<unsigned char>(text[at + i]);
    word |= byte << (std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i);
  }
  return word;
}

// Eight bytes at a time: the offset of the first NUL in [p, p + n), or n when there is none.
inline std::size_t nul_offset(const char* p, std::size_t n) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const std::uint64_t word = load_u64(p + i);
    // The high bit of each byte of `zeros` is set exactly where `word` holds a zero byte.
    const std::uint64_t zeros = ~(((word & kLows) + kLows) | word | kLows);
    if (zeros != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(zeros)
                                                                 : std::countl_zero(zeros);
      return i + static_cast<std::size_t>(bit / 8);
    }
  }
  while (i < n && p[i] != '\0') ++i;
  return i;
}

// True when no byte of `text` has its high bit set. Reads whole words, the last of them
// overlapping the one before where the length is no multiple of their size.
inline bool is_ascii(std::string_view text) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    std::uint64_t high = load_u64(p + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) high |= load_u64(p + i);
    return (high & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) return ((load_u32(p) | load_u32(p + n - 4)) & 0x80808080u) == 0;
  unsigned high = 0;
  for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x80u) == 0;
}

// Either spelling of UNSET_DOUBLE, exactly: the broker fills many fields of every order report
// with its own, and comparing three words is cheaper than parsing it.
inline bool is_unset_double_text(std::string_view text) {
  static_assert(kUnsetDoubleBrokerText.size() == 22 && kUnsetDoubleText.size() == 16);
  const char* const p = text.data();
  if (text.size() == 22) {
    constexpr std::uint64_t k0 = text_word(kUnsetDoubleBrokerText, 0);
    constexpr std::uint64_t k1 = text_word(kUnsetDoubleBrokerText, 8);
    constexpr std::uint64_t k2 = text_word(kUnsetDoubleBrokerText, 14);
    return ((load_u64(p) ^ k0) | (load_u64(p + 8) ^ k1) | (load_u64(p + 14) ^ k2)) == 0;
  }
  if (text.size() == 16) {
    constexpr std::uint64_t k0 = text_word(kUnsetDoubleText, 0);
    constexpr std::uint64_t k1 = text_word(kUnsetDoubleText, 8);
    return ((load_u64(p) ^ k0) | (load_u64(p + 8) ^ k1)) == 0;
  }
  return false;
}

// UNSET_INTEGER spelled out, exactly, as the broker writes it in fields such as displaySize.
inline bool is_unset_integer_text(std::string_view text) {
  static_assert(INT_MAX == 2147483647);
  constexpr std::string_view kText = "2147483647";
  constexpr std::uint64_t k0 = text_word(kText, 0);
  return text.size() == kText.size() && load_u64(text.data()) == k0 && text[8] == kText[8] &&
         text[9] == kText[9];
}

// out = text, kept out of line: FieldReader::read_string inlines only its common case.
void assign_ascii(std::string& out, std::string_view text);

long long parse_long_tolerant(std::string_view text, long long if_empty);
double parse_double_tolerant(std::string_view text, double if_empty);

}  // namespace wire_detail

// [-]digits[.digits] with at most 15 digits, read as the correctly rounded double; false for
// any other text (which the caller reads its own way).
inline bool read_plain_decimal(std::string_view text, double& out) {
  return wire_detail::read_plain_decimal(text, out);
}

inline long long parse_long(std::string_view text, long long if_empty = 0) {
  if (text.empty()) return if_empty;
  if (text.size() == 1 && static_cast<unsigned>(text[0] - '0') <= 9) return text[0] - '0';
  long long value;
  if (wire_detail::read_plain_integer(text, value)) [[likely]] return value;
  return wire_detail::parse_long_tolerant(text, if_empty);
}

inline int parse_int(std::string_view text, int if_empty = 0) {
  if (wire_detail::is_unset_integer_text(text)) return UNSET_INTEGER;
  const long long value = parse_long(text, if_empty);
  if (value >= INT_MAX) return UNSET_INTEGER;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

inline double parse_double(std::string_view text, double if_empty = 0.0) {
  if (text.empty()) return if_empty;
  if (wire_detail::is_unset_double_text(text)) return UNSET_DOUBLE;
  double value;
  if (wire_detail::read_plain_decimal(text, value)) [[likely]] return value;
  return wire_detail::parse_double_tolerant(text, if_empty);
}

// A flag field: "1" and "0" as they come, any other text as the integer it reads as.
inline bool parse_bool(std::string_view text) {
  if (text.size() == 1 && (text[0] == '0' || text[0] == '1')) [[likely]] return text[0] == '1';
  return parse_long(text) != 0;
}

namespace wire_detail {

// Room for the longest text of a number field ("-9223372036854775808",
// "-2.2250738585072014e-308") with some to spare.
inline constexpr std::size_t kMaxNumberText = 32;

// write_double() for a value that is neither zero nor unset.
char* write_double_digits(char* out, double value);

// Writes the text append_double() gives `value` at `out` (room for kMaxNumberText bytes);
// returns the end of the text.
inline char* write_double(char* out, double value) {
  if (value >= UNSET_DOUBLE) {
    std::memcpy(out, kUnsetDoubleText.data(), kUnsetDoubleText.size());
    return out + kUnsetDoubleText.size();
  }
  if (value == 0.0) {  // also -0.0
    *out = '0';
    return out + 1;
  }
  return write_double_digits(out, value);
}

}  // namespace wire_detail

// Builds one frame. The length prefix is filled in by frame()/take_frame(). Each field is
// written straight into the frame's buffer, which only grows: a cleared writer keeps it.
class FieldWriter {
 public:
  FieldWriter() = default;
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;

  FieldWriter& put_int(long long value);
  FieldWriter& put_int_max(int value) {  // empty when UNSET_INTEGER
    return value == UNSET_INTEGER ? put_empty() : put_int(value);
  }
  FieldWriter& put_long_max(long long value) {  // empty when UNSET_LONG
    return value == UNSET_LONG ? put_empty() : put_int(value);
  }
  FieldWriter& put_double(double value);  // unset spelled as kUnsetDoubleText
  FieldWriter& put_double_max(double value) {  // empty when unset
    return value >= UNSET_DOUBLE ? put_empty() : put_double(value);
  }
  FieldWriter& put_bool(bool value) {  // "1" / "0"
    char* out = room(2);
    *out = value ? '1' : '0';
    return end_field(out + 1);
  }
  FieldWriter& put_string(std::string_view text);
  FieldWriter& put_empty() { return end_field(room(1)); }
  // Fields encoded before, as they are: `fields` holds `count` whole fields, each ending in
  // its NUL; `printable` says whether their string fields were all printable ASCII.
  FieldWriter& put_encoded(std::string_view fields, std::size_t count, bool printable);

  void reserve(std::size_t bytes);
  std::size_t field_count() const { return fields_; }
  // False once a string field held anything but printable ASCII (a NUL would split it).
  bool text_is_printable_ascii() const { return text_ok_; }
  std::string_view payload() const;
  // Header and payload, ready to send; valid until the writer changes.
  std::string_view frame();
  std::string take_frame();
  // Empties the writer for the next frame; its buffer stays.
  void clear();
  // Bytes the writer holds for frames.
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - buf_.get()); }
  // Empties the writer and gives back a buffer that grew beyond `bytes`.
  void clear_and_shrink(std::size_t bytes);

 private:
  // Where the next `bytes` bytes go, the buffer grown when they would not fit.
  char* room(std::size_t bytes) {
    if (static_cast<std::size_t>(limit_ - end_) < bytes) grow(bytes);
    return end_;
  }
  void grow(std::size_t bytes);
  void grow_to(std::size_t total);
  std::size_t frame_size() const;  // header and payload
  // Ends the field whose text stops at `text_end` with its NUL.
  FieldWriter& end_field(char* text_end) {
    *text_end = '\0';
    end_ = text_end + 1;
    ++fields_;
    return *this;
  }

  // The frame is [buf_, end_); up to limit_ is room to write in. No buffer (all three null)
  // until the first field or reserve().
  std::unique_ptr<char[]> buf_;
  char* end_ = nullptr;
  char* limit_ = nullptr;
  std::size_t fields_ = 0;
  bool text_ok_ = true;
};

inline FieldWriter& FieldWriter::put_int(long long value) {
  char* out = room(wire_detail::kMaxNumberText + 1);
  if (value >= 0 && value < 10) {
    *out = static_cast<char>('0' + value);
    return end_field(out + 1);
  }
  return end_field(std::to_chars(out, out + wire_detail::kMaxNumberText, value).ptr);
}

inline FieldWriter& FieldWriter::put_double(double value) {
  return end_field(wire_detail::write_double(room(wire_detail::kMaxNumberText + 1), value));
}

inline FieldWriter& FieldWriter::put_string(std::string_view text) {
  const std::size_t size = text.size();
  char* out = room(size + 1);
  if (size == 0) return end_field(out);
  std::memcpy(out, text.data(), size);
  if (text_ok_ && !is_printable_ascii(text)) text_ok_ = false;
  return end_field(out + size);
}

inline FieldWriter& FieldWriter::put_encoded(std::string_view fields, std::size_t count,
                                             bool printable) {
  char* out = room(fields.size());
  if (!fields.empty()) std::memcpy(out, fields.data(), fields.size());
  end_ = out + fields.size();
  fields_ += count;
  text_ok_ = text_ok_ && printable;
  return *this;
}

// Reads the fields of one payload in order. Reading past the last field yields empty
// fields and sets underrun(); a decoder checks it once after reading a whole message.
// A final field without its NUL is still read (its text runs to the end of the payload).
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : data_(payload) {}

  bool at_end() const { return pos_ >= data_.size(); }
  bool underrun() const { return underrun_; }
  // Where the next field starts in the payload.
  std::size_t offset() const { return pos_; }
  std::size_t fields_read() const { return read_; }

  std::string_view raw();
  void skip(std::size_t count = 1);
  int read_int() { return parse_int(raw()); }
  int read_int_max() { return parse_int(raw(), UNSET_INTEGER); }
  long long read_long() { return parse_long(raw()); }
  double read_double() { return parse_double(raw()); }
  double read_double_max() { return parse_double(raw(), UNSET_DOUBLE); }
  bool read_bool() { return parse_bool(raw()); }
  std::string read_string();
  void read_string(std::string& out) {
    const std::string_view text = raw();
    if (!wire_detail::is_ascii(text)) [[unlikely]] {
      assign_received_text(out, text);
    } else if (text.size() == out.size()) {
      // The common case of a reused record: no reallocation check needed.
      if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
    } else {
      wire_detail::assign_ascii(out, text);
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t read_ = 0;
  bool underrun_ = false;
};

inline std::string_view FieldReader::raw() {
  if (pos_ >= data_.size()) [[unlikely]] {
    underrun_ = true;
    return {};
  }
  ++read_;
  const char* const start = data_.data() + pos_;
  const std::size_t left = data_.size() - pos_;
  const std::size_t len = wire_detail::nul_offset(start, left);
  pos_ += len < left ? len + 1 : len;
  return {start, len};
}

// Cuts a byte stream into frames, however the reads split or coalesce them.
//   splitter.feed(bytes)  or  recv(fd, splitter.prepare(n).data(), n) + splitter.commit(got)
//   while (splitter.next(payload) == FrameSplitter::Result::kFrame) handle(payload);
// A payload view stays valid until the next feed() or prepare().
class FrameSplitter {
 public:
  enum class Result { kFrame, kNeedMore, kTooLong };

  explicit FrameSplitter(std::uint32_t max_length = kMaxFrameLength) : max_length_(max_length) {}

  void feed(std::string_view bytes);
  std::span<char> prepare(std::size_t min_free);
  void commit(std::size_t count);

  // kTooLong is sticky: the stream cannot be resynchronised after a bad length.
  Result next(std::string_view& payload);
  std::uint32_t bad_length() const { return bad_length_; }
  std::size_t buffered() const { return end_ - begin_; }
  // Shows the complete frames not yet taken, in order, without taking them: `visit(payload)`
  // for each until it returns false.
  template <class Visit>
  void peek(Visit&& visit) const {
    if (too_long_) return;
    for (std::size_t at = begin_; end_ - at >= kFrameHeaderSize;) {
      const std::uint32_t length = load_u32_be(data_.get() + at);
      if (length > max_length_ || end_ - at - kFrameHeaderSize < length) return;
      if (!visit(std::string_view(data_.get() + at + kFrameHeaderSize, length))) return;
      at += kFrameHeaderSize + length;
    }
  }
  // Takes `count` bytes from the front without framing (the greeting's "API\0").
  std::optional<std::string_view> take_raw(std::size_t count);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t max_length_;
  std::uint32_t bad_length_ = 0;
  bool too_long_ = false;
};

// The client's greeting: "API\0", then a frame whose payload is "v<min>..<max>" without a NUL
// ("v<max>" when both are equal).
std::string client_greeting(int min_version, int max_version);
// Reads "v100..151" or "v151" (anything after a blank is connect options and ignored).
std::optional<std::pair<int, int>> parse_version_range(std::string_view text);

}  // namespace tarnwick::broker
