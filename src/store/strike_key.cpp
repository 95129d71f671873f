/*
 * Writes strikes as document keys and reads them back, requiring the number to fill the whole
 * trimmed key, so that "150abc" throws instead of passing as 150.
 */
#include "store/strike_key.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "base/text_format.h"

namespace tarnwick::store {

std::string strike_key(double strike) { return text::float_text(strike); }

double read_strike_key(std::string_view key) {
  const auto fail = [key]() -> double {
    throw std::invalid_argument("could not convert string to float: " + text::Value(key).repr());
  };
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::string_view s = key;
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return fail();
  s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
  // from_chars takes a minus sign but not a plus sign.
  if (s.front() == '+') {
    s.remove_prefix(1);
    // A second sign is refused here, because from_chars would otherwise take "+-5" as -5.
    if (s.empty() || s.front() == '-' || s.front() == '+') return fail();
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Text beyond a double's range, such as "1e999", sets ec and fails too.
  if (ec != std::errc() || end != s.data() + s.size()) return fail();
  return value;
}

}  // namespace tarnwick::store
