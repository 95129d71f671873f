/*
 * Wraps reference-counted Tcl values and converts text between UTF-8 and Tcl's internal string
 * form. A constructor makes or shares a value and takes one reference; copying adds another,
 * moving hands it over and the destructor gives it back. Text passes through Tcl's encoding only
 * when it holds a NUL or a non-ASCII byte. The typed readers throw when the value does not parse.
 */
#include "gui/tk/obj.h"

#include <tcl.h>

#include <climits>
#include <stdexcept>

#include "gui/tk/errors.h"
#include "gui/tk/process.h"

namespace tarnwick::tk {
namespace {

// Tcl takes lengths as int and reads a negative one as "up to the NUL", so larger sizes must throw
// instead of wrapping.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for Tcl");
  return static_cast<int>(size);
}

// True for text whose bytes are sure to be the same in both forms. NUL is excluded because Tcl
// stores it as C0 80; empty text passes.
bool plain_ascii(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

Tcl_Obj* new_string(std::string_view utf8) {
  initialize_process();  // the system encoding is utf-8 from here on
  if (plain_ascii(utf8.data(), utf8.size())) {
    return Tcl_NewStringObj(utf8.data(), checked_length(utf8.size()));
  }
  Tcl_DString converted;
  Tcl_ExternalToUtfDString(nullptr, utf8.data(), checked_length(utf8.size()), &converted);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted));
  Tcl_DStringFree(&converted);
  return obj;
}

// A new Tcl value starts with a count of zero; this increment makes the caller an owner, whose
// later decrement can free it.
Tcl_Obj* hold(Tcl_Obj* obj) {
  if (obj) Tcl_IncrRefCount(obj);
  return obj;
}

[[noreturn]] void bad_value(const Obj& obj, const char* expected) {
  throw TclError("expected " + std::string(expected) + " but got \"" + obj.str() + "\"", {});
}

}  // namespace

Obj::Obj() : ptr_(hold(Tcl_NewObj())) {}
Obj::Obj(Tcl_Obj* shared) : ptr_(hold(shared ? shared : Tcl_NewObj())) {}
Obj::Obj(std::string_view utf8) : ptr_(hold(new_string(utf8))) {}
Obj::Obj(int value) : ptr_(hold(Tcl_NewIntObj(value))) {}
Obj::Obj(long value) : ptr_(hold(Tcl_NewWideIntObj(value))) {}
Obj::Obj(long long value) : ptr_(hold(Tcl_NewWideIntObj(value))) {}
Obj::Obj(double value) : ptr_(hold(Tcl_NewDoubleObj(value))) {}
Obj::Obj(bool value) : ptr_(hold(Tcl_NewBooleanObj(value ? 1 : 0))) {}

Obj Obj::list(std::initializer_list<Obj> items) {
  return list(std::span<const Obj>(items.begin(), items.size()));
}

Obj Obj::list(std::span<const Obj> items) {
  // The list has a count of one here, as Tcl requires: appending to a shared value panics.
  Obj result(Tcl_NewListObj(0, nullptr));
  for (const Obj& item : items) Tcl_ListObjAppendElement(nullptr, result.get(), item.get());
  return result;
}

Obj::Obj(const Obj& other) : ptr_(hold(other.ptr_)) {}
Obj::Obj(Obj&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(ptr_, other.ptr_);
  return *this;
}
Obj::~Obj() {
  if (ptr_) Tcl_DecrRefCount(ptr_);
}

std::string Obj::str() const {
  // A moved-from Obj holds null: it reads as empty text here, while the typed readers throw.
  if (!ptr_) return {};
  int length = 0;
  const char* text = Tcl_GetStringFromObj(ptr_, &length);
  const auto size = static_cast<std::size_t>(length);
  if (plain_ascii(text, size)) return std::string(text, size);
  Tcl_DString converted;
  Tcl_UtfToExternalDString(nullptr, text, length, &converted);
  std::string result(Tcl_DStringValue(&converted), static_cast<std::size_t>(Tcl_DStringLength(&converted)));
  Tcl_DStringFree(&converted);
  return result;
}

long long Obj::to_int() const {
  Tcl_WideInt value = 0;
  if (!ptr_ || Tcl_GetWideIntFromObj(nullptr, ptr_, &value) != TCL_OK) bad_value(*this, "integer");
  return value;
}

double Obj::to_double() const {
  double value = 0;
  if (!ptr_ || Tcl_GetDoubleFromObj(nullptr, ptr_, &value) != TCL_OK) bad_value(*this, "number");
  return value;
}

bool Obj::to_bool() const {
  int value = 0;
  if (!ptr_ || Tcl_GetBooleanFromObj(nullptr, ptr_, &value) != TCL_OK) bad_value(*this, "boolean");
  return value != 0;
}

std::vector<Obj> Obj::elements() const {
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (!ptr_ || Tcl_ListObjGetElements(nullptr, ptr_, &count, &items) != TCL_OK) bad_value(*this, "list");
  // The array belongs to the list's internal form and can vanish when that changes, so each
  // element gets its own reference.
  return std::vector<Obj>(items, items + count);
}

}  // namespace tarnwick::tk
