#include "gui/tarnwick_gui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "gui/start_refusal.h"
#include "support/file_errors.h"
#include "support/temp_dir.h"
#include "support/tk_test.h"
#include "support/x11_close.h"
#include "window_fixture.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tarnwick::gui::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kTitle = "Tarnwick - IB Trading Assistant";

class TarnwickGUITest : public WindowTest {
 protected:
  void SetUp() override {
    port = unused_port();
    write_port(port);
    open_window();
  }

  // Runs the main loop, asking for the close `after_ms` into it; the loop must end.
  void run_and_close(int after_ms, std::function<void()> close_request) {
    gui->interp().after(after_ms, std::move(close_request));
    const std::size_t mark = console().size();
    gui->run();
    closing_output = console().substr(mark);
  }

  int port = 0;
  std::string closing_output;
};

TEST_F(TarnwickGUITest, StartsWithTitleSizeTheLoadedPortAndEmptyRegistries) {
  const std::string startup = console();
  EXPECT_THAT(startup, StartsWith("Initializing Tarnwick GUI\nLoaded port configuration: " +
                                  std::to_string(port) + "\n"));
  EXPECT_THAT(startup, HasSubstr("\nScheduled daily update checks\n"));
  EXPECT_EQ(gui->port, port);
  EXPECT_FALSE(gui->is_closing());
  EXPECT_TRUE(gui->positions().empty() && gui->position_key_to_index().empty() &&
              gui->position_keys().empty() && gui->panels().empty());
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_TRUE(gui->connection_status_label);
  EXPECT_TRUE(gui->ib_app);

  gui->interp().update();
  EXPECT_EQ(gui->root().title(), kTitle);
  EXPECT_TRUE(gui->root().geometry().starts_with("1200x800+")) << gui->root().geometry();
  EXPECT_EQ(gui->root().winfo("width").to_int(), 1200);
  EXPECT_EQ(gui->root().winfo("height").to_int(), 800);
  EXPECT_NE(gui->root().protocol("WM_DELETE_WINDOW"), "");
}

TEST_F(TarnwickGUITest, CloseRequestRunsTheShutdownAndEndsTheMainLoop) {
  bool recorded_ran = false;
  ASSERT_TRUE(gui->safe_schedule(60000, [&] { recorded_ran = true; }));
  // Closed once the overlay is up (the broker is not there), however long the failed
  // connection takes on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::function<void()> close_once_overlaid = [&] {
    if (!gui->reconnection_overlay && std::chrono::steady_clock::now() < deadline) {
      gui->interp().after(20, close_once_overlaid);
      return;
    }
    EXPECT_TRUE(gui->reconnection_overlay);  // (closed either way: the main loop ends)
    // What the window manager's close button triggers.
    gui->interp().call({gui->root().protocol("WM_DELETE_WINDOW")});
  };
  run_and_close(20, close_once_overlaid);
  // After the overlay's alarm, the shutdown's two lines and nothing between them.
  EXPECT_THAT(closing_output, ::testing::EndsWith("\nApplication closing - cleaning up...\nApplication cleanup complete.\n"));
  EXPECT_TRUE(gui->is_closing());
  EXPECT_TRUE(gui->scheduled_tasks.empty());
  EXPECT_FALSE(gui->reconnection_overlay);
  EXPECT_FALSE(gui->interp().window_exists());
  EXPECT_FALSE(recorded_ran);
}

TEST_F(TarnwickGUITest, ARealWindowManagerCloseMessageEndsTheMainLoop) {
  bool sent = false;
  run_and_close(100, [&] { sent = testing::send_close_request(kTitle, std::chrono::seconds(5)); });
  EXPECT_TRUE(sent);
  EXPECT_THAT(closing_output, HasSubstr("Application cleanup complete.\n"));
  EXPECT_FALSE(gui->interp().window_exists());
}

TEST_F(TarnwickGUITest, SafeScheduleRecordsInOrderKeepsFiredIdsAndRefusesWhileClosing) {
  const std::vector<tk::TimerId> before = gui->scheduled_tasks;
  std::string order;
  const auto first = gui->safe_schedule(10, [&] { order += '1'; });
  const auto second = gui->safe_schedule(0, [&] { order += '2'; });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, "21");
  ASSERT_GE(gui->scheduled_tasks.size(), before.size() + 2);
  EXPECT_EQ(gui->scheduled_tasks[before.size()], *first);
  EXPECT_EQ(gui->scheduled_tasks[before.size() + 1], *second);

  gui->set_closing(true);
  const std::size_t recorded = gui->scheduled_tasks.size();
  bool refused_ran = false;
  EXPECT_FALSE(gui->safe_schedule(0, [&] { refused_ran = true; }));
  EXPECT_EQ(gui->scheduled_tasks.size(), recorded);
  gui->interp().update();
  EXPECT_FALSE(refused_ran);
}

