// The session log: everything written to standard output or standard error, from
// any thread and from C or C++ code, reaches the former standard output and the
// session's log file, in order, one write never split by another.
#pragma once

#include <string>

namespace tarnwick::app {

// Prepares the logs directory, rotates old logs to at most five, opens the new log
// and puts the tee in place of both standard streams; writes the banner.
// Throws when the directory cannot be determined or the file cannot be opened.
void setup_logging();

// The path of this session's log file; empty before setup_logging().
std::string current_log_file();

// Flushes both sides of the tee (before an exec, for example).
void flush_logging();

}  // namespace tarnwick::app
