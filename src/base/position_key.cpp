/*
 * Joins the four parts with underscores, the strike through text::fixed, so 152.5 is written as
 * 152.50.
 */
#include "base/position_key.h"

#include "base/text_format.h"

namespace tarnwick::base {

std::string generate_position_key(std::string_view symbol, std::string_view option_type,
                                  double strike_price, std::string_view expiry) {
  std::string key;
  // 16 covers three underscores and 13 characters of strike.
  key.reserve(symbol.size() + option_type.size() + expiry.size() + 16);
  key.append(symbol).append("_").append(option_type).append("_");
  key += text::fixed(strike_price, 2);
  key.append("_").append(expiry);
  return key;
}

}  // namespace tarnwick::base
