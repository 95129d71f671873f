// The strategy-state document: objects nested symbol, right, strike key and expiry,
// whose leaves are saved strategies with optional "entry" and "exit" orders. How it
// is read from the file's text, checked, written back and shown on the console.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text_format.h"
#include "store/records.h"

namespace tarnwick::store {

// Keeps members in the order they were first inserted or read.
using Json = nlohmann::ordered_json;

// The text is not a strategy-state document: not JSON, nested too deep, or JSON of
// another shape.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused when reading, so that writing and showing a
// document never recurse without bound. The document itself is seven levels deep.
inline constexpr int kMaxNesting = 256;

// Parses the file's text (UTF-8, a leading byte order mark allowed) and checks its
// shape. Throws DocumentError with the parser's or the check's description.
Json parse_document(std::string_view text);

// Throws DocumentError unless: the top level, every symbol, right and strike level,
// every saved strategy and its "entry" and "exit" members are objects; a "perm_id"
// is an integer or null; a "config" is an object of texts.
void check_document_shape(const Json& document);

// The document in the file's layout: 2-space indentation, every character outside
// printable ASCII escaped, members in order, "\n" between lines, no final line break.
std::string document_text(const Json& document);

// A JSON value in the console's text form (texts, numbers, None, True/False, lists, maps).
text::Value console_value(const Json& value);

// The typed form of a saved strategy of a checked document.
SavedStrategy saved_strategy_from(const Json& leaf);
// Whether a saved order of a checked document holds this permanent id and these settings (as
// saved_strategy_from()'s record of it would), found without making that record.
bool saved_order_is(const Json& saved, std::int64_t perm_id, const ConfigMap& config);

}  // namespace tarnwick::store
