#include "gui/tk/interp.h"

#include <tcl.h>
#include <tk.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gui/tk/errors.h"
#include "gui/tk/process.h"
#include "gui/tk/script_library.h"

namespace tarnwick::tk {
namespace {

constexpr const char* kCommandPrefix = "::tarnwick::cmd";
constexpr const char* kBackgroundErrorCommand = "::tarnwick::bgerror";
#if defined(_WIN32)
constexpr bool kScriptsTravelWithTheProgram = true;  // the archive's folders, no system Tcl
#else
constexpr bool kScriptsTravelWithTheProgram = false;
#endif

std::string error_info_of(Tcl_Interp* interp) {
  const char* info = Tcl_GetVar2(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
  return info ? Obj(std::string_view(info)).str() : std::string();
}

std::filesystem::path path_of_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Where one of the two script libraries (Tcl's, Tk's) is taken from.
struct ScriptLibrary {
  const char* variable;     // what Tcl_Init and Tk_Init look at first: tcl_library, tk_library
  const char* environment;  // TCL_LIBRARY, TK_LIBRARY
  const char* folder;       // its folder's name beside the program: tcl8.6, tk8.6
  const char* script;       // its start script: init.tcl, tk.tcl
  const char* package;      // Tcl, Tk
  const char* patch_level;  // this build's version, which the start script must ask for
};

constexpr ScriptLibrary kTclLibrary{"tcl_library", "TCL_LIBRARY", "tcl" TCL_VERSION, "init.tcl", "Tcl",
                                    TCL_PATCH_LEVEL};
constexpr ScriptLibrary kTkLibrary{"tk_library", "TK_LIBRARY", "tk" TK_VERSION, "tk.tcl", "Tk", TK_PATCH_LEVEL};

// A program shipped with Tcl's and Tk's script folders beside it (the Windows archive:
// tarnwick.exe, tcl8.6, tk8.6) finds them there, wherever it was unpacked. The environment's
// TCL_LIBRARY or TK_LIBRARY wins only when it names the scripts of this very version: one left
// by another program's installation (a Tcl 8.5 folder, say) would stop the start. True when the
// folder beside the program is the one used.
bool use_library_beside_executable(Tcl_Interp* interp, const ScriptLibrary& library) {
  const char* executable = Tcl_GetNameOfExecutable();
  if (!executable || !*executable) return false;
  const std::filesystem::path beside = path_of_utf8(executable).parent_path() / library.folder;
  std::error_code ec;
  if (!std::filesystem::is_directory(beside, ec)) return false;
  // Tcl's own copy of the environment, in UTF-8 whatever the system's code page.
  const char* set = Tcl_GetVar2(interp, "env", library.environment, TCL_GLOBAL_ONLY);
  if (set && *set &&
      is_script_library_of(path_of_utf8(Obj(std::string_view(set)).str()), library.script, library.package,
                           library.patch_level))
    return false;
  const std::u8string text = beside.generic_u8string();
  Tcl_SetVar2Ex(interp, library.variable, nullptr, Obj(std::string(text.begin(), text.end())).get(),
                TCL_GLOBAL_ONLY);
  return true;
}

// What the user is told when Tcl's or Tk's scripts cannot be loaded.
std::string missing_library_text(const ScriptLibrary& library, bool beside_executable) {
  if (beside_executable || kScriptsTravelWithTheProgram) {
    const char* executable = Tcl_GetNameOfExecutable();
    const std::u8string name =
        executable && *executable ? path_of_utf8(executable).filename().u8string() : std::u8string(u8"the program");
    return std::string("The folder \"") + library.folder + "\" beside " + std::string(name.begin(), name.end()) +
           " is missing or incomplete: it holds the " + library.package +
           " scripts the window is made with.\n\nUnpack the whole archive again and start the program from "
           "the folder it unpacks to, where the folders " + kTclLibrary.folder + ", " + kTkLibrary.folder +
           " and tcl8 lie beside it.";
  }
  return std::string("The ") + library.package + " scripts (" + library.script + " of " + library.package + " " +
         library.patch_level + ") were not found.\n\nInstall Tcl/Tk " TCL_VERSION
         " again, or unset " + library.environment + " if it names another version's folder.";
}

struct CommandData {
  std::shared_ptr<Command> fn;
};

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // A copy keeps the function alive should it delete its own command.
  std::shared_ptr<Command> fn = static_cast<CommandData*>(data)->fn;
  try {
    std::vector<Obj> args;
    args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
    for (int i = 1; i < objc; ++i) args.emplace_back(objv[i]);
    Obj result = (*fn)(CommandArgs(args));
    Tcl_SetObjResult(interp, result.get());
    return TCL_OK;
  } catch (...) {
    // C++ exceptions never unwind through Tcl's frames.
    Tcl_SetObjResult(interp, Obj(describe_exception(std::current_exception())).get());
    return TCL_ERROR;
  }
}

void delete_command_data(ClientData data) { delete static_cast<CommandData*>(data); }

}  // namespace

struct Interp::Impl {
  struct Timer {
    Impl* owner;
    std::uint64_t id;
    bool idle;
    Tcl_TimerToken token;
    std::function<void()> fn;
  };

