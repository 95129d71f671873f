#include "real_program.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/session_log.h"

namespace tarnwick::bench {
namespace {

using namespace std::chrono_literals;

long long schedstat_ns(const std::filesystem::path& schedstat) {
  std::ifstream in(schedstat);
  long long ns = 0;
  in >> ns;
  return ns;
}

std::string thread_name(const std::filesystem::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

RealProgram::RealProgram(const std::string& name, int broker_port) {
  std::string error;
  display_ = testing::OwnDisplay::start(error);
  if (!display_) throw std::runtime_error("no X server (" + error + ")");
  setenv("DISPLAY", display_->name().c_str(), 1);
  home_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(home_ / ".config" / "Tarnwick");
  setenv("HOME", home_.c_str(), 1);
  std::ofstream(home_ / ".config" / "Tarnwick" / "settings.json") << "{\"port\": " << broker_port << "}";
  // The benchmark's report keeps the standard output it was given; the program's console goes
  // to a file through the session log's tee, as a redirected start of the program would.
  std::fflush(stdout);
  const int report_fd = dup(STDOUT_FILENO);
  report_ = fdopen(report_fd, "w");
  const int console_fd = open((home_ / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!report_ || console_fd < 0 || dup2(console_fd, STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot send the console to a file");
  close(console_fd);
  app::setup_logging();
}

RealProgram::~RealProgram() {
  std::fflush(report_);
  app::flush_logging();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

int RealProgram::run(const std::function<int(RealProgram&)>& driver) {
  gui_thread_ = static_cast<pid_t>(syscall(SYS_gettid));
  gui::TarnwickGUIOptions options;
  options.engine.console_behind = true;  // as the program runs it
  // The benchmarks' fills come far faster than the platform's 50 messages a second: the pacer
  // counts every send and holds none, so the figures are those of orders within the budget.
  options.engine.client.pacing.messages = 5000;
  window_ = std::make_unique<gui::TarnwickGUI>(std::move(options));
  std::atomic<bool> done{false};
  int result = 1;
  std::thread driving([&] {
    try {
      result = driver(*this);
    } catch (const std::exception& e) {
      std::fprintf(report_, "benchmark driver: %s\n", e.what());
      result = 1;
    }
    done = true;
    window_->post_to_gui([] {});  // wakes the loop below
  });
  // The program's main loop: it waits for the next event and handles it.
  while (!done) window_->interp().do_one_event(true);
  driving.join();
  window_->set_closing(true);
  window_.reset();
  return result;
}

bool RealProgram::wait_until_ready(std::size_t panels, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const bool ready = on_gui([&](gui::TarnwickGUI& w) {
      if (!w.ib_app || !w.ib_app->app_fully_initialized() || w.panels().size() != panels) return false;
      const auto state = w.ib_app->read_state();
      return state.symbol_reqids().size() > 0;
    });
    if (ready) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void RealProgram::start_strategy(int index, const std::map<std::string, std::string>& form) {
  on_gui([&](gui::TarnwickGUI& w) {
    const gui::PositionPanel* panel = w.panel_at(index);
    if (!panel) throw std::runtime_error("no panel at index " + std::to_string(index));
    for (const auto& [field, text] : form) panel->fields.at(field).set(text);
    w.start_individual_strategy(index);
    return 0;
  });
}

CpuReading RealProgram::cpu() const {
  CpuReading reading;
  const std::filesystem::path self = "/proc/self/task";
  reading.window_thread = schedstat_ns(self / std::to_string(gui_thread_) / "schedstat");
  for (const auto& task : std::filesystem::directory_iterator(self))
    if (thread_name(task.path()) == "message-loop")
      reading.message_loop += schedstat_ns(task.path() / "schedstat");
  reading.x_server = schedstat_ns("/proc/" + std::to_string(display_->pid()) + "/schedstat");
  return reading;
}

long RealProgram::resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace tarnwick::bench
