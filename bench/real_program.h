// The program as a user runs it, inside a benchmark's process: its own X server (Xvfb), a home
// whose settings name the broker's port, the session log in place of the standard streams (the
// console going on to a file, as a terminal or a redirect would take it), the main window built
// on the main thread and its event loop waiting for events there, as the program's main loop
// does. Nothing is trimmed or dropped: the heap and the console are the program's own.
//
// The benchmark's driver runs on a thread of its own and reaches the window through on_gui().
// The benchmark's own report goes to report(), the standard output the process was started with.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "gui/tarnwick_gui.h"
#include "support/own_display.h"

namespace tarnwick::bench {

// CPU time used so far, in nanoseconds.
struct CpuReading {
  long long window_thread = 0;   // the program's GUI thread
  long long message_loop = 0;    // the program's broker message-loop threads
  long long x_server = 0;        // the X server the window draws through
};

class RealProgram {
 public:
  // Prepares the display, the home and the console; `name` names the temporary home.
  // Throws when no X server can be started.
  RealProgram(const std::string& name, int broker_port);
  ~RealProgram();
  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  // Builds the window on this (the main) thread, runs `driver` on a thread of its own and the
  // window's event loop here until the driver returns; returns the driver's result. The
  // window is torn down afterwards as at a close without a dialog.
  int run(const std::function<int(RealProgram&)>& driver);

  // Runs `f` on the GUI thread and waits for its result (driver thread only).
  template <typename F>
  auto on_gui(F&& f) -> decltype(f(std::declval<gui::TarnwickGUI&>())) {
    using R = decltype(f(std::declval<gui::TarnwickGUI&>()));
    auto task = std::make_shared<std::packaged_task<R()>>([&] { return f(*window_); });
    auto result = task->get_future();
    window_->post_to_gui([task] { (*task)(); });
    return result.get();
  }
  // Waits until the connection is up, the positions listed and their prices subscribed, with
  // `panels` panels on screen; false after `seconds`.
  bool wait_until_ready(std::size_t panels, int seconds = 20);
  // Fills the form of the panel at `index` with these texts and presses its Start.
  void start_strategy(int index, const std::map<std::string, std::string>& form);

  // The standard output the benchmark was started with.
  std::FILE* report() const { return report_; }
  // CPU time of the window thread, the message loop and the X server so far.
  CpuReading cpu() const;
  // The process's resident memory, in KiB.
  static long resident_kib();
  const std::filesystem::path& home() const { return home_; }

 private:
  std::unique_ptr<testing::OwnDisplay> display_;
  std::filesystem::path home_;
  std::FILE* report_ = nullptr;
  pid_t gui_thread_ = 0;
  std::unique_ptr<gui::TarnwickGUI> window_;
};

}  // namespace tarnwick::bench
