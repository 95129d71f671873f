#include "gui/tarnwick_gui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "support/tk_test.h"
#include "support/x11_close.h"

namespace tarnwick::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kTitle = "Tarnwick - IB Trading Assistant";

class TarnwickGUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scripted = std::make_unique<testing::ScriptedDialogs>();
    dialogs = scripted.get();
    CaptureStdout();
    gui = std::make_unique<TarnwickGUI>(std::move(scripted));
    startup_output = GetCapturedStdout();
  }

  // Runs the main loop, asking for the close `after_ms` into it; the loop must end.
  void run_and_close(int after_ms, std::function<void()> close_request) {
    gui->interp().after(after_ms, std::move(close_request));
    CaptureStdout();
    gui->run();
    closing_output = GetCapturedStdout();
  }

  testing::ScriptedDialogs* dialogs = nullptr;
  std::unique_ptr<TarnwickGUI> gui;
  std::string startup_output;
  std::string closing_output;
};

TEST_F(TarnwickGUITest, StartsWithTitleSizeDefaultPortAndEmptyRegistries) {
  EXPECT_EQ(startup_output, "Initializing Tarnwick GUI\nLoaded port configuration: 7497\n");
  EXPECT_EQ(&gui->dialogs(), dialogs);
  EXPECT_EQ(gui->port, 7497);
  EXPECT_FALSE(gui->is_closing);
  EXPECT_TRUE(gui->positions.empty() && gui->position_key_to_index.empty() &&
              gui->config_frames.empty() && gui->price_labels.empty() &&
              gui->scheduled_tasks.empty());
  EXPECT_FALSE(gui->reconnection_overlay || gui->connection_status_label);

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
  gui->reconnection_overlay = tk::Window::create(gui->interp(), ".overlay");
  run_and_close(30, [this] {
    // What the window manager's close button triggers.
    gui->interp().call({gui->root().protocol("WM_DELETE_WINDOW")});
  });
  EXPECT_EQ(closing_output, "Application closing - cleaning up...\nApplication cleanup complete.\n");
  EXPECT_TRUE(gui->is_closing);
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
  std::string order;
  const auto first = gui->safe_schedule(10, [&] { order += '1'; });
  const auto second = gui->safe_schedule(0, [&] { order += '2'; });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(testing::pump_until(gui->interp(), [&] { return order.size() == 2; }));
  EXPECT_EQ(order, "21");
  EXPECT_EQ(gui->scheduled_tasks, (std::vector<tk::TimerId>{*first, *second}));

  gui->is_closing = true;
  bool refused_ran = false;
  EXPECT_FALSE(gui->safe_schedule(0, [&] { refused_ran = true; }));
  EXPECT_EQ(gui->scheduled_tasks.size(), 2u);
  gui->interp().update();
  EXPECT_FALSE(refused_ran);
}

TEST_F(TarnwickGUITest, WindowIconIsSkippedWhenAbsentAndReportedWhenUnusable) {
  testing::TempDir dir;
  CaptureStdout();
  gui->set_window_icon_from(dir.path());
  EXPECT_EQ(GetCapturedStdout(), "");

  std::ofstream(dir / "icon.ico") << "not an icon";
  CaptureStdout();
  gui->set_window_icon_from(dir.path());
  const std::string line = GetCapturedStdout();
  EXPECT_TRUE(line.starts_with("Could not set window icon: ")) << line;
  EXPECT_THAT(line, HasSubstr("icon.ico"));
  EXPECT_TRUE(gui->interp().window_exists());
}

}  // namespace
}  // namespace tarnwick::gui
