// What the session log does the same way on every platform; used only by the
// platform's session_log_*.cpp.
#pragma once

#include <string>

namespace tarnwick::app::session_log_detail {

// Writes `line` and a newline to standard output.
void print_line(const std::string& line);

// Flushes the C++ streams and the C streams, so that everything written so far has
// reached descriptors 1 and 2.
void flush_stdio();

// The banner at the head of every session: the start time and the log file's path.
void print_session_banner(const std::string& log_file);

}  // namespace tarnwick::app::session_log_detail
