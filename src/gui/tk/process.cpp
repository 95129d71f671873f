#include "gui/tk/process.h"

#include <tcl.h>

#include <mutex>

namespace tarnwick::tk {
namespace {
std::once_flag g_initialized;
}

void initialize_process(const char* argv0) {
  std::call_once(g_initialized, [argv0] {
    Tcl_FindExecutable(argv0);
    // With LANG unset Tcl would take iso8859-1 for file names, the environment and
    // child processes; the program's text is UTF-8 throughout.
    Tcl_SetSystemEncoding(nullptr, "utf-8");
  });
}

void finalize_process() { Tcl_Finalize(); }

}  // namespace tarnwick::tk
