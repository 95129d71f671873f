/*
 * Tests where the application's data directory lies and when it is created. The first cases hand
 * app_data_dir_for a system name and a lookup over a map, so each system's rules run on one host
 * without touching the real environment. The later ones point HOME at a temporary directory and
 * call the functions that read the process's environment, checking the disk after each call.
 */
#include "base/file_utils.h"

#include <gtest/gtest.h>

#include <map>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tarnwick::base {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup_in(const Env& env) {
  // Captures the map by value: callers pass temporaries such as lookup_in({}), which are gone by
  // the time the lookup is called. A variable set to "" is found as an empty string, while an
  // absent one gives nullopt, so the cases can tell the two apart.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct DirCase {
  const char* system;
  Env env;
  const char* expected;  // nullptr: fails with the APPDATA error
};

TEST(AppDataDir, EachSystemTakesItsOwnBranch) {
  // A trailing separator is not doubled, and D:/data/ keeps its forward slashes on Windows.
  // Windows doesn't fall back to HOME, and an empty APPDATA fails like a missing one. FreeBSD
  // takes the same .config path as Linux.
  const DirCase cases[] = {
      {"Windows", {{"APPDATA", R"(C:\Users\me\AppData\Roaming)"}}, R"(C:\Users\me\AppData\Roaming\Tarnwick)"},
      {"Windows", {{"APPDATA", R"(D:\data\)"}}, R"(D:\data\Tarnwick)"},
      {"Windows", {{"APPDATA", "D:/data/"}}, "D:/data/Tarnwick"},
      {"Windows", {{"HOME", "/home/me"}}, nullptr},
      {"Windows", {{"APPDATA", ""}, {"HOME", "/home/me"}}, nullptr},
      {"Darwin", {{"HOME", "/Users/me"}}, "/Users/me/Library/Application Support/Tarnwick"},
      {"Darwin", {{"HOME", "/Users/me/"}}, "/Users/me/Library/Application Support/Tarnwick"},
      {"Linux", {{"HOME", "/home/me"}, {"APPDATA", R"(C:\x)"}}, "/home/me/.config/Tarnwick"},
      {"Linux", {{"HOME", "/"}}, "/.config/Tarnwick"},
      {"FreeBSD", {{"HOME", "/home/me"}}, "/home/me/.config/Tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + (c.expected ? c.expected : "(fails)"));
    if (c.expected) {
      EXPECT_EQ(app_data_dir_for(c.system, lookup_in(c.env)), c.expected);
      continue;
    }
    try {
      app_data_dir_for(c.system, lookup_in(c.env));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "APPDATA environment variable not found");
    }
  }
}

// An unset HOME and an empty one both lead to the home directory in the user database; joining
// onto the empty text would give the relative .config/Tarnwick.
TEST(AppDataDir, WithoutHomeTheUsersEntryGivesAnAbsolutePath) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string expected = join_path(join_path(me->pw_dir, ".config", '/'), "Tarnwick", '/');
  EXPECT_EQ(app_data_dir_for("Linux", lookup_in({})), expected);
  EXPECT_EQ(app_data_dir_for("Linux", lookup_in({{"HOME", ""}})), expected);
}

TEST(JoinPath, AddsASeparatorOnlyWhereNeeded) {
  struct Case {
    const char* base;
    char separator;
    const char* expected;
  };
  // With '\\' as separator a trailing '/' counts as one too, but with '/' a trailing backslash is
  // an ordinary character, so "a\\" becomes a\/b. An empty base gets no separator, which would
  // turn "b" into a path from the root.
  const Case cases[] = {
      {"a", '/', "a/b"},     {"a/", '/', "a/b"},     {"a\\", '/', "a\\/b"},
      {"a", '\\', "a\\b"},   {"a\\", '\\', "a\\b"},  {"a/", '\\', "a/b"},
      {"", '/', "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, "b", c.separator), c.expected) << c.base;
}

TEST(AppDataDir, OnlyTheStrategyFilePathCreatesTheDirectory) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  const std::filesystem::path dir = home.path() / ".config" / "Tarnwick";

  // Must run before get_strategy_file_path, whose call creates the directory and would hide a
  // creation made here.
  EXPECT_EQ(get_app_data_dir(), dir.string());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));

  EXPECT_EQ(get_strategy_file_path(), (dir / "strategy_state.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / "strategy_state.json"));

  // Called on a directory that exists already, twice: that is no error.
  EXPECT_NO_THROW(ensure_app_data_dir_exists());
  EXPECT_NO_THROW(ensure_app_data_dir_exists());
}

TEST(AppDataDir, AFileInTheWayIsAnError) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  // A regular file named .config can't hold the Tarnwick directory, so creating it fails and the
  // exception reaches the caller.
  testing::write_file(home.path() / ".config", "not a directory");
  EXPECT_THROW(get_strategy_file_path(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tarnwick::base
