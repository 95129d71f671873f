// The rules by which the WinHTTP side follows redirects itself, hop by hop, within one time
// limit (https_get_win.cpp): what a response means, where a Location leads, what time the
// next wait gets. Under Wine WinHTTP is not run against a local server (the test server is
// OpenSSL's, POSIX only), so these are tested here, on every platform.
#include "updater/redirect_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::updater::detail {
namespace {

using namespace std::chrono_literals;
using Kind = RedirectStep::Kind;

TEST(RedirectRules, EachResponseIsTheAnswerTheNextHopOrAnErrorWithItsLine) {
  const std::string url = "https://updates.example.test/manifest.json";
  const HopAddress from{"updates.example.test", 443, "/a/manifest.json?v=1"};
  struct Case {
    long status;
    std::optional<std::string> location;
    long followed;
    Kind kind;
    std::string text;  // follow: the next address; error: the error
  };
  const std::vector<Case> cases = {
      {200, std::nullopt, 0, Kind::answer, ""},
      {404, std::nullopt, 0, Kind::answer, ""},  // a status from 400 up is the caller's to report
      {304, std::nullopt, 0, Kind::answer, ""},
      {302, std::nullopt, 0, Kind::error, "HTTP status 302 for url: " + url + " without a Location header"},
      {301, "", 3, Kind::error, "HTTP status 301 for url: " + url + " without a Location header"},
      {307, "https://cdn.example.test/m.json", 0, Kind::follow, "https://cdn.example.test/m.json"},
      {308, "HTTPS://cdn.example.test/m.json", 9, Kind::follow, "HTTPS://cdn.example.test/m.json"},
      {303, "//cdn.example.test/m.json", 0, Kind::follow, "https://cdn.example.test/m.json"},
      {302, "/b/m.json", 0, Kind::follow, "https://updates.example.test/b/m.json"},
      {302, "m2.json?x=/y", 0, Kind::follow, "https://updates.example.test/a/m2.json?x=/y"},
      {302, "http://cdn.example.test/m.json", 0, Kind::error, "Protocol \"http\" not supported"},
      {302, "ftp://cdn.example.test/m.json", 0, Kind::error, "Protocol \"ftp\" not supported"},
      {302, "https://cdn.example.test/m.json", 10, Kind::error, "Maximum (10) redirects followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location.value_or("(no Location)"));
    const RedirectStep step = next_step(c.status, c.location, url, from, c.followed, 10);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::follow ? step.next : step.error, c.text);
  }
  // No redirect allowed: the first one is an error.
  EXPECT_EQ(next_step(302, "/x", url, from, 0, 0).error, "Maximum (0) redirects followed");
  EXPECT_EQ(next_step(302, "/x", url, from, 0, -1).error, "Maximum (0) redirects followed");
}

TEST(RedirectRules, ARelativeLocationKeepsTheHopsPortAndBracketsAnIpv6Host) {
  EXPECT_EQ(absolute_address("/m.json", {"127.0.0.1", 8443, "/x"}), "https://127.0.0.1:8443/m.json");
  EXPECT_EQ(absolute_address("m.json", {"::1", 443, "/dir/old.json"}), "https://[::1]/dir/m.json");
  EXPECT_EQ(absolute_address("m.json", {"h", 443, "/"}), "https://h/m.json");
}

// One limit over the whole exchange: each wait gets what is left of it, never the whole
// limit again, and nothing once it has passed.
TEST(RedirectRules, EveryWaitGetsWhatIsLeftOfTheOneTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 10s;
  EXPECT_EQ(wait_left_ms(deadline, start), 10000);
  // Three slow hops of 3 s each: the fourth gets the last second, the fifth nothing.
  EXPECT_EQ(wait_left_ms(deadline, start + 9s), 1000);
  EXPECT_EQ(wait_left_ms(deadline, start + 9999us), 9991);  // rounded up
  EXPECT_EQ(wait_left_ms(deadline, deadline - 1us), 1);     // never 0, which WinHTTP takes as no limit
  EXPECT_EQ(wait_left_ms(deadline, deadline), std::nullopt);
  EXPECT_EQ(wait_left_ms(deadline, deadline + 2s), std::nullopt);
  EXPECT_EQ(wait_left_ms(start + std::chrono::hours(24 * 30), start), INT_MAX);  // a month, in an int
}

}  // namespace
}  // namespace tarnwick::updater::detail
