#include "broker/wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tarnwick::broker {

void store_u32_be(char* out, std::uint32_t value) {
  out[0] = static_cast<char>((value >> 24) & 0xFF);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
}

std::uint32_t load_u32_be(const char* in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                             1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

constexpr std::uint64_t kWholePow10[] = {
    1ULL,           10ULL,           100ULL,           1000ULL,           10000ULL,
    100000ULL,      1000000ULL,      10000000ULL,      100000000ULL,      1000000000ULL,
    10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
    1000000000000000ULL};

// Decimals of at most 15 significant digits (below 10^15 once scaled to a whole number):
// prices, sizes, amounts.
constexpr double kShortLimit = 1e15;

// Writes `magnitude` (positive) as digits[.digits] when some decimal of at most 15 significant
// digits reads back as it; nullptr when none does or the value is outside the positional range.
//
// The decimal with the fewest fraction digits that reads back as the value is its shortest
// text. For each count of fraction digits d the candidate is magnitude * 10^d rounded to a
// whole number m. Below 10^15 two decimals with d fraction digits are farther apart than the
// values that read back as one double, so at most one of them does, and the rounded product is
// off m by far less than a half: it is that one. m / 10^d is exact before its one rounding,
// as is reading the text, so it equals the value exactly when the text reads back as it.
char* write_short_decimal(char* out, double magnitude) {
  if (!(magnitude >= 1e-4 && magnitude < kShortLimit)) return nullptr;  // NaN fails too
  for (int decimals = 0; decimals < static_cast<int>(std::size(kPow10)); ++decimals) {
    const double scaled = magnitude * kPow10[decimals];
    if (scaled >= kShortLimit) return nullptr;
    // Below 2^52 adding a half is exact, so this rounds half up.
    const auto rounded = static_cast<std::int64_t>(scaled + 0.5);
    if (static_cast<double>(rounded) / kPow10[decimals] != magnitude) continue;

    // Written from the last digit back: the fraction (with its leading zeros), the point and
    // the whole part (at least a "0").
    auto digits = static_cast<std::uint64_t>(rounded);
    int count = 1;
    while (count < static_cast<int>(std::size(kWholePow10)) && digits >= kWholePow10[count]) {
      ++count;
    }
    const int whole_digits = std::max(count - decimals, 1);
    char* const end = out + whole_digits + (decimals > 0 ? decimals + 1 : 0);
    char* p = end;
    for (int i = 0; i < decimals; ++i, digits /= 10) *--p = static_cast<char>('0' + digits % 10);
    if (decimals > 0) *--p = '.';
    do {
      *--p = static_cast<char>('0' + digits % 10);
      digits /= 10;
    } while (digits != 0);
    return end;
  }
  return nullptr;
}

}  // namespace

namespace wire_detail {

char* write_double_digits(char* out, double value) {
  const double magnitude = std::fabs(value);
  *out = '-';  // a positive value's first digit takes its place
  if (char* end = write_short_decimal(value < 0 ? out + 1 : out, magnitude)) return end;
  // Longer decimals and exponent forms, as the standard library spells them.
  const bool positional = magnitude >= 1e-4 && magnitude < 1e16;
  char* const limit = out + kMaxNumberText;
  return (positional ? std::to_chars(out, limit, value, std::chars_format::fixed)
                     : std::to_chars(out, limit, value))
      .ptr;
}

}  // namespace wire_detail

void append_double(std::string& out, double value) {
  char text[wire_detail::kMaxNumberText];
  out.append(text, wire_detail::write_double(text, value));
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

bool is_printable_ascii(std::string_view text) {
  // Eight bytes at a time. A byte b is printable when b < 0x80, b + 0x60 >= 0x80 (b >= 0x20)
  // and b + 0x01 < 0x80 (b != 0x7F). While every byte is below 0x80 no sum carries into the
  // next byte; a byte at or above it fails the word on its own.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto printable = [](std::uint64_t word) {
    return ((word | ~(word + 0x60 * kOnes) | (word + kOnes)) & kHighs) == 0;
  };
  const char* const p = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    std::uint64_t word;
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      std::memcpy(&word, p + at, 8);
      if (!printable(word)) return false;
    }
    std::memcpy(&word, p + size - 8, 8);  // the last eight, overlapping the words before
    return printable(word);
  }
  std::uint64_t word = 0x20 * kOnes;  // blanks where the text has no bytes
  for (std::size_t at = 0; at < size; ++at) {
    word = (word << 8) | static_cast<unsigned char>(p[at]);
  }
  return printable(word);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

void assign_received_text(std::string& out, std::string_view raw) {
  if (is_valid_utf8(raw)) {
    out.assign(raw.data(), raw.size());
  } else {
    out = latin1_to_utf8(raw);
  }
}

namespace {

std::string_view trim_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  return text;
}

// Parses `text` (already trimmed, not empty) as a double; 0 when it is no number.
double parse_trimmed_double(std::string_view text) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: let strtod say which (it gives +-HUGE_VAL or 0).
    std::string copy(text.data(), static_cast<std::size_t>(ptr - text.data()));
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return 0.0;
  }
  return value;
}

}  // namespace

