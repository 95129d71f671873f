// The text identity of an option position: SYMBOL_RIGHT_STRIKE_EXPIRY.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// Strike with exactly two decimals (the double's exact value rounded, ties to even).
std::string generate_position_key(std::string_view symbol, std::string_view option_type,
                                  double strike_price, std::string_view expiry);

// The key of a position record: its symbol, right, strikePrice and expiry.
template <typename Record>
std::string generate_position_key_from_dict(const Record& position) {
  return generate_position_key(position.symbol, position.right, position.strikePrice,
                               position.expiry);
}

// The symbol a position key starts with (the text before its first '_').
inline std::string symbol_of_key(std::string_view position_key) {
  return std::string(position_key.substr(0, position_key.find('_')));
}

}  // namespace tarnwick::base