  Tcl_Interp* interp = nullptr;
  std::thread::id gui_thread = std::this_thread::get_id();
  bool window_alive = false;
  bool stop_requested = false;
  std::shared_ptr<detail::PostTarget> post_target;
  std::uint64_t last_timer = 0;
  std::map<std::uint64_t, std::unique_ptr<Timer>> timers;
  std::uint64_t last_command = 0;
  std::multimap<std::string, std::string> owned_commands;  // owner path -> command name

  static void fire(ClientData data) {
    auto* timer = static_cast<Timer*>(data);
    Impl* impl = timer->owner;
    const bool idle = timer->idle;
    auto node = impl->timers.extract(timer->id);  // the timer is done either way
    std::function<void()> fn = std::move(node.mapped()->fn);
    node = {};
    try {
      fn();
    } catch (...) {
      report_callback_error(idle ? "idle callback" : "timer",
                            describe_exception(std::current_exception()));
    }
  }

  static void on_main_window_event(ClientData data, XEvent* event) {
    if (event->type == DestroyNotify) static_cast<Impl*>(data)->window_gone();
  }

  // The window is gone: nothing that was waiting for it runs any more.
  void window_gone() {
    window_alive = false;
    detail::close_post_target(*post_target);
    for (auto& [id, timer] : timers) {
      if (timer->idle) {
        Tcl_CancelIdleCall(&Impl::fire, timer.get());
      } else {
        Tcl_DeleteTimerHandler(timer->token);
      }
    }
    timers.clear();
  }

  TimerId add_timer(bool idle, int delay_ms, std::function<void()> fn) {
    auto timer = std::make_unique<Timer>(Timer{this, ++last_timer, idle, nullptr, std::move(fn)});
    Timer* raw = timer.get();
    if (!window_alive) return TimerId{raw->id};  // never fires: the window is gone
    if (idle) {
      Tcl_DoWhenIdle(&Impl::fire, raw);
    } else {
      raw->token = Tcl_CreateTimerHandler(delay_ms > 0 ? delay_ms : 0, &Impl::fire, raw);
    }
    timers.emplace(raw->id, std::move(timer));
    return TimerId{raw->id};
  }

  // Destroys the window when it still exists, then the interpreter.
  void close() {
    if (!interp) return;
    if (window_alive) {
      Obj words[] = {Obj("destroy"), Obj(".")};
      Tcl_Obj* objv[] = {words[0].get(), words[1].get()};
      Tcl_EvalObjv(interp, 2, objv, TCL_EVAL_GLOBAL);  // a failure leaves it to the deletion below
    }
    if (window_alive) window_gone();
    Tcl_DeleteInterp(interp);
    interp = nullptr;
  }

  Obj result() const { return Obj(Tcl_GetObjResult(interp)); }

