// Tcl's and Tk's own scripts (init.tcl, tk.tcl and what they source): which folder the
// interpreter takes them from.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick::tk {

// Whether `folder` holds the scripts of this very build of the package: its start script
// (`script`: init.tcl, tk.tcl) asks for exactly `patch_level` of `package` ("package require
// -exact Tcl 8.6.13"). The scripts of another version stop the interpreter's start.
bool is_script_library_of(const std::filesystem::path& folder, std::string_view script, std::string_view package,
                          std::string_view patch_level);

}  // namespace tarnwick::tk
