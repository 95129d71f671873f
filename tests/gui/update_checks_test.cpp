// The window's update checks against the simulated broker and a local HTTPS server on
// 127.0.0.1 whose test CA the checker is given: the check's console lines, the dialog
// that follows, the window staying live while a server trickles, and the daily chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"
#include "updater/https_test_server.h"
#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kManifest =
    R"({"latest_version": "v15122025", "download_url": "https://example.com/Tarnwick-v15122025.exe",
        "release_notes": ["Faster start"]})";

class UpdateChecks : public WindowTest {
 protected:
  void SetUp() override {
    certs = testing::make_test_certificates(cert_dir.path());
    server = std::make_unique<testing::HttpsTestServer>(certs.server_cert, certs.server_key);
    updater_options.manifest_url = server->base() + "/manifest.json";
    updater_options.ca_file = certs.ca_file.string();
    updater_options.request_timeout = 8s;  // room for a loaded machine
    updater_options.open_browser = [this](const std::string& url) {
      opened.push_back(url);
      return platform::Status::success();
    };
  }
  void TearDown() override {
    WindowTest::TearDown();
    server.reset();
  }

  // The update dialogs open now, by their paths.
  std::vector<std::string> update_dialogs() {
    std::vector<std::string> found;
    for (const tk::Obj& child : gui->interp().call({"winfo", "children", "."}).elements()) {
      const std::string path = child.str();
      if (gui->interp().call({"winfo", "toplevel", path}).str() == path &&
          gui->interp().call({"wm", "title", path}).str() == "Update Available")
        found.push_back(path);
    }
    return found;
  }

  // Whether the console holds the `expected` lines in this order; the window's other work
  // (portfolio updates from the broker) may write lines between them.
  bool lines_in_order(const std::vector<std::string>& expected) {
    std::size_t matched = 0;
    std::istringstream in(console());
    for (std::string line; matched < expected.size() && std::getline(in, line);) {
      if (line == expected[matched]) ++matched;
    }
    return matched == expected.size();
  }

  testing::TempDir cert_dir;
  testing::TestCertificates certs;
  std::unique_ptr<testing::HttpsTestServer> server;
  std::vector<std::string> opened;
};

TEST_F(UpdateChecks, ANewerReleaseOpensTheDialogWhoseButtonOpensTheDownload) {
  server->route("/manifest.json", testing::Reply{.status = 200, .body = kManifest});
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(count_lines("Auto-updater initialized with version: v01112025"), 1);

  gui->check_for_updates_safe();
  ASSERT_TRUE(pump_until([&] { return count_lines("Update available: v15122025") == 1; }));
  const auto reported = std::chrono::steady_clock::now();
  // The check's lines in order; the window's other work may write between them.
  const std::string banner(60, '=');
  EXPECT_TRUE(lines_in_order({"", "Checking for updates...", "", banner, "UPDATE CHECK: Starting...",
                              "Current version: v01112025",
                              "Fetching update manifest from " + server->base() + "/manifest.json",
                              "Manifest fetched successfully: v15122025", "Latest version available: v15122025",
                              "Is newer version available: True",
                              "UPDATE CHECK: New version available and should notify user", banner, "",
                              "Update available: v15122025"}))
      << console();

  ASSERT_TRUE(pump_until([&] { return !update_dialogs().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - reported, 400ms);
  const std::string dialog = update_dialogs().front();

  // The next check within a day does not fetch.
  gui->check_for_updates_safe();
  EXPECT_EQ(count_lines("UPDATE CHECK: Skipping (checked recently)"), 1);
  EXPECT_EQ(count_lines("No updates available or check was skipped"), 1);
  EXPECT_EQ(server->requests().size(), 1u);

  // A check that reports the release again opens a second dialog, which takes the grab.
  testing::write_file(app_dir() / "update_preferences.json", "{\"last_check_time\": null}");
  gui->check_for_updates_safe();
  EXPECT_EQ(count_lines("Using cached manifest"), 1);
  ASSERT_TRUE(pump_until([&] { return update_dialogs().size() == 2; }));
  const std::string second = update_dialogs().back() == dialog ? update_dialogs().front() : update_dialogs().back();
  EXPECT_EQ(gui->interp().call({"grab", "current"}).str(), second);
  gui->interp().call({"destroy", second});

  gui->interp().call({dialog + ".buttons.download", "invoke"});
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/Tarnwick-v15122025.exe"});
  EXPECT_TRUE(saw_status("Opening download for v15122025..."));
  EXPECT_TRUE(update_dialogs().empty());
}

TEST_F(UpdateChecks, TheWindowStaysLiveWhileTheServerTrickles) {
  server->route("/manifest.json", testing::Reply{.status = 200, .body = kManifest, .trickle = 1s});
  updater_options.request_timeout = 1500ms;
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());

  const auto start = std::chrono::steady_clock::now();
  gui->check_for_updates_safe();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the check waited for the server";

  // Timers and the broker's work keep running while the request waits.
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    if (count_lines("Update check timed out after 1.5 seconds") == 0) gui->interp().after(100, tick);
  };
  gui->interp().after(100, tick);
  sim->set_price("AAPL", 151.25);
  ASSERT_TRUE(pump_until([&] { return count_lines("No updates available or check was skipped") == 1; }));
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(count_lines("Update check timed out after 1.5 seconds"), 1);
  EXPECT_EQ(count_lines("UPDATE CHECK: Failed to fetch manifest"), 1);
  {
    const auto engine_state = gui->ib_app->read_state();
    EXPECT_EQ(engine_state.live_prices().at("AAPL").last, 151.25);
  }
  EXPECT_TRUE(update_dialogs().empty());
}

