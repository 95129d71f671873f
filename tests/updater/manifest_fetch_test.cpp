// The manifest fetch over HTTPS against a server of the test's own on 127.0.0.1, whose
// certificate a test CA made at start signed; the checker trusts only that CA.
#include <chrono>

#include "updater/https_test_server.h"
#include "updater/updater_fixture.h"

namespace tarnwick::updater::test {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::Reply;

// The rule that the checker logs at the start and the end of a check.
const std::string kBanner(60, '=');
// A complete manifest with a version newer than the fixture's v01112025. The "extra" object shows
// that unknown fields do not make a manifest invalid.
const std::string kNewer =
    R"({"latest_version": "v15122025_1", "download_url": "https://example.com/Tarnwick-v15122025_1.exe",
        "release_notes": ["Faster start", "Fixes"], "extra": {"ignored": true}})";

// Gives each test its own certificates and a running HTTPS server. The server is declared last and
// so destroyed first, which stops its thread before the certificate directory goes.
class ManifestFetch : public UpdaterTest {
 protected:
  void SetUp() override {
    certs = testing::make_test_certificates(cert_dir.path());
    server = std::make_unique<HttpsTestServer>(certs.server_cert, certs.server_key);
  }

  // Must be called after SetUp, since the address contains the port that the server got when it
  // started. Tests change the returned copy before they pass it to make_updater.
  AutoUpdaterOptions fetch_options() {
    AutoUpdaterOptions o = options();
    o.manifest_url = server->base() + "/manifest.json";
    o.ca_file = certs.ca_file.string();
    o.request_timeout = 8s;  // room for a loaded machine; the trickle test shortens it
    return o;
  }

  std::string fetching_line() const { return "Fetching update manifest from " + server->base() + "/manifest.json"; }

  testing::TempDir cert_dir;
  testing::TestCertificates certs;
  std::unique_ptr<HttpsTestServer> server;
};

// Follows one successful check from the fetch to the log, the preferences and the request the
// server saw, then shows that the recorded time holds back the next check.
TEST_F(ManifestFetch, ANewerReleaseIsReportedAndTheCheckRecorded) {
  server->route("/manifest.json", Reply{.status = 200, .body = kNewer});
  make_updater(fetch_options());
  lines.clear();
  const std::optional<UpdateInfo> info = updater->check_for_updates();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->latest_version, "v15122025_1");
  EXPECT_EQ(info->download_url, "https://example.com/Tarnwick-v15122025_1.exe");
  EXPECT_EQ(info->release_notes, nlohmann::ordered_json::parse(R"(["Faster start", "Fixes"])"));
  EXPECT_TRUE(info->should_notify);
  // The whole log is compared, so an added, missing or reordered line fails the test. Other tests
  // index into this same order: the fetching line is lines[4] and the outcome of the fetch is
  // lines[5].
  EXPECT_EQ(lines, (std::vector<std::string>{"", kBanner, "UPDATE CHECK: Starting...", "Current version: v01112025",
                                             fetching_line(), "Manifest fetched successfully: v15122025_1",
                                             "Latest version available: v15122025_1",
                                             "Is newer version available: True",
                                             "UPDATE CHECK: New version available and should notify user", kBanner,
                                             ""}));
  // The time comes from the test's own clock, `now`, so the text can be compared exactly.
  EXPECT_EQ(prefs_text(), "{\n  \"last_check_time\": \"2025-11-22T14:05:09.120000\"\n}");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/manifest.json");
  EXPECT_EQ(requests[0].user_agent, "Tarnwick-AutoUpdater/1.0");

  // Within the next 24 hours nothing is fetched.
  now += 23h;
  lines.clear();
  EXPECT_FALSE(updater->check_for_updates().has_value());
  EXPECT_TRUE(saw("UPDATE CHECK: Skipping (checked recently)"));
  // Still the one request from the first check: the skipped check did not reach the server.
  EXPECT_EQ(server->requests().size(), 1u);
}

