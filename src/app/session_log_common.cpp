/*
 * Prints through C stdio, so the banner reaches the log only once setup_logging() has redirected
 * standard output.
 */
#include "app/session_log_common.h"

#include <cstdio>
#include <iostream>

#include "base/local_time.h"

namespace tarnwick::app::session_log_detail {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

void flush_stdio() {
  // C++ streams go first: text they pass on to stdout's or stderr's buffer is then emptied by the
  // fflush calls.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void print_session_banner(const std::string& log_file) {
  const std::string rule(80, '=');
  print_line(rule);
  print_line("Tarnwick - Session started at " +
             base::format_time(base::local_now(), "%Y-%m-%d %H:%M:%S"));
  print_line("Log file: " + log_file);
  print_line(rule);
  print_line("");
}

}  // namespace tarnwick::app::session_log_detail
