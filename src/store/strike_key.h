// The strike key: the text under which a strike is filed in the strategy-state
// document, and the reading of such a key back into a number.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::store {

// The shortest decimal text that reads back as the same double, ".0" when whole:
// 150 -> "150.0", 152.5 -> "152.5", 1e-05 -> "1e-05".
std::string strike_key(double strike);

// Reads a strike key as the number it stands for. Accepts what a hand-edited file
// may plausibly hold beyond the written form: surrounding blanks, a leading sign,
// any decimal or exponent notation ("150", "150.00", "1.5e2", " +150 "), inf and nan.
// Throws std::invalid_argument ("could not convert string to float: 'abc'") otherwise.
double read_strike_key(std::string_view key);

}  // namespace tarnwick::store