TEST_F(UpdateChecks, TheDailyTickRearmsItselfAndStopsWhenTheWindowCloses) {
  start_broker();
  open_window();
  ASSERT_FALSE(gui->scheduled_tasks.empty());
  const tk::TimerId first_tick = gui->scheduled_tasks.back();
  EXPECT_EQ(count_lines("Scheduled daily update checks"), 1);
  ASSERT_TRUE(wait_ready());

  // A tick whose check finds nothing to fetch still arms the next one.
  testing::write_file(app_dir() / "update_preferences.json", "{\"last_check_time\": \"2999-01-01T00:00:00\"}");
  std::size_t recorded = gui->scheduled_tasks.size();
  gui->check_and_reschedule();
  EXPECT_EQ(count_lines("No updates available or check was skipped"), 1);
  EXPECT_EQ(gui->scheduled_tasks.size(), recorded + 1);

  // A tick while closing does nothing at all.
  gui->set_closing(true);
  const std::string before = console();
  recorded = gui->scheduled_tasks.size();
  gui->check_and_reschedule();
  EXPECT_EQ(console(), before);
  EXPECT_EQ(gui->scheduled_tasks.size(), recorded);
  gui->set_closing(false);

  // The close cancels the pending ticks before it asks anything; staying open does not
  // bring them back.
  arm(0, kCallHedge);
  const tk::TimerId next_tick = gui->scheduled_tasks.back();
  bool checked = false;
  answer_close_dialog(kDontClose, [&] {
    checked = true;
    EXPECT_TRUE(gui->scheduled_tasks.empty());
    EXPECT_FALSE(gui->interp().cancel(first_tick));
    EXPECT_FALSE(gui->interp().cancel(next_tick));
  });
  bool returned = false;
  gui->interp().after(0, [&] {
    request_close();
    returned = true;
  });
  ASSERT_TRUE(pump_until([&] { return returned; }));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(gui->is_closing());
  EXPECT_TRUE(gui->scheduled_tasks.empty());
}

TEST_F(UpdateChecks, AnErrorInTheCheckIsReportedAndTheChainGoesOn) {
  // A clock that fails while the check weighs its cached manifest: the error escapes the
  // checker and is reported by the window.
  server->route("/manifest.json", testing::Reply{.status = 200, .body = kManifest});
  auto clock_fails = std::make_shared<bool>(false);
  updater_options.clock = [clock_fails] {
    if (*clock_fails) throw std::runtime_error("the clock stopped");
    return updater::local_now();
  };
  start_broker();
  open_window();
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(gui->auto_updater->fetch_manifest().has_value());
  testing::write_file(app_dir() / "update_preferences.json", "{\"last_check_time\": null}");
  *clock_fails = true;
  const std::size_t recorded = gui->scheduled_tasks.size();
  gui->check_and_reschedule();
  ASSERT_TRUE(pump_until([&] { return console().find("Error during update check: the clock stopped") != std::string::npos; }));
  EXPECT_THAT(console(), Not(HasSubstr("No updates available or check was skipped")));
  EXPECT_EQ(gui->scheduled_tasks.size(), recorded + 1);
}

}  // namespace
}  // namespace tarnwick::gui::test
