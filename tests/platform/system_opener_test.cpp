// open_url and open_folder against a stand-in xdg-open on PATH that records the
// arguments it was given.
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/open_folder.h"
#include "platform/open_url.h"
#include "platform_support.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Puts a scratch directory first on PATH, so that a search for xdg-open finds the test's script
// and not the desktop's own. A test installs the script with the exit code it wants, calls the
// opener and compares the recorded arguments.
class SystemOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin);
    // The system directories stay on PATH because the script itself needs mv.
    path.emplace("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  }

  void install_opener(int exit_code) {
    const fs::path script = bin / "xdg-open";
    // The script writes to a temporary name and renames it, so the record appears complete or not
    // at all and a waiting test cannot read half of it. A NUL ends each argument, which keeps
    // spaces and newlines inside arguments intact.
    testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\000' \"$a\"; done > '" +
                                    record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                    record.string() + "'\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
  }

  std::vector<std::string> opened() {
    // A timeout yields a marker that matches no expected list, so the comparison fails with a
    // readable text.
    if (!testing::wait_for_file(record)) return {"(nothing opened)"};
    return testing::split_nul(testing::read_file(record));
  }

  testing::TempDir scratch;
  fs::path bin = scratch / "bin";
  fs::path record = scratch / "opened";
  // Optional, so that it can be set after the directory exists and replaced by a test that needs
  // another PATH.
  std::optional<testing::ScopedEnv> path;
};

TEST_F(SystemOpener, OnlyWebAddressesAreHandedToTheOpener) {
  install_opener(0);
  // Covers other schemes, an option, addresses without a host, a space or newline inside, and
  // httpx, which merely begins like http.
  const char* refused[] = {
      "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x", "-h",
      "",                   "http://",             "https:///path",       "http://exa mple.com",
      "http://x\n",         "mailto:a@example.com", "C:\\Windows\\System32\\calc.exe", "httpx://example.com",
  };
  for (const char* url : refused) {
    EXPECT_FALSE(is_web_address(url)) << url;
    EXPECT_EQ(open_url(url).error(),
              "Refused to open " + std::string(url) + ": only http and https addresses are opened");
  }
  EXPECT_FALSE(fs::exists(record));

  for (const char* url : {"http://example.com", "HTTPS://Example.com/a", "https://dl.example.com:8443/x?y=1#z"})
    EXPECT_TRUE(is_web_address(url)) << url;
}

TEST_F(SystemOpener, AWebAddressReachesTheOpenerAsOneArgument) {
  install_opener(0);
  // In a shell the &, $(id), ; and quotes would take effect; arriving as one unchanged argument
  // shows that no shell saw them.
  const std::string url = "https://example.com/download?v=1&x=$(id);y='z'";
  const Status status = open_url(url);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(opened(), std::vector<std::string>{url});
}

TEST_F(SystemOpener, AFolderIsOpenedByItsAbsolutePathAndTheOpenerIsWaitedFor) {
  install_opener(0);
  const fs::path logs = scratch / "Tarnwick" / "logs";
  const Status status = open_folder(logs.string());
  ASSERT_TRUE(status.ok()) << status.error();
  // Waited for: the record is there as soon as the call returns.
  EXPECT_EQ(testing::split_nul(testing::read_file(record)), std::vector<std::string>{logs.string()});

  // Without this the next check could read the first call's record.
  fs::remove(record);
  // Passed on as it is, -logs would look like an option to the opener; as an absolute path it
  // begins with a slash.
  ASSERT_TRUE(open_folder("-logs").ok());
  EXPECT_EQ(testing::split_nul(testing::read_file(record)),
            std::vector<std::string>{(fs::current_path() / "-logs").string()});
}

TEST_F(SystemOpener, AnOpenerThatFailsOrIsMissingIsAFailure) {
  install_opener(3);
  EXPECT_EQ(open_folder("/tmp").error(), "xdg-open exited with status 3");

  path.reset();
  // Only the scratch directory is left on PATH, so removing the script makes xdg-open missing even
  // on a machine that has one installed.
  path.emplace("PATH", bin.string().c_str());
  fs::remove(bin / "xdg-open");
  const std::string missing = "Could not start xdg-open: No such file or directory";
  EXPECT_EQ(open_folder("/tmp").error(), missing);
  EXPECT_EQ(open_url("https://example.com").error(), missing);
}

}  // namespace
}  // namespace tarnwick::platform
