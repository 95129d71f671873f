// Tcl's once-per-process set-up and tear-down.
#pragma once

namespace tarnwick::tk {

// Tells Tcl where the executable is and makes utf-8 the system encoding (file names,
// environment, child processes). Only the first call counts; Interp calls it itself
// when nothing has, so calling it from main with argv[0] is optional but earlier.
void initialize_process(const char* argv0 = nullptr);

// Tcl_Finalize: frees Tcl's process-wide state. Call at most once, at the very end of
// the process; no interpreter may be made afterwards.
void finalize_process();

}  // namespace tarnwick::tk