  [[noreturn]] void throw_error() const {
    throw TclError(result().str(), error_info_of(interp));
  }
};

Interp::Interp() : impl_(std::make_unique<Impl>()) {
  initialize_process();
  Tcl_Interp* interp = Tcl_CreateInterp();
  impl_->interp = interp;
  // Tk names the application and its class after argv0 and reads options from argv;
  // the program passes none.
  Tcl_SetVar2Ex(interp, "argv0", nullptr, Obj("tarnwick").get(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argv", nullptr, Obj::list({}).get(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argc", nullptr, Obj(0).get(), TCL_GLOBAL_ONLY);
  const bool tcl_beside = use_library_beside_executable(interp, kTclLibrary);
  const bool tk_beside = use_library_beside_executable(interp, kTkLibrary);
  const ScriptLibrary* missing = nullptr;
  bool failed = Tcl_Init(interp) != TCL_OK;
  if (failed) {
    missing = &kTclLibrary;  // Tcl_Init does nothing but load Tcl's scripts
  } else if ((failed = Tk_Init(interp) != TCL_OK)) {
    // Tk's search for its scripts fails with this; a display that cannot be opened does not.
    if (impl_->result().str().starts_with("Can't find a usable ")) missing = &kTkLibrary;
  }
  if (failed) {
    std::string message = impl_->result().str();
    std::string info = error_info_of(interp);
    Tcl_DeleteInterp(interp);
    impl_->interp = nullptr;
    if (missing)
      throw ScriptLibraryMissing(missing_library_text(*missing, missing == &kTclLibrary ? tcl_beside : tk_beside),
                                 message);
    throw WindowCreationError(message, std::move(info));
  }
  impl_->window_alive = true;
  impl_->post_target = detail::open_post_target();
  Tk_CreateEventHandler(Tk_MainWindow(interp), StructureNotifyMask, &Impl::on_main_window_event,
                        impl_.get());
  try {
    install_background_error_handler();
  } catch (...) {
    impl_->close();
    throw;
  }
}

// Errors that reach the event loop from Tcl's side (a widget's -command, a binding, a
// window-manager protocol) are reported on standard error; the loop goes on.
void Interp::install_background_error_handler() {
  add_command(kBackgroundErrorCommand, [](CommandArgs args) {
    std::string text = args.empty() ? std::string("unknown error") : args[0].str();
    if (args.size() > 1) {
      Tcl_Obj* info = nullptr;
      if (Tcl_DictObjGet(nullptr, args[1].get(), Obj("-errorinfo").get(), &info) == TCL_OK && info) {
        text = Obj(info).str();
      }
    }
    report_callback_error("Tcl", text);
    return Obj();
  });
  call({"interp", "bgerror", "", kBackgroundErrorCommand});
}

Interp::~Interp() { impl_->close(); }

Tcl_Interp* Interp::raw() const { return impl_->interp; }

Obj Interp::call(std::initializer_list<Obj> words) {
  return call(std::span<const Obj>(words.begin(), words.size()));
}

Obj Interp::call(std::span<const Obj> words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& word : words) objv.push_back(word.get());
  if (Tcl_EvalObjv(impl_->interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
      TCL_OK) {
    impl_->throw_error();
  }
  return impl_->result();
}

Obj Interp::eval_constant(std::string_view script) {
  Obj text(script);
  if (Tcl_EvalObjEx(impl_->interp, text.get(), TCL_EVAL_GLOBAL) != TCL_OK) impl_->throw_error();
  return impl_->result();
}

std::string Interp::add_command(Command fn, std::string_view owner) {
  std::string name = kCommandPrefix + std::to_string(++impl_->last_command);
  add_command(name, std::move(fn));
  if (!owner.empty()) impl_->owned_commands.emplace(std::string(owner), name);
  return name;
}

std::string Interp::add_callback(std::function<void()> fn, std::string_view owner) {
  return add_command(
      [fn = std::move(fn)](CommandArgs) {
        fn();
        return Obj();
      },
      owner);
}

void Interp::add_command(const std::string& name, Command fn) {
  auto* data = new CommandData{std::make_shared<Command>(std::move(fn))};
  Tcl_CreateObjCommand(impl_->interp, name.c_str(), run_command, data, delete_command_data);
}

void Interp::delete_command(const std::string& name) {
  Tcl_DeleteCommand(impl_->interp, name.c_str());
  std::erase_if(impl_->owned_commands, [&](const auto& entry) { return entry.second == name; });
}

void Interp::release_commands_of(std::string_view widget_path) {
  auto& owned = impl_->owned_commands;
  const auto release = [&](auto first, auto last) {
    for (auto it = first; it != last;) {
      Tcl_DeleteCommand(impl_->interp, it->second.c_str());
      it = owned.erase(it);
    }
  };
  // The owners are sorted by path, so the widget's own commands and those of its
  // descendants ("<path>." and beyond) each form one run of entries.
  const std::string path(widget_path);
  if (path != ".") {
    const auto [first, last] = owned.equal_range(path);
    release(first, last);
  }
  const std::string prefix = path == "." ? "." : path + ".";
  auto first = owned.lower_bound(prefix);
  auto last = first;
  while (last != owned.end() && last->first.starts_with(prefix)) ++last;
  release(first, last);
}

TimerId Interp::after(int delay_ms, std::function<void()> fn) {
  return impl_->add_timer(false, delay_ms, std::move(fn));
}

TimerId Interp::after_idle(std::function<void()> fn) {
  return impl_->add_timer(true, 0, std::move(fn));
}

bool Interp::cancel(TimerId id) {
  auto it = impl_->timers.find(id.value);
  if (it == impl_->timers.end()) return false;
  Impl::Timer* timer = it->second.get();
  if (timer->idle) {
    Tcl_CancelIdleCall(&Impl::fire, timer);
  } else {
    Tcl_DeleteTimerHandler(timer->token);
  }
  impl_->timers.erase(it);
  return true;
}

std::size_t Interp::pending_timers() const { return impl_->timers.size(); }

Poster Interp::poster() const { return Poster(impl_->post_target); }

bool Interp::is_gui_thread() const { return std::this_thread::get_id() == impl_->gui_thread; }

void Interp::run_main_loop() {
  impl_->stop_requested = false;
  while (!impl_->stop_requested && impl_->window_alive) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void Interp::stop_main_loop() { impl_->stop_requested = true; }

bool Interp::do_one_event(bool wait) {
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
}

void Interp::update() { call({"update"}); }

void Interp::update_idletasks() { call({"update", "idletasks"}); }

void Interp::draw_pending() {
  // Tk's "update" ends with a round trip to the X server (XSync) for each pass.
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

void Interp::wait_window(const std::string& path) { call({"tkwait", "window", path}); }

void Interp::destroy_window() {
  if (!impl_->window_alive) return;
  call({"destroy", "."});
}

bool Interp::window_exists() const { return impl_->window_alive; }

}  // namespace tarnwick::tk
