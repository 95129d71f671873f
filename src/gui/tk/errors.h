// Errors raised by the Tk layer, and the report of an error that escapes a callback of
// the main loop.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::tk {

// A Tcl command failed: what() is the interpreter's result, error_info() its
// errorInfo (the Tcl-side trace).
class TclError : public std::runtime_error {
 public:
  TclError(const std::string& message, std::string error_info)
      : std::runtime_error(message), error_info_(std::move(error_info)) {}
  const std::string& error_info() const { return error_info_; }

 private:
  std::string error_info_;
};

// The interpreter or its main window could not be made (no display, for example);
// what() is Tk's message.
class WindowCreationError : public TclError {
 public:
  using TclError::TclError;
};

// Tcl's or Tk's own scripts could not be loaded: what() says in plain words what is missing
// and what to do; error_info() is Tcl's report (the folders it tried and why each failed).
class ScriptLibraryMissing : public WindowCreationError {
 public:
  using WindowCreationError::WindowCreationError;
};

// "Kind: text" for the exception in flight: the exception's type name, demangled,
// and its what(); "unknown exception" for a value that is no std::exception. A missing
// script library adds Tcl's report on the lines after it.
std::string describe_exception(const std::exception_ptr& error);

// The exception's text as the user is shown it: what() alone, never a type's name;
// "unknown error" for a value that is no std::exception.
std::string describe_for_user(const std::exception_ptr& error);

// Writes the report of an error that escaped a main-loop callback to standard error,
// which the session log carries: "Exception in Tk callback (<where>)" and the
// description on the next line. The loop then goes on.
void report_callback_error(std::string_view where, std::string_view description);

}  // namespace tarnwick::tk
