#include "platform/installed_version.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/alert_sound.h"

namespace tarnwick::platform {
namespace {

using Kind = RegistryValue::Kind;
using Hives = std::map<RegistryHive, RegistryValue>;

TEST(InstalledVersion, TheCurrentUserFirstThenTheLocalMachine) {
  struct Case {
    Hives hives;
    std::optional<std::string> version;
  };
  const RegistryValue user{Kind::text, "v22112025"};
  const RegistryValue machine{Kind::text, "22.11.2025"};
  const Case cases[] = {
      {{{RegistryHive::current_user, user}, {RegistryHive::local_machine, machine}}, "v22112025"},
      {{{RegistryHive::local_machine, machine}}, "22.11.2025"},
      {{{RegistryHive::current_user, {Kind::empty, ""}}, {RegistryHive::local_machine, machine}}, "22.11.2025"},
      {{}, std::nullopt},
      {{{RegistryHive::current_user, {Kind::empty, ""}}, {RegistryHive::local_machine, {Kind::empty, ""}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = [&](RegistryHive hive) {
      auto it = c.hives.find(hive);
      return it == c.hives.end() ? RegistryValue{} : it->second;
    };
    EXPECT_EQ(installed_version(read), c.version);
  }
}

TEST(InstalledVersion, AValueThatIsNotTextEndsTheLookup) {
  std::vector<RegistryHive> asked;
  const auto read = [&](RegistryHive hive) {
    asked.push_back(hive);
    return hive == RegistryHive::current_user
               ? RegistryValue{Kind::unsupported, "DisplayVersion holds a value of type REG_DWORD"}
               : RegistryValue{Kind::text, "v1"};
  };
  try {
    installed_version(read);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DisplayVersion holds a value of type REG_DWORD");
  }
  EXPECT_EQ(asked, std::vector<RegistryHive>{RegistryHive::current_user});
}

#if !defined(_WIN32)
TEST(PosixSystem, HasNeitherRegistryNorAlertSound) {
  EXPECT_EQ(installed_version(), std::nullopt);
  EXPECT_EQ(read_display_version(RegistryHive::current_user).kind, Kind::missing);
  EXPECT_FALSE(has_system_alert_sound());
  EXPECT_FALSE(play_alert_sound().ok());
}
#endif

}  // namespace
}  // namespace tarnwick::platform