namespace wire_detail {

void assign_ascii(std::string& out, std::string_view text) { out.assign(text.data(), text.size()); }

long long parse_long_tolerant(std::string_view text, long long if_empty) {
  text = trim_number(text);
  if (text.empty()) return if_empty;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && ptr == text.data() + text.size()) return value;
  const double d = parse_trimmed_double(text);
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return UNSET_LONG;
  if (d <= -9.2e18) return LLONG_MIN;
  return static_cast<long long>(d);
}

double parse_double_tolerant(std::string_view text, double if_empty) {
  text = trim_number(text);
  if (text.empty()) return if_empty;
  const double value = parse_trimmed_double(text);
  if (value >= UNSET_DOUBLE) return UNSET_DOUBLE;
  return value;
}

}  // namespace wire_detail

// ---------------------------------------------------------------------------------------------

namespace {
constexpr std::size_t kFirstWriterBytes = 64;
}  // namespace

void FieldWriter::grow(std::size_t bytes) {
  grow_to(std::max({2 * capacity(), kFirstWriterBytes, frame_size() + bytes}));
}

void FieldWriter::reserve(std::size_t bytes) { grow_to(kFrameHeaderSize + bytes); }

void FieldWriter::grow_to(std::size_t total) {
  if (total <= capacity()) return;
  const std::size_t used = frame_size();
  auto grown = std::make_unique_for_overwrite<char[]>(total);
  if (buf_) std::memcpy(grown.get(), buf_.get(), used);
  buf_ = std::move(grown);
  end_ = buf_.get() + used;
  limit_ = buf_.get() + total;
}

std::size_t FieldWriter::frame_size() const {
  return buf_ ? static_cast<std::size_t>(end_ - buf_.get()) : kFrameHeaderSize;
}

void FieldWriter::clear_and_shrink(std::size_t bytes) {
  if (capacity() > bytes) {
    buf_.reset();
    end_ = limit_ = nullptr;
  }
  clear();
}

std::string_view FieldWriter::payload() const {
  if (!buf_) return {};
  const char* const start = buf_.get() + kFrameHeaderSize;
  return std::string_view(start, static_cast<std::size_t>(end_ - start));
}

std::string_view FieldWriter::frame() {
  if (!buf_) grow_to(kFirstWriterBytes);
  const std::size_t size = frame_size();
  store_u32_be(buf_.get(), static_cast<std::uint32_t>(size - kFrameHeaderSize));
  return std::string_view(buf_.get(), size);
}

std::string FieldWriter::take_frame() {
  std::string out(frame());
  clear();
  return out;
}

void FieldWriter::clear() {
  if (buf_) end_ = buf_.get() + kFrameHeaderSize;
  fields_ = 0;
  text_ok_ = true;
}

// ---------------------------------------------------------------------------------------------

void FieldReader::skip(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) raw();
}

std::string FieldReader::read_string() {
  std::string out;
  read_string(out);
  return out;
}

// ---------------------------------------------------------------------------------------------

std::span<char> FrameSplitter::prepare(std::size_t min_free) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && capacity_ - end_ < min_free) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < min_free) {
    std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity - end_ < min_free) capacity *= 2;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > begin_) std::memcpy(grown.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void FrameSplitter::commit(std::size_t count) { end_ += count; }

void FrameSplitter::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  auto space = prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

FrameSplitter::Result FrameSplitter::next(std::string_view& payload) {
  if (too_long_) return Result::kTooLong;
  const std::size_t available = end_ - begin_;
  if (available < kFrameHeaderSize) return Result::kNeedMore;
  const std::uint32_t length = load_u32_be(data_.get() + begin_);
  if (length > max_length_) {
    too_long_ = true;
    bad_length_ = length;
    return Result::kTooLong;
  }
  if (available - kFrameHeaderSize < length) return Result::kNeedMore;
  payload = std::string_view(data_.get() + begin_ + kFrameHeaderSize, length);
  begin_ += kFrameHeaderSize + length;
  return Result::kFrame;
}

std::optional<std::string_view> FrameSplitter::take_raw(std::size_t count) {
  if (end_ - begin_ < count) return std::nullopt;
  std::string_view out(data_.get() + begin_, count);
  begin_ += count;
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string client_greeting(int min_version, int max_version) {
  std::string text = "v" + std::to_string(min_version);
  if (max_version != min_version) text += ".." + std::to_string(max_version);
  std::string out(kApiPrefix);
  char header[kFrameHeaderSize];
  store_u32_be(header, static_cast<std::uint32_t>(text.size()));
  out.append(header, kFrameHeaderSize);
  out += text;
  return out;
}

std::optional<std::pair<int, int>> parse_version_range(std::string_view text) {
  if (auto blank = text.find(' '); blank != std::string_view::npos) text = text.substr(0, blank);
  if (text.empty() || text.front() != 'v') return std::nullopt;
  text.remove_prefix(1);
  auto read_number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
  };
  const auto dots = text.find("..");
  if (dots == std::string_view::npos) {
    auto only = read_number(text);
    if (!only) return std::nullopt;
    return std::pair{*only, *only};
  }
  auto lo = read_number(text.substr(0, dots));
  auto hi = read_number(text.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

}  // namespace tarnwick::broker
