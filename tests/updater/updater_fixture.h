// An update checker on a temporary application-data directory, with its console lines
// kept and the local time set by the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updater/auto_updater.h"

namespace tarnwick::updater::test {

// 2025-11-22 14:05:09 local time.
inline LocalTime at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                    long long micros = 0) {
  using namespace std::chrono;
  // The parameter named year hides std::chrono::year, hence the full name. The sum stays in local
  // time with no zone lookup, so it is the same on every machine.
  return LocalTime{local_days{std::chrono::year{year} / month / day}} + hours{hour} + minutes{minute} +
         seconds{second} + microseconds{micros};
}

// The updater is not built in a SetUp, so a test can first arrange the directory its constructor
// will see.
class UpdaterTest : public ::testing::Test {
 protected:
  std::filesystem::path prefs_path() const { return dir.path() / "update_preferences.json"; }

  AutoUpdaterOptions options() {
    AutoUpdaterOptions o;
    // Reads now at each call, so a test may move the clock after building the updater. The
    // callbacks hold this and must not outlive the fixture.
    o.clock = [this] { return now; };
    o.say = [this](std::string_view line) { lines.emplace_back(line); };
    // An empty value for every hive gives the fallback version, whatever the machine has
    // installed.
    o.registry = [](platform::RegistryHive) { return platform::RegistryValue{}; };
    return o;
  }

  AutoUpdater& make_updater(AutoUpdaterOptions o) {
    updater = std::make_unique<AutoUpdater>(dir.path(), std::move(o));
    return *updater;
  }
  AutoUpdater& make_updater() { return make_updater(options()); }

  std::string prefs_text() const { return testing::read_file(prefs_path()); }
  void write_prefs(const std::string& text) const { testing::write_file(prefs_path(), text); }

  bool saw(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool saw_prefix(std::string_view prefix) const {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  testing::TempDir dir;
  LocalTime now = at(2025, 11, 22, 14, 5, 9, 120000);
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the members its callbacks use still exist.
  std::unique_ptr<AutoUpdater> updater;
};

}  // namespace tarnwick::updater::test
