// The one reader of a number the user types into a hedge setting, with the form's rules; the
// form's checks, the engine's orders and the strategy file's settings all read them here, so
// a text that one of them takes is taken by all, with the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::text {

// A number as typed, in two views: the nearest double, and the exact decimal it spells
// (digits x 10^exponent), from which a count is taken without a rounding of its own.
struct TypedNumber {
  double value = 0.0;
  bool negative = false;
  std::string digits;  // no sign, no point, no leading zeros; empty for zero
  long long exponent = 0;

  // The exact number times 10^`power`, with any fraction dropped (towards zero); none when
  // that is beyond 18 digits.
  std::optional<long long> scaled_whole(int power) const;
};

// After blanks (space, tab, line ends) are trimmed: an optional sign, digits with at most one
// decimal point (at least one digit), and an optional exponent ("150", "-2.5", ".5", "1.",
// "1.5e2"), whose value is a finite double. Locale-free. Words ("inf", "nan"), digit
// separators ("1_000", "1,000"), decimal commas, hexadecimal ("0x10"), inner blanks and
// values beyond a double's range either way ("1e400", "1e-400") are no number.
std::optional<TypedNumber> read_typed_number(std::string_view text);

}  // namespace tarnwick::text
