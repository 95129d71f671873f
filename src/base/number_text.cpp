/*
 * Reads typed text into a double and an exact decimal side by side. read_typed_number walks the
 * characters to check the grammar and gather the digits, has from_chars convert the same
 * characters, then strips zeros from the digits. scaled_whole later works on those digits alone,
 * so binary rounding never reaches a count.
 */
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text_format.h"

namespace tarnwick::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<long long> TypedNumber::scaled_whole(int power) const {
  if (digits.empty()) return 0;
  const long long shift = exponent + power;
  std::string whole = digits;
  // Cutting digits from the end drops the fraction: -2.5 is digits 25 with exponent -1, so power 0
  // cuts one digit and gives -2.
  if (shift < 0) {
    const auto drop = static_cast<std::size_t>(-shift);
    if (drop >= whole.size()) return 0;
    whole.resize(whole.size() - drop);
  } else {
    // Tested before appending, so a huge exponent never builds a huge string; 18 digits always fit
    // a long long.
    if (static_cast<long long>(whole.size()) + shift > 18) return std::nullopt;
    whole.append(static_cast<std::size_t>(shift), '0');
  }
  if (whole.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : whole) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

std::optional<TypedNumber> read_typed_number(std::string_view text) {
  std::string_view s = strip_blanks(text);
  TypedNumber number;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number.negative = s[i++] == '-';
  const std::string_view body = s.substr(i);  // from_chars takes no plus sign
  std::string mantissa;
  long long fraction_digits = 0;
  while (i < s.size() && is_digit(s[i])) mantissa += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      mantissa += s[i++];
      ++fraction_digits;
    }
  }
  if (mantissa.empty()) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) {
      // Far beyond a finite double already: the value check below refuses it.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == from) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars reports values too large or too small for a double as an error, so 1e400 and 1e-400
  // both stop here.
  if (error != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  number.value = number.negative ? -value : value;

  const std::size_t first = mantissa.find_first_not_of('0');
  if (first != std::string::npos) {
    number.digits = mantissa.substr(first);
    const std::size_t last = number.digits.find_last_not_of('0');
    // Uses the size before the cut below: 1500 has last = 1, so two zeros move into the exponent
    // and 15 x 10^2 remains.
    number.exponent = exponent - fraction_digits + static_cast<long long>(number.digits.size() - 1 - last);
    number.digits.resize(last + 1);
  }
  return number;
}

}  // namespace tarnwick::text
