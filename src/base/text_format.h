// Console text form of values: the way every console and order-log line prints
// numbers, flags, absent values, lists and maps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::text {

// Shortest decimal text that reads back as the same double, ".0" when whole,
// exponent form below 1e-4 and from 1e16 up: 150.0, 152.5, -2.0, 1e-05, 1e+16.
std::string float_text(double v);

// "True" / "False".
std::string bool_text(bool b);

// Fixed-point with `decimals` digits, the exact binary value rounded half-to-even
// on exact ties (2.675 -> "2.67", 0.125 -> "0.12"); a negative value keeps its
// minus sign right before the digits, so "$" + fixed(-12.5) is "$-12.50".
std::string fixed(double v, int decimals = 2);

// As fixed(), with "," between groups of three digits: 1234567.891 -> "1,234,567.89".
std::string fixed_grouped(double v, int decimals = 2);

// An integer with "," between groups of three digits.
std::string int_grouped(long long v);

// A value as the console shows it inside or outside a container.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // insertion order

  Value() = default;  // None
  Value(std::nullopt_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  template <typename T>
  Value(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& item : items) l.emplace_back(item);
    v_ = std::make_shared<List>(std::move(l));
  }

  // Top-level form: a text as it is.
  std::string str() const;
  // Form inside a container: a text in single quotes.
  std::string repr() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

inline std::string str(const Value& v) { return v.str(); }

// The text without the ASCII blanks (space, \t, \n, \r, \f, \v) at either end.
std::string_view strip_blanks(std::string_view text);

}  // namespace tarnwick::text