// Offering a release and recording the check are separate: an equal version gives no result, yet
// the time is written because the fetch itself succeeded.
TEST_F(ManifestFetch, TheInstalledReleaseIsNotOfferedButTheCheckIsRecorded) {
  server->route("/manifest.json",
                Reply{.status = 200,
                      .body = R"({"latest_version": "v01112025", "download_url": "https://x.example/", "release_notes": []})"});
  make_updater(fetch_options());
  EXPECT_FALSE(updater->check_for_updates().has_value());
  EXPECT_TRUE(saw("Is newer version available: False"));
  EXPECT_TRUE(saw("UPDATE CHECK: Already on latest version"));
  EXPECT_EQ(prefs_text(), "{\n  \"last_check_time\": \"2025-11-22T14:05:09.120000\"\n}");
}

// Runs one check for each kind of bad answer. Each must give no result, log its reason, cache
// nothing and leave the preferences file byte for byte as it was, so that a failure does not use
// up the day's check.
TEST_F(ManifestFetch, FailedFetchesGiveNothingAndLeaveTheRecordAlone) {
  // 1 << 20 is 1048576 bytes. JSON allows blanks after the value, so the padded text is still a
  // valid manifest and its size alone decides. `big + " "` is 1048577 bytes, one over the cap.
  std::string big(1 << 20, ' ');
  big.replace(0, kNewer.size(), kNewer);
  struct Case {
    const char* name;
    Reply reply;
    std::string line;  // the fetch's failure line, or its start
  };
  const std::string network = "Network error fetching manifest: ";
  // Where the expected text is only `network`, just the kind of failure is fixed, not its wording.
  // The 500 case carries a valid manifest, so the status must decide before the body does. The
  // redirect points to its own path and so never reaches a manifest. Without an announced length,
  // the cap has to be applied to the bytes as they arrive.
  std::vector<Case> cases = {
      {"no release notes", {.status = 200, .body = R"({"latest_version": "v1", "download_url": "https://x/"})"},
       "Invalid manifest structure: missing required fields"},
      {"a list", {.status = 200, .body = "[1, 2]"}, "Invalid manifest structure: missing required fields"},
      {"204", {.status = 204, .body = ""},
       network + "HTTP status 204 (No Content) for url: " + server->base() + "/manifest.json - the answer holds no manifest"},
      {"304", {.status = 304, .body = ""},
       network + "HTTP status 304 (Not Modified) for url: " + server->base() + "/manifest.json - the answer holds no manifest"},
      {"a version that is a number",
       {.status = 200, .body = R"({"latest_version": 15122025, "download_url": "https://x/", "release_notes": []})"},
       "Invalid manifest structure: latest_version is a JSON number, not a text"},
      {"a version that is null",
       {.status = 200, .body = R"({"latest_version": null, "download_url": "https://x/", "release_notes": []})"},
       "Invalid manifest structure: latest_version is a JSON null, not a text"},
      {"an address that is a list",
       {.status = 200, .body = R"({"latest_version": "v15122025", "download_url": ["https://x/"], "release_notes": []})"},
       "Invalid manifest structure: download_url is a JSON array, not a text"},
      {"an HTML page", {.status = 200, .body = "<html><body>Welcome</body></html>", .content_type = "text/html"},
       network},
      {"404", {.status = 404, .body = "<html>Not Found</html>", .content_type = "text/html"}, network + "HTTP status 404"},
      {"500", {.status = 500, .body = kNewer}, network + "HTTP status 500"},
      {"endless redirects", testing::redirect_to("/manifest.json"), network},
      {"a body over 1 MiB", {.status = 200, .body = big + " "},
       network + "the response body is larger than 1048576 bytes"},
      {"an unannounced body over 1 MiB", {.status = 200, .body = big + " ", .send_length = false},
       network + "the response body is larger than 1048576 bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/manifest.json", c.reply);
    // The null time lets the check through the 24-hour gate, and "kept" would reveal a file that
    // was rewritten. The compact spacing also differs from the indented form that the checker
    // writes.
    write_prefs("{\"last_check_time\": null, \"kept\": 1}");
    // A new updater for each case, so no state from the case before can affect the result.
    make_updater(fetch_options());
    lines.clear();
    EXPECT_FALSE(updater->check_for_updates().has_value());
    // Stops the test before the fixed indexes below could run past the end of a shorter log.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[4], fetching_line());
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the expected text.
    EXPECT_EQ(lines[5].rfind(c.line, 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "UPDATE CHECK: Failed to fetch manifest");
    EXPECT_FALSE(updater->cached_manifest().has_value());
    EXPECT_EQ(prefs_text(), "{\"last_check_time\": null, \"kept\": 1}");
  }

  // A body exactly at the cap is read.
  big.back() = ' ';
  server->route("/manifest.json", Reply{.status = 200, .body = big});
  // The file still holds the null time from the last failed case, so this check is not skipped.
  make_updater(fetch_options());
  EXPECT_TRUE(updater->check_for_updates().has_value());
}

TEST_F(ManifestFetch, ARedirectToAnHttpAddressIsRefusedBeforeItIsFollowed) {
  // The http address answers with a manifest the checker would offer: only the refusal of
  // the redirect keeps it out.
  HttpsTestServer plain(HttpsTestServer::PlainHttp{});
  plain.route("/manifest.json", Reply{.status = 200, .body = kNewer});
  server->route("/manifest.json", testing::redirect_to(plain.base() + "/manifest.json"));
  make_updater(fetch_options());
  lines.clear();
  EXPECT_FALSE(updater->check_for_updates().has_value());
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[4], fetching_line());
  EXPECT_EQ(lines[5], "Network error fetching manifest: Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(lines[6], "UPDATE CHECK: Failed to fetch manifest");
  // One request to the HTTPS server and none to the plain one: the redirect was received but not
  // followed.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(updater->cached_manifest().has_value());
  // The time is still null after the refusal, so the check below can run at once, without moving
  // the clock.
  EXPECT_EQ(prefs_text(), "{\n  \"last_check_time\": null\n}");

  // The same manifest at the https address is taken.
  server->route("/manifest.json", Reply{.status = 200, .body = kNewer});
  EXPECT_TRUE(updater->check_for_updates().has_value());
}

// The body is over 150 bytes and goes out one byte a second, so it would take minutes. A byte
// arrives well within each 1.5 seconds, so a limit on idle time would not fire; only one on the
// whole exchange does.
TEST_F(ManifestFetch, AServerThatTricklesIsCutOffByTheWholeExchangesTimeLimit) {
  server->route("/manifest.json", Reply{.status = 200, .body = kNewer, .trickle = 1s});
  AutoUpdaterOptions o = fetch_options();
  o.request_timeout = 1500ms;
  make_updater(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(updater->check_for_updates().has_value());
  // The bound leaves room above the 1.5 second limit on a slow machine and is still far below the
  // time the full body needs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(saw("Update check timed out after 1.5 seconds"));  // the configured limit
  // A timeout has a message of its own and is not also reported as a network error.
  EXPECT_FALSE(saw_prefix("Network error"));
}

// Both rounds meet a server that would answer with a newer release, so only the certificate check
// can keep the result empty.
TEST_F(ManifestFetch, ACertificateTheCheckerDoesNotTrustIsANetworkError) {
  // A self-signed certificate, and the right certificate checked against the system's
  // store, which does not hold the test CA.
  HttpsTestServer self_signed(certs.self_signed_cert, certs.self_signed_key);
  self_signed.route("/manifest.json", Reply{.status = 200, .body = kNewer});
  server->route("/manifest.json", Reply{.status = 200, .body = kNewer});
  for (const bool system_store : {false, true}) {
    // The first round keeps the test CA and goes to the self-signed server. The second keeps the
    // normal server and clears ca_file, which leaves the system's store to judge the certificate.
    AutoUpdaterOptions o = fetch_options();
    if (system_store) {
      o.ca_file.clear();
    } else {
      o.manifest_url = self_signed.base() + "/manifest.json";
    }
    make_updater(std::move(o));
    lines.clear();
    EXPECT_FALSE(updater->check_for_updates().has_value());
    EXPECT_TRUE(saw_prefix("Network error fetching manifest: SSL certificate problem")) << lines[5];
  }
  // Both servers record a request only after a completed handshake, so empty lists show that the
  // client broke off before it sent anything.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(self_signed.requests().empty());
}

// The name ends in .invalid, a top-level domain reserved so that it never resolves. The expected
// message says so, rather than reporting a failed lookup.
TEST_F(ManifestFetch, AReservedServerNameIsNeverLookedUp) {
  // The build's default server is such a name unless the build names another.
  EXPECT_EQ(default_manifest_url().rfind("https://", 0), 0u);
  EXPECT_TRUE(default_manifest_url().ends_with("/manifest.json"));
  AutoUpdaterOptions o = options();
  o.manifest_url = "https://updates.tarnwick.invalid/manifest.json";
  make_updater(std::move(o));
  lines.clear();
  EXPECT_FALSE(updater->check_for_updates().has_value());
  EXPECT_EQ(lines[4], "Fetching update manifest from https://updates.tarnwick.invalid/manifest.json");
  EXPECT_EQ(lines[5],
            "Network error fetching manifest: Could not resolve host: updates.tarnwick.invalid "
            "(a reserved name; no update server is configured)");
}

// Moves the clock to either side of the one-hour limit and counts the server's requests, to tell a
// cached manifest from a fetched one.
TEST_F(ManifestFetch, AManifestIsServedFromTheCacheForLessThanAnHour) {
  server->route("/manifest.json", Reply{.status = 200, .body = kNewer});
  // The time cannot be recorded, so the gate lets every check through.
  std::filesystem::create_directory(prefs_path());
  make_updater(fetch_options());
  // A time that cannot be saved is logged but does not cost the caller the result.
  ASSERT_TRUE(updater->check_for_updates().has_value());
  EXPECT_TRUE(saw_prefix("Error saving update preferences: "));

  now += std::chrono::minutes(59);
  lines.clear();
  const std::optional<UpdateInfo> cached = updater->check_for_updates();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->latest_version, "v15122025_1");
  EXPECT_TRUE(saw("Using cached manifest"));
  EXPECT_FALSE(saw(fetching_line()));
  // At 59 minutes the update is reported again, but the count stays at the first fetch.
  EXPECT_EQ(server->requests().size(), 1u);

  now += std::chrono::minutes(1);  // exactly one hour after the fetch
  lines.clear();
  EXPECT_TRUE(updater->check_for_updates().has_value());
  EXPECT_TRUE(saw(fetching_line()));
  // At exactly 60 minutes the cached manifest no longer counts, so the limit itself is outside the
  // cache's life.
  EXPECT_EQ(server->requests().size(), 2u);
}

// Checks which addresses are handed to the browser, using a recorder in its place, so no real
// browser starts.
TEST_F(ManifestFetch, OnlyAnHttpsDownloadAddressReachesTheBrowser) {
  std::vector<std::string> opened;
  bool browser_works = true;
  AutoUpdaterOptions o = options();
  // The lambda holds references, so changing browser_works later affects the updater that already
  // exists. The address is recorded before the result is chosen, so a failed attempt appears in
  // `opened` too.
  o.open_browser = [&](const std::string& url) {
    opened.push_back(url);
    return browser_works ? platform::Status::success() : platform::Status::failure("no browser");
  };
  make_updater(std::move(o));
  for (const char* refused : {"http://example.com/setup.exe", "file:///etc/passwd", "https://", "https:///x",
                              "javascript:alert(1)", "https://example.com/a b", "-https://example.com"}) {
    lines.clear();
    EXPECT_FALSE(updater->open_download_page(refused)) << refused;
    // The address is logged before it is judged, so a refused one still leaves this line and no
    // other.
    EXPECT_EQ(lines, std::vector<std::string>{std::string("Opening download URL in browser: ") + refused});
  }
  EXPECT_TRUE(opened.empty());

  // The $(id) must reach the recorder unchanged, as the comparison at the end confirms.
  EXPECT_TRUE(updater->open_download_page("https://example.com/Tarnwick.exe?x=$(id)"));
  browser_works = false;
  lines.clear();
  // An accepted address still gives false when the browser reports a failure, and the log gains no
  // further line.
  EXPECT_FALSE(updater->open_download_page("https://example.com/Tarnwick.exe"));
  EXPECT_EQ(lines, std::vector<std::string>{"Opening download URL in browser: https://example.com/Tarnwick.exe"});
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/Tarnwick.exe?x=$(id)",
                                              "https://example.com/Tarnwick.exe"}));
}

}  // namespace
}  // namespace tarnwick::updater::test
