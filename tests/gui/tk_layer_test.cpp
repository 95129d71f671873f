/*
 * Drives the C++ layer over Tcl/Tk against a live interpreter: values, commands, timers, posted
 * tasks, variables, bindings, window settings and message boxes. Most tests share a fixture that
 * sets a trap, a command that counts its runs and a variable with a telling value, so text that
 * gets evaluated leaves a trace. Callbacks mostly append a letter or raise a counter, and the test
 * then runs the event loop and compares what was left behind. The last two tests do without the
 * fixture and cover starting up: a display that can't be reached and the choice of a script
 * folder.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <thread>
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/tk/dialogs.h"
#include "gui/tk/errors.h"
#include "gui/tk/interp.h"
#include "gui/tk/script_library.h"
#include "gui/tk/variable.h"
#include "gui/tk/widget.h"
#if defined(_WIN32)
#include "platform/win_text.h"
#endif
#include "support/temp_dir.h"
#include "support/tk_test.h"

namespace tarnwick::tk {
namespace {

using testing::TkTest;

// Text that Tcl would act on if it were ever parsed as a script.
const std::vector<std::string>& hostile_texts() {
  // The NUL text is given its length, 10 bytes (3 + 1 + 6), because the constructor without a
  // length would stop at the NUL and leave just "nul". The "-text" entry could be mistaken for an
  // option name, and the last two check that empty and blank texts survive unchanged.
  static const std::vector<std::string> texts = {
      "[exit 3]", "[pwn]",  "$x", "${x}", "{", "}", "\\", "\"quoted\" ; pwn", "-text",
      "a\nb\tc",  "é €",     "😀 astral", std::string("nul\0inside", 10), "", "  "};
  return texts;
}

class TkLayer : public TkTest {
 protected:
  // The base set-up has to come first, since the trap is registered on the interpreter it
  // provides.
  void SetUp() override {
    TkTest::SetUp();
    interp->add_command("pwn", [this](CommandArgs) {
      ++pwned;
      return Obj();
    });
    // If "$x" were substituted, a widget would show this word in place of the two characters.
    interp->call({"set", "x", "substituted"});
  }
  // Counts runs of the trap command; tests that handle hostile text expect it to stay 0.
  int pwned = 0;
};

TEST_F(TkLayer, HostileTextShowsAsTextInLabelsEntriesAndCallbackWords) {
  Widget label = Widget::create(*interp, "ttk::label", ".l");
  Widget entry = Widget::create(*interp, "ttk::entry", ".e");
  std::vector<std::string> received;
  const std::string receiver = interp->add_command([&](CommandArgs args) {
    for (const Obj& arg : args) received.push_back(arg.str());
    return Obj();
  });
  for (const std::string& text : hostile_texts()) {
    label.configure({"-text", text});
    EXPECT_EQ(label.cget("-text").str(), text);
    // The entry still holds the previous text, and inserting at 0 would put the new one in front
    // of it.
    entry.call("delete", {0, "end"});
    entry.call("insert", {0, text});
    EXPECT_EQ(entry.call("get").str(), text);
    // Data carried inside a callback script is one list word.
    received.clear();
    // The script is built as a Tcl list, which quotes the text as needed. Joined with a space
    // instead, "[pwn]" would run the trap and "a\nb\tc" would fall apart at its white space.
    Widget button = Widget::create(*interp, "ttk::button", Widget::child_path(root_window(*interp)),
                                   {"-command", Obj::list({receiver, text})});
    button.call("invoke");
    // Comparing with a vector of one element also catches a text that arrived split into several
    // words.
    EXPECT_EQ(received, std::vector<std::string>{text});
    button.destroy();
  }
  // Lets pending events and redraws run, so that a late evaluation would still be counted before
  // the check.
  interp->update();
  EXPECT_EQ(pwned, 0);
}

TEST_F(TkLayer, ValuesConvertBothWays) {
  EXPECT_EQ(Obj(42).to_int(), 42);
  EXPECT_EQ(Obj("-7").to_int(), -7);
  EXPECT_DOUBLE_EQ(Obj("152.5").to_double(), 152.5);
  EXPECT_TRUE(Obj("yes").to_bool());
  // The whole text has to be a number; a leading digit is not enough.
  EXPECT_THROW(Obj("4x").to_int(), TclError);
  // The space and the lone brace need quoting inside a list, so getting three elements back shows
  // that building and splitting agree.
  const std::vector<Obj> items = Obj::list({"a b", "{", 3}).elements();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].str(), "a b");
  EXPECT_EQ(items[1].str(), "{");
  EXPECT_EQ(items[2].to_int(), 3);
}

TEST_F(TkLayer, FailedCallsThrowWithTheInterpreterMessage) {
  try {
    interp->call({"no_such_command", "arg"});
    FAIL() << "no error";
  } catch (const TclError& e) {
    EXPECT_STREQ(e.what(), "invalid command name \"no_such_command\"");
    // The message names just the command; the error info also carries the call with its arguments,
    // which is what helps to find the caller.
    EXPECT_NE(e.error_info().find("no_such_command arg"), std::string::npos);
  }
  // A C++ exception inside a command becomes a Tcl error of that command.
  const std::string cmd = interp->add_command([](CommandArgs) -> Obj { throw std::runtime_error("bad input"); });
  try {
    interp->call({cmd});
    FAIL() << "no error";
  } catch (const TclError& e) {
    // The exception's type is put before its text, so the origin can still be told once the error
    // has passed through Tcl.
    EXPECT_STREQ(e.what(), "std::runtime_error: bad input");
  }
}

TEST_F(TkLayer, TimersFireInDeadlineOrderAndCancelOnce) {
  std::string order;
  // (Delays far apart from the zero ones: a loaded machine may pause between these lines.)
  interp->after(500, [&] { order += 'a'; });
  interp->after(250, [&] { order += 'b'; });
  const TimerId cancelled = interp->after(300, [&] { order += 'x'; });
  const TimerId zero = interp->after(0, [&] { order += 'z'; });
  interp->after(0, [&] { order += 'y'; });
  const TimerId idle = interp->after_idle([&] { order += 'i'; });
  const TimerId cancelled_idle = interp->after_idle([&] { order += 'X'; });
  // Five timers and two idle calls: both kinds count as pending.
  EXPECT_EQ(interp->pending_timers(), 7u);
  EXPECT_TRUE(interp->cancel(cancelled));
  EXPECT_FALSE(interp->cancel(cancelled));
  EXPECT_TRUE(interp->cancel(cancelled_idle));
  // A default id stands for no timer, so cancelling it is harmless and reports false.
  EXPECT_FALSE(interp->cancel(TimerId{}));
  // Timers and idle calls draw on ids that grow in arming order.
  EXPECT_LT(zero, idle);
  EXPECT_EQ(zero.str(), "after#" + std::to_string(zero.value));

  // Seven were armed and two cancelled, which leaves five letters to wait for.
  ASSERT_TRUE(pump_until([&] { return order.size() == 5; }));
  // Deadline order; equal deadlines keep arming order. When the idle call runs
  // relative to the timers depends on when the loop first finds itself idle.
  EXPECT_LT(order.find('z'), order.find('y'));
  EXPECT_LT(order.find('y'), order.find('b'));
  EXPECT_LT(order.find('b'), order.find('a'));
  EXPECT_NE(order.find('i'), std::string::npos);
  EXPECT_FALSE(interp->cancel(zero));  // already fired
  EXPECT_EQ(interp->pending_timers(), 0u);
}

// Each way a callback is reached from the main loop: the error is reported on standard
// error and the next callback still runs.
TEST_F(TkLayer, AnErrorEscapingACallbackIsReportedAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can't capture anything; the throwing command's name
    // is handed in as an argument instead.
    void (*arm)(Interp&, const std::string& thrower);
    const char* expected;
  };
  const Case cases[] = {
      {"timer", [](Interp& ip, const std::string&) { ip.after(0, [] { throw std::runtime_error("boom-timer"); }); },
       "std::runtime_error: boom-timer"},
      {"idle", [](Interp& ip, const std::string&) { ip.after_idle([] { throw std::logic_error("boom-idle"); }); },
       "std::logic_error: boom-idle"},
      {"post", [](Interp& ip, const std::string&) { ip.post([] { throw std::runtime_error("boom-post"); }); },
       "std::runtime_error: boom-post"},
      {"widget command",
       [](Interp& ip, const std::string& thrower) {
         Widget::create(ip, "ttk::button", ".b", {"-command", thrower});
         // The button is invoked from a Tcl timer so that the error arises under the event loop.
         // Invoked directly, it would come back to this call as a TclError and not be reported as
         // a callback's.
         ip.call({"after", 0, Obj::list({".b", "invoke"})});
       },
       "std::runtime_error: boom-command"},
      {"window event",
       [](Interp& ip, const std::string& thrower) {
         ip.call({"bind", ".", "<<Boom>>", thrower});
         // Placed at the tail of the queue, the event is handled by the loop later and not inside
         // this call.
         ip.call({"event", "generate", ".", "<<Boom>>", "-when", "tail"});
       },
       "std::runtime_error: boom-command"},
      {"tcl script", [](Interp& ip, const std::string&) { ip.eval("after 0 {error boom-script}"); },
       "boom-script"},
  };
  const std::string thrower =
      interp->add_command([](CommandArgs) -> Obj { throw std::runtime_error("boom-command"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool later_ran = false;
    ::testing::internal::CaptureStderr();
    c.arm(*interp, thrower);
    // Serves as the proof that the loop survived: it is armed after the failing callback and has
    // to run all the same.
    interp->after(20, [&] { later_ran = true; });
    const bool done = pump_until([&] { return later_ran; });
    // A loop slower than the later timer (under Wine) may have run it first: whatever is
    // still pending, idle work included, runs before the capture is read.
    interp->update();
    // The capture is ended before the assertion on done, which may leave the function and would
    // otherwise keep standard error redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_NE(err.find("Exception in Tk callback"), std::string::npos) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    // One case alone creates this button. Tk's destroy accepts a path that does not exist, so the
    // other cases pass through here unharmed.
    interp->call({"destroy", ".b"});
  }
}

TEST_F(TkLayer, MainLoopEndsWhenStoppedOrWhenTheWindowGoes) {
  // Armed beforehand because the main loop blocks until something inside it ends it.
  interp->after(5, [&] { interp->stop_main_loop(); });
  interp->run_main_loop();
  EXPECT_TRUE(interp->window_exists());

  bool late_timer_ran = false;
  // Far beyond the test's length: if a pending timer could keep the loop alive, the second run
  // would not end promptly.
  interp->after(10000, [&] { late_timer_ran = true; });
  interp->after(5, [&] { interp->destroy_window(); });
  interp->run_main_loop();
  EXPECT_FALSE(interp->window_exists());
  EXPECT_EQ(interp->pending_timers(), 0u);  // what waited for the window is dropped
  interp->after(0, [&] { late_timer_ran = true; });  // armed on a window that is gone
  EXPECT_EQ(interp->pending_timers(), 0u);
  interp->update();
  EXPECT_FALSE(late_timer_ran);
}

TEST_F(TkLayer, PostsAfterTheWindowIsGoneAreDroppedAndFreed) {
  auto alive = std::make_shared<int>(0);
  // The closure holds a copy of the shared pointer. Once the test drops its own, an expired watch
  // proves that the closure itself was destroyed and not just skipped.
  std::weak_ptr<int> queued_watch = alive;
  bool ran = false;
  ASSERT_TRUE(interp->post([&ran, keep = alive] { ran = true; }));  // queued, not yet run
  // Taken while the window still exists, to show that a poster may outlive it and then refuses
  // work by returning false.
  Poster poster = interp->poster();
  interp->destroy_window();
  alive.reset();
  EXPECT_TRUE(queued_watch.expired());  // the queued closure was freed with the window

  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_watch = late;
  // The pointer is moved in, so the closure is its sole owner; a refused post that kept the
  // closure would keep the watch alive.
  EXPECT_FALSE(poster.post([&ran, keep = std::move(late)] { ran = true; }));
  EXPECT_TRUE(late_watch.expired());
  interp->update();
  EXPECT_FALSE(ran);
}

TEST_F(TkLayer, PostsWaitThroughUpdateIdletasksAndRunInOrderInsideNestedLoops) {
  std::string order;
  interp->post([&] { order += 'a'; });
  // Runs idle work alone. Posted tasks must not slip in here, or a mere redraw could start
  // unrelated code halfway through a method.
  interp->update_idletasks();
  EXPECT_EQ(order, "");
  interp->update();
  EXPECT_EQ(order, "a");

  Window dialog = Window::create(*interp, ".dialog");
  interp->post([&] { order += 'b'; });
  interp->post([&] {
    order += 'c';
    dialog.destroy();
  });
  interp->post([&] { order += 'd'; });
  // The wait ends when the third letter's task destroys the dialog. The task for d is still queued
  // then and runs in the later update, hence "abc|d" with the bar marking the return from the
  // wait.
  interp->wait_window(dialog.path());  // the nested loop runs the posts
  order += '|';
  interp->update();
  EXPECT_EQ(order, "abc|d");
}

TEST_F(TkLayer, CommandsGoWithTheirOwnerWidget) {
  Widget frame = Widget::create(*interp, "ttk::frame", ".f");
  Widget button = Widget::create(*interp, "ttk::button", ".f.b");
  int clicks = 0;
  button.configure({"-command", button.command([&] { ++clicks; })});
  const std::string kept = interp->add_callback([] {});
  // The second argument names the owning widget, and the command is deleted along with it. The
  // button goes when its parent frame is destroyed, so this command goes too, while the one
  // without an owner stays.
  const std::string owned = interp->add_callback([] {}, ".f.b");
  button.call("invoke");
  EXPECT_EQ(clicks, 1);

  // A command may destroy its own widget (and so delete itself) while it runs.
  const std::string self_destroying = interp->add_callback([&] { frame.destroy(); }, ".f");
  // The running command is deleted by its own body, so its closure has to stay alive until the
  // call returns.
  interp->call({self_destroying});
  EXPECT_FALSE(frame.exists());
  EXPECT_EQ(interp->call({"info", "commands", owned}).str(), "");
  EXPECT_EQ(interp->call({"info", "commands", self_destroying}).str(), "");
  EXPECT_EQ(interp->call({"info", "commands", kept}).str(), kept);
}

TEST_F(TkLayer, VariablesHoldAnyTextAndReportEveryWrite) {
  const Variable first = Variable::create(*interp, "v", "start");
  const Variable second = Variable::create(*interp, "v", "");
  // Both were created with the same base name; sharing one Tcl variable would make them overwrite
  // each other.
  EXPECT_NE(first.name(), second.name());
  int writes = 0;
  first.on_write([&] { ++writes; });
  Widget entry = Widget::create(*interp, "ttk::entry", ".e", {"-textvariable", first.name()});
  EXPECT_EQ(entry.call("get").str(), "start");
  for (const std::string& text : hostile_texts()) {
    first.set(text);
    EXPECT_EQ(first.get(), text);
    EXPECT_EQ(entry.call("get").str(), text);
  }
  entry.call("insert", {"end", "!"});  // typing writes the variable too
  // One write for each text set and one for the typed character: 15 + 1 = 16. The initial value is
  // not counted, as it was set before the watcher was added.
  EXPECT_EQ(writes, static_cast<int>(hostile_texts().size()) + 1);
  EXPECT_EQ(pwned, 0);
}

TEST_F(TkLayer, AFinalBindingKeepsTheClassBindingsFromRunning) {
  Widget entry = Widget::create(*interp, "entry", ".e");
  Widget other = Widget::create(*interp, "entry", ".o");
  entry.pack();
  other.pack();
  interp->update();
  // Generated key events go to the window with the focus, so it is forced here without relying on
  // a window manager.
  interp->call({"focus", "-force", ".e"});
  interp->update();
  std::vector<std::string> keys;
  entry.bind_final("<KeyPress>", [&](CommandArgs args) { keys.push_back(args[0].str()); }, {"%K"});
  for (const char* key : {"a", "<Tab>"}) {
    // A plain key is wrapped, so "a" becomes "<KeyPress-a>", while "<Tab>" already is an event
    // pattern and passes as it stands.
    interp->call({"event", "generate", ".e", key[0] == '<' ? std::string(key) : std::string("<KeyPress-") + key + ">"});
    interp->update();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "Tab"}));
  EXPECT_EQ(entry.call("get").str(), "");                      // the class binding would insert
  EXPECT_EQ(interp->call({"focus"}).str(), ".e");              // "all" would move the focus on
}

TEST_F(TkLayer, WindowManagerSettingsAndWinfo) {
  Window root = root_window(*interp);
  root.title("Title [pwn] $x");
  root.geometry("320x240");
  bool closed = false;
  root.protocol("WM_DELETE_WINDOW", [&] { closed = true; });
  interp->update();
  EXPECT_EQ(root.title(), "Title [pwn] $x");
  EXPECT_EQ(root.winfo("width").to_int(), 320);
  EXPECT_EQ(root.winfo("height").to_int(), 240);
  EXPECT_TRUE(root.geometry().starts_with("320x240"));
  // Reading the protocol back gives the handler's script, so calling it does what a close request
  // would.
  interp->call({root.protocol("WM_DELETE_WINDOW")});
  EXPECT_TRUE(closed);
  EXPECT_TRUE(root.exists());  // the protocol handler replaced the default destroy

  Window top = Window::create(*interp, ".top");
  top.transient(root);
  top.resizable(false, false);
  EXPECT_EQ(top.wm("resizable").str(), "0 0");
  top.grab_set();
  EXPECT_EQ(interp->call({"grab", "current"}).str(), ".top");
  top.grab_release();
  // A failure of the window manager command has to reach the caller as an exception, so that the
  // caller can decide whether a missing icon matters.
  EXPECT_THROW(root.iconbitmap("/nonexistent/icon.ico"), TclError);
  EXPECT_EQ(pwned, 0);
}

struct DialogCase {
  MessageKind kind;
  const char* button;
  const char* answer;
  // GoogleTest finds this by argument-dependent lookup and prints the button's name in place of
  // the struct's raw bytes.
  friend void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.button; }
};

// Built on the trap fixture, so a title or message evaluated as a script is noticed here as well.
class TkDialogsTest : public TkLayer, public ::testing::WithParamInterface<DialogCase> {};

#if defined(_WIN32)
// Waits up to ten seconds for the system's message box titled `title`, keeps its title and
// text, and presses its button `button` ("ok", "yes", "no").
void press_native_box(const std::string& title, const std::string& button, std::string& shown_title,
                      std::string& shown_message) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HWND box = nullptr;
  while (!(box = FindWindowW(L"#32770", platform::win::widen(title).c_str()))) {
    // On giving up, both output strings stay empty, and the comparisons in the test then fail.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto text_of = [](HWND window) {
    // One extra place for the terminating zero that GetWindowTextW writes; the count it returns
    // leaves the zero out, so the resize cuts it off again. "Title [pwn]" needs 12 places and ends
    // up with 11.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    std::string narrow = platform::win::narrow(text);
    // Removes just the carriage return of each pair, so the text compares equal to the one passed
    // in with bare newlines.
    for (std::size_t at; (at = narrow.find("\r\n")) != std::string::npos;) narrow.erase(at, 1);
    return narrow;
  };
  shown_title = text_of(box);
  shown_message = text_of(GetDlgItem(box, 0xFFFF));  // the box's text
  const int id = button == "yes" ? IDYES : button == "no" ? IDNO : IDOK;
  // Posted, not sent, so this thread does not wait for the box to handle the click.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
}
#endif

TEST_P(TkDialogsTest, ShowsTheTextAsGivenAndReturnsThePressedButton) {
  const DialogCase c = GetParam();
  TkDialogs dialogs(*interp);
  std::string shown_title, shown_message;
#if defined(_WIN32)
  // Tk's message box on Windows is the system's own: a thread finds it by its title, reads
  // it and presses the button.
  std::thread presser([&] { press_native_box("Title [pwn]", c.button, shown_title, shown_message); });
#else
  // The box's nested loop runs posted tasks: read it and press the button.
  interp->post([&] {
    // The path Tk's own scripted message box uses when its parent is the root window; its message
    // label and buttons are children of it.
    const std::string box = ".__tk__messagebox";
    shown_title = Window(*interp, box).title();
    shown_message = interp->call({box + ".msg", "cget", "-text"}).str();
    interp->call({box + "." + c.button, "invoke"});
  });
#endif
  // Blocks until a button is pressed, which is why the reader that presses it had to be set up
  // first.
  const std::string answer = dialogs.show({c.kind, "Title [pwn]", "Body $x {\n[exit 3]", {}, {}});
#if defined(_WIN32)
  // The thread writes the two strings by reference, so it must have finished before they are
  // compared.
  presser.join();
#endif
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(shown_title, "Title [pwn]");
  EXPECT_EQ(shown_message, "Body $x {\n[exit 3]");
  EXPECT_EQ(pwned, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TkDialogsTest,
                         ::testing::Values(DialogCase{MessageKind::error, "ok", "ok"},
                                           DialogCase{MessageKind::info, "ok", "ok"},
                                           DialogCase{MessageKind::yes_no, "yes", "yes"},
                                           DialogCase{MessageKind::yes_no, "no", "no"}));

TEST(TkStartup, NoDisplayThrowsWithTksMessage) {
#if defined(_WIN32)
  // Skipping returns from the test, so the X11 part below does not run on Windows.
  GTEST_SKIP() << "a display to connect to is X11's own";
#endif
  testing::ScopedEnv display("DISPLAY", ":987");
  try {
    Interp broken;
    FAIL() << "window made without a display";
  } catch (const WindowCreationError& e) {
    EXPECT_STREQ(e.what(), "couldn't connect to display \":987\"");
  }
}

// The folder a stray TCL_LIBRARY names (another program's older Tcl) is not taken over the
// program's own: only the scripts of this very version count.
TEST(TkStartup, AScriptFolderCountsOnlyWithThisVersionsStartScript) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;  // the start script's text; nullptr: there is none
    bool usable;
  };
  const Case cases[] = {
      {"this version", "# init.tcl\nif {[info commands package] == \"\"} {error x}\npackage require -exact Tcl 8.6.13\n",
       true},
      {"spaced as Tk writes it", "package  require -exact  Tcl \t8.6.13\r\n", true},
      {"an older Tcl", "package require -exact Tcl 8.5.19\n", false},
      {"another patch level", "package require -exact Tcl 8.6.12\n", false},
      {"another package's", "package require -exact Tk 8.6.13\n", false},
      {"no version asked for", "package require Tcl 8.6\n", false},
      {"an empty script", "", false},
      {"no start script", nullptr, false},
  };
  // Gives each case a folder of its own, so the script from one case can't be found by the case
  // that has none.
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path folder = dir.path() / ("tcl" + std::to_string(++n));
    std::filesystem::create_directories(folder);
    // An empty text still writes a file, while a null pointer writes none; the two cases differ
    // just in that.
    if (c.script) testing::write_file(folder / "init.tcl", c.script);
    EXPECT_EQ(is_script_library_of(folder, "init.tcl", "Tcl", "8.6.13"), c.usable) << c.name;
  }
  // A folder that does not exist is answered with false, not with an exception from the file
  // system.
  EXPECT_FALSE(is_script_library_of(dir.path() / "missing", "init.tcl", "Tcl", "8.6.13"));
}

}  // namespace
}  // namespace tarnwick::tk
