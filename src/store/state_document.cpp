/*
 * Turns the text of the state file into a checked JSON document, and a document back into text,
 * console values or typed records. parse_document() parses and then calls check_document_shape(),
 * which walks the nested objects with the path of keys that led there and throws DocumentError at
 * the first value of the wrong kind, naming that path. The functions that build records or compare
 * a saved order still treat a perm_id, config or order of another type as absent. Nothing here
 * keeps state between calls.
 */
#include "store/state_document.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tarnwick::store {

namespace {

// Keys are quoted and joined from the outside in, so a bad strike level reads 'AAPL' > 'C' >
// '150.0'. An empty path means the document itself, which has no key.
std::string where(const std::vector<std::string>& path) {
  if (path.empty()) return "the top level";
  std::string out;
  for (const auto& key : path) {
    if (!out.empty()) out += " > ";
    out += text::Value(key).repr();
  }
  return out;
}

[[noreturn]] void shape_error(const std::vector<std::string>& path, const Json& value,
                              std::string_view wanted) {
  throw DocumentError("not a strategy state document: " + where(path) + " is " +
                      std::string(value.type_name()) + ", not " + std::string(wanted));
}

void require_object(const std::vector<std::string>& path, const Json& value) {
  if (!value.is_object()) shape_error(path, value, "an object");
}

// The parser stores a non-negative integer as unsigned and a negative one as signed, so both kinds
// are accepted. A signed value fits by its type; an unsigned one fits up to 9223372036854775807.
// Null, floats and texts give false.
bool fits_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// `path` is shared with the caller, so a normal return must leave it as it came; only a throw may
// leave a pushed key behind.
void check_saved_order(std::vector<std::string>& path, const Json& order) {
  require_object(path, order);
  if (auto it = order.find("perm_id"); it != order.end()) {
    if (!it->is_null() && !fits_int64(*it)) {
      path.push_back("perm_id");
      shape_error(path, *it, "an integer");
    }
  }
  if (auto it = order.find("config"); it != order.end()) {
    path.push_back("config");
    require_object(path, *it);
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) {
        path.push_back(name);
        shape_error(path, value, "a text");
      }
    }
    path.pop_back();
  }
}

}  // namespace

void check_document_shape(const Json& document) {
  std::vector<std::string> path;
  require_object(path, document);
  // symbol, right, strike key, expiry: four levels of objects above each leaf.
  auto walk = [&](auto&& self, const Json& level, int depth) -> void {
    for (const auto& [key, value] : level.items()) {
      path.push_back(key);
      require_object(path, value);
      // Depth counts the key just pushed: 1 symbol, 2 right, 3 strike, 4 expiry. Below 4 the value
      // holds another level of keys; at 4 it is a saved strategy, of which only the two orders are
      // looked into.
      if (depth < 4) {
        self(self, value, depth + 1);
      } else {
        for (const char* member : {"entry", "exit"}) {
          if (auto it = value.find(member); it != value.end()) {
            path.push_back(member);
            check_saved_order(path, *it);
            path.pop_back();
          }
        }
      }
      path.pop_back();
    }
  };
  walk(walk, document, 1);
}

Json parse_document(std::string_view text) {
  // The depth is tested as an object or array opens, before its contents are read. DocumentError
  // is no Json::exception, so it passes the catch below with its own message.
  const Json::parser_callback_t limit_nesting = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxNesting)
      throw DocumentError("not a strategy state document: nested deeper than " +
                          std::to_string(kMaxNesting) + " levels");
    return true;
  };
  Json document;
  try {
    document = Json::parse(text.begin(), text.end(), limit_nesting);
  } catch (const Json::exception& e) {
    throw DocumentError(e.what());
  }
  check_document_shape(document);
  return document;
}

std::string document_text(const Json& document) {
  // Texts given by callers are not checked for UTF-8: an ill-formed byte is written
  // as U+FFFD rather than failing the whole write.
  return document.dump(2, ' ', true, Json::error_handler_t::replace);
}

text::Value console_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return text::Value(value.get<bool>());
    case Json::value_t::number_integer:
      return text::Value(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // A value such as 18446744073709551615 does not fit std::int64_t and is shown as a rounded
      // double instead of wrapping to -1.
      if (fits_int64(value)) return text::Value(value.get<std::int64_t>());
      return text::Value(value.get<double>());
    case Json::value_t::number_float:
      return text::Value(value.get<double>());
    case Json::value_t::string:
      return text::Value(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      text::Value::List items;
      for (const auto& item : value) items.push_back(console_value(item));
      return text::Value(std::move(items));
    }
    case Json::value_t::object: {
      text::Value::Map members;
      for (const auto& [key, member] : value.items())
        members.emplace_back(text::Value(key), console_value(member));
      return text::Value(std::move(members));
    }
    default:  // null, and binary, which a parsed document never holds
      return text::Value();
  }
}

namespace {
SavedOrder saved_order_from(const Json& order) {
  SavedOrder out;
  // A null perm_id fails fits_int64() and so leaves out.perm_id as it was, just like a missing
  // one.
  if (auto it = order.find("perm_id"); it != order.end() && fits_int64(*it))
    out.perm_id = it->get<std::int64_t>();
  if (auto it = order.find("config"); it != order.end() && it->is_object()) {
    for (const auto& [name, value] : it->items())
      out.config.emplace_back(name,
                              value.is_string() ? value.get<std::string>() : document_text(value));
  }
  return out;
}
}  // namespace

bool saved_order_is(const Json& saved, std::int64_t perm_id, const ConfigMap& config) {
  const auto perm = saved.find("perm_id");
  if (perm == saved.end() || !fits_int64(*perm) || perm->get<std::int64_t>() != perm_id) return false;
  const auto settings = saved.find("config");
  if (settings == saved.end() || !settings->is_object()) return config.empty();
  // Equal sizes keep `wanted` from running past the end of config. The pairs are then compared in
  // document order, so the same settings in another order do not match.
  if (settings->size() != config.size()) return false;
  auto wanted = config.begin();
  for (const auto& [name, value] : settings->items()) {
    if (name != wanted->first) return false;
    if (value.is_string() ? value.get_ref<const std::string&>() != wanted->second
                          : document_text(value) != wanted->second)
      return false;
    ++wanted;
  }
  return true;
}

SavedStrategy saved_strategy_from(const Json& leaf) {
  SavedStrategy out;
  if (auto it = leaf.find("entry"); it != leaf.end() && it->is_object())
    out.entry = saved_order_from(*it);
  if (auto it = leaf.find("exit"); it != leaf.end() && it->is_object())
    out.exit = saved_order_from(*it);
  if (auto it = leaf.find("paused"); it != leaf.end() && it->is_boolean()) out.paused = it->get<bool>();
  if (auto it = leaf.find("held"); it != leaf.end() && it->is_string()) out.held = it->get<std::string>();
  return out;
}

}  // namespace tarnwick::store
