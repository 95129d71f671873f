#include "broker/wire.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

void append_double(std::string& out, double value) {
  if (value >= UNSET_DOUBLE) {
    out += kUnsetDoubleText;
    return;
  }
  if (value == 0.0) {  // also -0.0
    out += '0';
    return;
  }
  char buf[400];
  const double magnitude = std::fabs(value);
  const bool positional = magnitude >= 1e-4 && magnitude < 1e16;
  auto result = positional ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

bool is_printable_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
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

FieldWriter::FieldWriter() { buf_.assign(kFrameHeaderSize, '\0'); }

void FieldWriter::end_field() {
  buf_ += '\0';
  ++fields_;
}

FieldWriter& FieldWriter::put_int(long long value) {
  char tmp[24];
  auto result = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, result.ptr);
  end_field();
  return *this;
}

FieldWriter& FieldWriter::put_int_max(int value) {
  return value == UNSET_INTEGER ? put_empty() : put_int(value);
}

FieldWriter& FieldWriter::put_long_max(long long value) {
  return value == UNSET_LONG ? put_empty() : put_int(value);
}

FieldWriter& FieldWriter::put_double(double value) {
  append_double(buf_, value);
  end_field();
  return *this;
}

FieldWriter& FieldWriter::put_double_max(double value) {
  return value >= UNSET_DOUBLE ? put_empty() : put_double(value);
}

FieldWriter& FieldWriter::put_bool(bool value) {
  buf_ += value ? '1' : '0';
  end_field();
  return *this;
}

FieldWriter& FieldWriter::put_string(std::string_view text) {
  if (text_ok_ && !is_printable_ascii(text)) text_ok_ = false;
  buf_.append(text.data(), text.size());
  end_field();
  return *this;
}

FieldWriter& FieldWriter::put_empty() {
  end_field();
  return *this;
}

std::string_view FieldWriter::payload() const {
  return std::string_view(buf_).substr(kFrameHeaderSize);
}

std::string_view FieldWriter::frame() {
  store_u32_be(buf_.data(), static_cast<std::uint32_t>(buf_.size() - kFrameHeaderSize));
  return buf_;
}

std::string FieldWriter::take_frame() {
  frame();
  std::string out = std::move(buf_);
  clear();
  return out;
}

void FieldWriter::clear() {
  buf_.assign(kFrameHeaderSize, '\0');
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
