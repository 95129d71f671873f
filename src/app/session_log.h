// The session log: everything written to standard output or standard error, from
// any thread and from C or C++ code, reaches the former standard output and the
// session's log file, in order, one write never split by another.
#pragma once

#include <string>

#include "base/standard_streams.h"

namespace tarnwick::app {

// Prepares the logs directory, removes old logs beyond the last five sessions' (the new
// start, which may yet fail, not counted), opens the new log and puts the tee in place of
// both standard streams; writes the banner. Installs the
// functions below as the standard-stream hooks of base/standard_streams.h, through
// which the layers below reach the session log.
// Throws when the directory cannot be determined or the file cannot be opened; the
// standard streams are then left as they were. A second call does nothing.
//
// Standard output is made unbuffered, so every printf or `std::cout <<` reaches the
// tee as it is made and in order with standard error. A line written in one call
// (its "\n" included) stays whole when other threads write at the same time.
// Descriptors 0, 1 and 2 that are not open (a start without a console) are first
// opened on the null device. Everything is flushed at a normal exit.
void setup_logging();

// The path of this session's log file; empty before setup_logging().
std::string current_log_file();

// The start has succeeded (its window exists): the logs of sessions beyond the last five,
// this one counted, are removed now, each line of that on the former standard output
// alone, never in the log. Until then a start removes none of the last five sessions'
// logs, so that a start that fails pushes none of them out. Does nothing before
// setup_logging() or a second time.
void session_started();

// The start failed before its window existed: its log, which holds the reason, is renamed
// to the failed start's name (log_rotation.h), so that no later start counts it among the
// sessions that ran. Flushes first; does nothing before setup_logging().
void mark_start_failed();

// Returns once everything written to either stream before the call has reached the
// log file (and the former standard output). Does nothing before setup_logging().
void flush_logging();

// For a restart through exec: flushes, then gives descriptors 1 and 2 back what they
// held before setup_logging(), so that the new start inherits the real streams and
// not a pipe that nobody reads. Output written meanwhile bypasses the log.
void release_standard_streams();

// Puts the tee back in place of both streams after release_standard_streams()
// (an exec that failed).
void reclaim_standard_streams();

// Close-on-exec copies of what descriptors 1 and 2 held before setup_logging(), for
// programs this process starts: their output belongs to the former streams, not to
// this program's log. Both -1 before setup_logging().
using FormerStreams = base::FormerStreams;
FormerStreams former_standard_streams();

}  // namespace tarnwick::app