TEST_F(TarnwickGUITest, WindowIconIsSkippedWhenAbsentAndReportedWhenUnusable) {
  testing::TempDir dir;
  std::size_t mark = console().size();
  gui->set_window_icon_from(dir.path());
  EXPECT_EQ(console().substr(mark), "");

  std::ofstream(dir / "icon.ico") << "not an icon";
  mark = console().size();
  gui->set_window_icon_from(dir.path());
  const std::string line = console().substr(mark);
#if defined(_WIN32)
  // Tk on Windows falls back to the shell's icon for a file it cannot read as one: nothing to report.
  EXPECT_EQ(line, "");
#else
  EXPECT_TRUE(line.starts_with("Could not set window icon: ")) << line;
  EXPECT_THAT(line, HasSubstr("icon.ico"));
#endif
  EXPECT_TRUE(gui->interp().window_exists());
}

// A strategy file that cannot be opened ends the start with a box that names the file, the
// system's reason and what to do, shown on its own before the window; nothing is written over
// what stands at the path. The cases differ only in what stands there.
struct UnopenableFileCase {
  const char* what;
  // Makes the obstacle under `home` and returns the strategy file's path.
  std::function<std::filesystem::path(const std::filesystem::path& home)> make;
  std::string reason;
};

class StrategyFileAtStartTest : public WindowTest {};

TEST_F(StrategyFileAtStartTest, AFileThatCannotBeOpenedIsNamedInABoxAndTheStartEnds) {
  namespace fs = std::filesystem;
  std::vector<UnopenableFileCase> cases = {
      {"a folder in its place",
       [](const fs::path& home) {
         fs::create_directories(home / "in_place" / "strategy_state.json");
         return home / "in_place" / "strategy_state.json";
       },
       tarnwick::testing::kDirectoryInPlaceOfFile},
  };
#if !defined(_WIN32)
  cases.push_back({"a file where its folder should be",
                   [](const fs::path& home) {
                     std::ofstream(home / "not_a_folder") << "x";
                     return home / "not_a_folder" / "strategy_state.json";
                   },
                   "[Errno 20] Not a directory"});
  // Root may read any file: the case needs a user bound by the file's rights.
  if (::geteuid() != 0)
    cases.push_back({"no right to read it",
                     [](const fs::path& home) {
                       std::ofstream(home / "locked.json") << "{}";
                       fs::permissions(home / "locked.json", fs::perms::none);
                       return home / "locked.json";
                     },
                     "[Errno 13] Permission denied"});
#endif
  for (const UnopenableFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_port(unused_port());
    const fs::path file = c.make(home.path());
    std::error_code ec;
    const fs::file_type before = fs::symlink_status(file, ec).type();
    TarnwickGUIOptions options;
    auto scripted = std::make_unique<testing::ScriptedDialogs>();
    std::vector<tk::MessageRequest> shown;  // the scripted boxes go with the window
    scripted->while_open([&](const tk::MessageRequest& request) { shown.push_back(request); });
    options.dialogs = std::move(scripted);
    options.delays = kQuickDelays;
    options.console = &console_out;
    options.engine.strategy_file = file.string();
    EXPECT_THROW(TarnwickGUI{std::move(options)}, StartRefused);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, tk::MessageKind::error);
    EXPECT_EQ(shown[0].title, "Tarnwick cannot start");
    EXPECT_EQ(shown[0].message,
              "The strategy file could not be opened:\n\n" + file.string() + "\n\n" + c.reason +
                  "\n\nTarnwick keeps your strategies in this file and does not start without reading it, "
                  "so that no saved strategy is lost or written over. Nothing was sent to the broker.\n\n"
                  "What to do: make that path a file you may read and write - move or rename a folder "
                  "that stands in its place, or give your user the right to read and write the file and "
                  "its folder - then start Tarnwick again.");
    EXPECT_THAT(console(), HasSubstr("❌ Error loading strategy state: " + c.reason));
    EXPECT_EQ(fs::symlink_status(file, ec).type(), before);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

}  // namespace
}  // namespace tarnwick::gui::test
