// The console line that says how many lines a console that did not keep up was not shown;
// the same on every system.
#pragma once

#include <string>

namespace tarnwick::app {

std::string console_dropped_notice(unsigned long long lines);

}  // namespace tarnwick::app
