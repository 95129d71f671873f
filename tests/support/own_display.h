// An X server of the test process's own (Xvfb), so that parallel GUI test processes
// never share keyboard focus or windows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarnwick::testing {

class OwnDisplay {
 public:
  // Starts Xvfb on a free display number and waits until it is ready. Returns null
  // and fills `error` when no server could be started.
  static std::unique_ptr<OwnDisplay> start(std::string& error);
  ~OwnDisplay();  // stops the server
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":123"
  pid_t pid() const { return pid_; }                   // the server's process

 private:
  OwnDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

// Whether an X client can connect to `display` now.
bool display_reachable(const std::string& display);

}  // namespace tarnwick::testing
