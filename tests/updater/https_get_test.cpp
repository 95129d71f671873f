// What https_get refuses before it asks any server, and a connection refused on loopback:
// the same on both sides (libcurl here, WinHTTP on Windows, where this runs under Wine).
#include "updater/https_get.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::updater {
namespace {

using namespace std::chrono_literals;

TEST(HttpsGet, RefusesWhatIsNotAnHttpsRequestToARealHostAndReportsARefusedConnection) {
  struct Case {
    std::string url;
    std::string error;  // the whole text, or its start
  };
  const std::vector<Case> cases = {
      {"https://updates.tarnwick.invalid/manifest.json",
       "Could not resolve host: updates.tarnwick.invalid (a reserved name; no update server is configured)"},
      {"https://INVALID./x", "Could not resolve host: INVALID. (a reserved name; no update server is configured)"},
      {"http://127.0.0.1:1/manifest.json", "Protocol \"http\" not supported"},
      {"ftp://127.0.0.1:1/manifest.json", "Protocol \"ftp\" not supported"},
      {"", "URL using bad/illegal format or missing URL"},
      // Every option is taken and the refused connection reported (nothing listens on port 1).
      {"https://127.0.0.1:1/manifest.json", "Failed to connect to 127.0.0.1 port 1"},
  };
  initialize_network();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    HttpsRequest request;
    request.url = c.url;
    request.user_agent = "Tarnwick-AutoUpdater/1.0";
    request.timeout = 30s;
    const HttpsResponse response = https_get(request);
    EXPECT_EQ(response.outcome, HttpsResponse::Outcome::failed);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.error.rfind(c.error, 0), 0u) << response.error;
    // At once: no lookup, no wait for the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace tarnwick::updater
