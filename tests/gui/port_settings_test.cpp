// The settings file, the port check both editors apply, and the wheel's scroll units.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/path_text.h"
#include "gui/port_rule.h"
#include "gui/settings_file.h"
#include "gui/tarnwick_gui.h"
#include "support/temp_dir.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

// One stored file and what loading it must give. The returned port and the console text are
// checked separately, so a silent fallback to the default and a reported one are told apart by
// `console` alone.
struct LoadCase {
  const char* content;  // null: no file
  int port;
  const char* console;  // the whole console output; a trailing '*' matches any rest
};

// The range is checked at both edges: 1024 and 65535 load, 1023 and 65536 fall back to 7497. A
// missing file or missing member is silent; a bad value is quoted back, a string without its
// quotes, true and null as True and None, 7497.0 with its fraction. 18446744073709551615 is 2^64 -
// 1, so it must be printed in full and not wrap to -1. "[7496]" is valid JSON but no object, hence
// a load error and not an invalid port.
const LoadCase kLoadCases[] = {
    {nullptr, 7497, ""},
    {"{}", 7497, ""},
    {"{\"port\": 1024}", 1024, ""},
    {"{\"port\": 65535}", 65535, ""},
    {"{\r\n  \"port\": 7496\r\n}", 7496, ""},
    {"{\"theme\": \"dark\", \"port\": 7496}", 7496, ""},
    {"{\"port\": 1023}", 7497, "Invalid port 1023 in settings, using default 7497\n"},
    {"{\"port\": 65536}", 7497, "Invalid port 65536 in settings, using default 7497\n"},
    {"{\"port\": 0}", 7497, "Invalid port 0 in settings, using default 7497\n"},
    {"{\"port\": -1}", 7497, "Invalid port -1 in settings, using default 7497\n"},
    {"{\"port\": 18446744073709551615}", 7497,
     "Invalid port 18446744073709551615 in settings, using default 7497\n"},
    {"{\"port\": \"7497\"}", 7497, "Invalid port 7497 in settings, using default 7497\n"},
    {"{\"port\": 7497.0}", 7497, "Invalid port 7497.0 in settings, using default 7497\n"},
    {"{\"port\": true}", 7497, "Invalid port True in settings, using default 7497\n"},
    {"{\"port\": null}", 7497, "Invalid port None in settings, using default 7497\n"},
    {"[7496]", 7497, "Error loading settings: *"},
    {"", 7497, "Error loading settings: *"},
    {"{\"port\": 74", 7497, "Error loading settings: *"},
};

TEST(SettingsFile, LoadsTheStoredPortOrTheDefaultWithTheRightConsoleLine) {
  for (const LoadCase& c : kLoadCases) {
    testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    // Binary mode keeps the CR LF row byte for byte on Windows too. The temporary stream closes at
    // the end of the statement, so the content is on disk before the load.
    if (c.content) std::ofstream(file, std::ios::binary) << c.content;
    std::ostringstream console;
    const std::string label = c.content ? c.content : "(no file)";
    EXPECT_EQ(load_port_setting(file, console), c.port) << label;
    const std::string expected = c.console;
    // The star is cut off and the rest compared as a prefix. With the suffix and the path also
    // required, only the wording of the reason between them is left free.
    if (expected.ends_with('*')) {
      EXPECT_TRUE(console.str().starts_with(expected.substr(0, expected.size() - 1))) << label << ": " << console.str();
      EXPECT_TRUE(console.str().ends_with(", using default port 7497\n")) << label << ": " << console.str();
      EXPECT_NE(console.str().find(file.string()), std::string::npos) << "the broken file is named: " << console.str();
    } else {
      EXPECT_EQ(console.str(), expected) << label;
    }
    if (c.content) {
      EXPECT_EQ(testing::read_file(file), c.content) << "the load never rewrites the file";
    }
  }
}

// A directory in the file's place fails to read even for root, whom permission bits would not
// stop.
TEST(SettingsFile, AnUnreadableFileIsALoadErrorWithTheDefault) {
  testing::TempDir dir;
  fs::create_directory(dir / "settings.json");  // a directory cannot be read as the file
  std::ostringstream console;
  EXPECT_EQ(load_port_setting(dir / "settings.json", console), 7497);
  EXPECT_TRUE(console.str().starts_with("Error loading settings: ")) << console.str();
  EXPECT_NE(console.str().find((dir / "settings.json").string()), std::string::npos) << console.str();
}

TEST(SettingsFile, SavesTheOneMemberLayoutIntoMissingDirectoriesAndDropsOtherMembers) {
  testing::TempDir dir;
  const fs::path file = dir / "a" / "Tarnwick" / "settings.json";
  EXPECT_EQ(save_port_setting(file, 7496), std::nullopt);
  EXPECT_EQ(testing::read_text_file(file), "{\n  \"port\": 7496\n}");
#if defined(_WIN32)
  // One brace, 14 characters of member line and one brace make 16 bytes; the two line ends add 4
  // here and 2 elsewhere. There is no line end after the closing brace.
  EXPECT_EQ(fs::file_size(file), 20u);  // Windows text files end their lines with CR LF
#else
  EXPECT_EQ(fs::file_size(file), 18u);
#endif

  // The exact comparison after the next save shows that the file is replaced whole and not merged:
  // "theme" is gone.
  std::ofstream(file, std::ios::binary) << "{\"theme\": \"dark\", \"port\": 7000}";
  EXPECT_EQ(save_port_setting(file, 65535), std::nullopt);
  EXPECT_EQ(testing::read_text_file(file), "{\n  \"port\": 65535\n}");
  std::ostringstream console;
  EXPECT_EQ(load_port_setting(file, console), 65535);
}

