/*
 * Turns numbers, flags and nested values into console text. Value::repr picks the form by the held
 * alternative and calls itself for the elements of lists and maps; Value::str differs only for a
 * top-level string, which it returns unquoted. The grouped forms work on finished digit text, so
 * grouping cannot change a digit. float_text takes the shortest digits from to_chars and places
 * the point or exponent itself.
 */
#include "base/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::text {

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Whole numbers below 1e16 (share counts, whole prices) are their digits and ".0".
  if (v != 0.0 && std::fabs(v) < 1e16 && std::trunc(v) == v) {
    // Below 1e16 the cast is exact. Zero is kept out because the integer would lose the sign of
    // -0.0.
    std::string out = std::to_string(static_cast<long long>(v));
    out += ".0";
    return out;
  }
  char buf[64];
  // Shortest round-trip digits in the form d.ddde±XX.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  const std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (char c : s.substr(sign.size(), e - sign.size()))
    if (c != '.') digits += c;
  if (v == 0.0) return sign + "0.0";
  // 152.5 arrives as 1.525e+02: digits 1525, exp 2, point 3, so the point goes after the third
  // digit. 0.00015 has point -3, which puts three zeros before 15; 1e-05 has point -4 and takes
  // the exponent form.
  const int point = exp + 1;  // value = 0.digits x 10^point
  if (point > -4 && point <= 16) {
    if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    if (static_cast<size_t>(point) >= digits.size())
      return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  std::string mantissa = digits.size() > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
  return sign + mantissa + tail;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  // The same digits as printf's "%.*f" (both round the exact binary value), without its cost.
  if (decimals >= 0)
    if (const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        res.ec == std::errc{})
      return std::string(buf, res.ptr);
  // Reached with negative decimals, which printf treats as no precision given (six digits), or
  // when the text does not fit buf.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

namespace {
std::string group_digits(std::string_view digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes where the digits left are a multiple of three: in 1234 that is before the 2.
    // The i > 0 test keeps 123 from starting with one.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
}  // namespace

std::string fixed_grouped(double v, int decimals) {
  std::string s = fixed(v, decimals);
  if (s.find_first_not_of("-0123456789.") != std::string::npos) return s;  // nan, inf
  // The sign is set aside, since counting it as a digit would turn -123456 into -,123,456.
  const bool neg = !s.empty() && s[0] == '-';
  std::string body = neg ? s.substr(1) : s;
  const auto dot = body.find('.');
  std::string int_part = body.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : body.substr(dot);
  return (neg ? "-" : "") + group_digits(int_part) + frac;
}

std::string int_grouped(long long v) {
  std::string s = std::to_string(v);
  // The sign is cut from the text, not by negating v, which would overflow for the lowest long
  // long.
  if (v < 0) return "-" + group_digits(s.substr(1));
  return group_digits(s);
}

namespace {
std::string quote(const std::string& s) {
  // Single quotes unless the text holds one and no double quote.
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    // Only the chosen quote is escaped: a text with both kinds sits in single quotes, and its
    // double quotes stay bare.
    if (c == q || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  out += q;
  return out;
}
}  // namespace

std::string Value::str() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return repr();
}

std::string Value::repr() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return bool_text(b); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_text(d); }
    std::string operator()(const std::string& s) const { return quote(s); }
    std::string operator()(const std::shared_ptr<const List>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ", ";
        // repr, not str, so that strings inside are quoted: a list of 1 and a prints [1, 'a'].
        out += (*l)[i].repr();
      }
      return out + "]";
    }
    std::string operator()(const std::shared_ptr<const Map>& m) const {
      std::string out = "{";
      for (size_t i = 0; i < m->size(); ++i) {
        if (i) out += ", ";
        out += (*m)[i].first.repr() + ": " + (*m)[i].second.repr();
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v_);
}

// The result points into the caller's text and must not outlive it; a text of blanks alone gives
// an empty view.
std::string_view strip_blanks(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tarnwick::text
