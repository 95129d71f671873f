/*
 * Turns a held exception into text by rethrowing it and letting the first matching handler choose
 * the wording, and writes callback failures to standard error.
 */
#include "gui/tk/errors.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tarnwick::tk {
namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  // The demangled name comes from malloc, hence free as the deleter; if demangling fails, the
  // mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    // ScriptLibraryMissing must be caught ahead of its base std::exception, or its error_info()
    // would be dropped.
    std::rethrow_exception(error);
  } catch (const ScriptLibraryMissing& e) {
    return demangle(typeid(e).name()) + ": " + e.what() + "\n" + e.error_info();
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // The type is available only while the exception is being handled; a thrown int gives "int:
    // (no message)".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) + ": (no message)" : std::string("unknown exception");
  }
}

std::string describe_for_user(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void report_callback_error(std::string_view where, std::string_view description) {
  std::string text = "Exception in Tk callback (";
  text.append(where).append(")\n").append(description);
  // A description that already ends in a newline gets no second one.
  if (text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarnwick::tk