TEST(SettingsFile, ASaveThatCannotWriteReturnsTheFailure) {
  testing::TempDir dir;
  fs::create_directory(dir / "settings.json");
  const auto failure = save_port_setting(dir / "settings.json", 7496);
  // An empty result means success, so the text may be dereferenced only after this assertion.
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("settings.json"), std::string::npos) << *failure;

  std::ofstream(dir / "plain") << "x";  // a file where the directory should be
  EXPECT_TRUE(save_port_setting(dir / "plain" / "settings.json", 7496));
}

// The user's own settings file is read from the application-data directory whatever the
// user's folder is called (on Windows a name outside the ANSI code page), and a save
// lands beside it; a broken one is named readably.
TEST(SettingsFile, TheUsersFileIsFoundInAFolderNamedOutsideTheCodePage) {
  testing::TempDir dir;
  for (const std::string user : {"Иван", "李明"}) {
    SCOPED_TRACE(user);
    const fs::path home = dir / "users" / base::native_path(user);
#if defined(_WIN32)
    const fs::path app_data = home / "AppData" / "Roaming" / "Tarnwick";
    // The variable has to be set before settings_file_path() is called, as the path is built from
    // it. It names the parent because the function adds "Tarnwick" itself.
    testing::ScopedEnv env("APPDATA", base::path_text(app_data.parent_path()));
#else
    const fs::path app_data = home / ".config" / "Tarnwick";
    testing::ScopedEnv env("HOME", base::path_text(home));
#endif
    const fs::path file = settings_file_path();
    // The folder does not exist yet, so working out the path must not depend on it.
    EXPECT_EQ(file, app_data / "settings.json");
    fs::create_directories(app_data);
    std::ofstream(app_data / "settings.json", std::ios::binary) << "{\"port\": 4002}";
    std::ostringstream console;
    EXPECT_EQ(load_port_setting(file, console), 4002);
    // The same stream takes the broken load's output below; being empty here, it can hold nothing
    // from this load by then.
    EXPECT_EQ(console.str(), "");

    EXPECT_EQ(save_port_setting(file, 7496), std::nullopt);
    EXPECT_EQ(testing::read_text_file(app_data / "settings.json"), "{\n  \"port\": 7496\n}");

    std::ofstream(app_data / "settings.json", std::ios::binary) << "{\"port\": 74";
    EXPECT_EQ(load_port_setting(file, console), 7497);
    // The path is compared through path_text because on Windows string() converts to the ANSI code
    // page and can fail on these names.
    EXPECT_NE(console.str().find(base::path_text(app_data / "settings.json")), std::string::npos) << console.str();
  }
  // One folder for each name: a garbled name on any save would have left a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "users"), fs::directory_iterator()), 2);
}

// Form is judged before range. Blanks around the number, a plus sign and leading zeros are
// accepted, while an inner blank, a fraction or a lone sign is not a number. "-1" and "-0" are
// well formed and so out of range, as is the 40-digit value: overflow must not be reported as
// malformed text.
TEST(PortRule, AcceptsWholeNumbersInRangeAndNamesTheRefusal) {
  const struct {
    const char* text;
    std::optional<int> port;
    const char* error;
  } cases[] = {
      {"7496", 7496, ""},           {"  7496  ", 7496, ""},      {"\t7496\n", 7496, ""},
      {"+7496", 7496, ""},          {"07496", 7496, ""},         {"1024", 1024, ""},
      {"65535", 65535, ""},         {"abc", {}, kPortNotANumber}, {"74.96", {}, kPortNotANumber},
      {"7497.0", {}, kPortNotANumber}, {"", {}, kPortNotANumber}, {"   ", {}, kPortNotANumber},
      {"+", {}, kPortNotANumber},   {"-", {}, kPortNotANumber},  {"74 96", {}, kPortNotANumber},
      {"1023", {}, kPortOutOfRange}, {"65536", {}, kPortOutOfRange}, {"-1", {}, kPortOutOfRange},
      {"0", {}, kPortOutOfRange},   {"-0", {}, kPortOutOfRange},
      {"1234567890123456789012345678901234567890", {}, kPortOutOfRange},
  };
  for (const auto& c : cases) {
    const PortCheck check = check_port_text(c.text);
    // The quotes in the label make the empty and blank inputs visible in a failure.
    EXPECT_EQ(check.port, c.port) << '"' << c.text << '"';
    EXPECT_EQ(check.error, c.error) << '"' << c.text << '"';
  }
}

TEST(WheelScroll, OneUnitPer120TowardTheTopForPositiveDeltas) {
  // The quotient is cut toward zero and its sign turned: 180 / 120 gives 1, so -1, and -300 gives
  // 2. Rounding down instead would turn -119 into a step of 1 where 0 is expected.
  const std::pair<long long, int> cases[] = {{120, -1}, {-120, 1}, {240, -2}, {-360, 3}, {180, -1},
                                             {-300, 2}, {119, 0},  {-119, 0}, {0, 0}};
  for (const auto& [delta, units] : cases) EXPECT_EQ(wheel_scroll_units(delta), units) << delta;
}

}  // namespace
}  // namespace tarnwick::gui
