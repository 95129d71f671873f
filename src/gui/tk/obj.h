// A counted reference to one Tcl value, and the conversions between UTF-8 text and
// Tcl's own string form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Obj;

namespace tarnwick::tk {

// Owns one reference to a Tcl_Obj. Text goes in and comes out as UTF-8, converted
// through Tcl's utf-8 encoding both ways, so characters outside the Basic
// Multilingual Plane and embedded NULs round-trip exactly.
class Obj {
 public:
  Obj();  // the empty string
  explicit Obj(Tcl_Obj* shared);  // adds a reference of its own
  Obj(std::string_view utf8);
  Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
  Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
  Obj(int value);
  Obj(long value);
  Obj(long long value);
  Obj(unsigned value) : Obj(static_cast<long long>(value)) {}
  Obj(double value);
  Obj(bool value);
  template <typename T> Obj(T*) = delete;  // no pointer turns into a bool by accident

  // A Tcl list whose elements are the given values, one element each.
  static Obj list(std::initializer_list<Obj> items);
  static Obj list(std::span<const Obj> items);

  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return ptr_; }

  std::string str() const;
  // Numeric and boolean readings; throw TclError when the value is not one.
  long long to_int() const;
  double to_double() const;
  bool to_bool() const;
  // The elements of the value read as a list; throws TclError when it is not one.
  std::vector<Obj> elements() const;

 private:
  Tcl_Obj* ptr_;
};

}  // namespace tarnwick::tk
