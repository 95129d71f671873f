// The preferences file's bytes and its failures.
#include <filesystem>

#include "updater/updater_fixture.h"

namespace tarnwick::updater::test {
namespace {

namespace fs = std::filesystem;

using Preferences = UpdaterTest;

// Building the updater is what writes the file; the test itself never saves.
TEST_F(Preferences, AMissingFileIsCreatedWithNoCheckRecorded) {
  make_updater();
  EXPECT_EQ(prefs_text(), "{\n  \"last_check_time\": null\n}");
  EXPECT_TRUE(updater->should_check_for_updates());
  // Both lines come from the constructor, whose registry stub holds no version. A third would mean
  // that creating the file or reading its null time reported something.
  EXPECT_TRUE(lines.size() == 2u) << "only the version lines";
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Preferences, ASaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  make_updater();
  // A second name for the file as it stands: a save that rewrote the file in place would
  // change what it reads; one that renames a new file over it leaves it as it was.
  const fs::path before_save = dir.path() / "before-save";
  // The link needs an existing file, which make_updater has just created.
  fs::create_hard_link(prefs_path(), before_save);
  UpdatePreferences prefs = updater->_load_prefs();
  prefs["last_check_time"] = iso_text(at(2025, 11, 22, 14, 5, 9, 120000));
  updater->_save_prefs(prefs);
  EXPECT_EQ(prefs_text(), "{\n  \"last_check_time\": \"2025-11-22T14:05:09.120000\"\n}");
  EXPECT_EQ(testing::read_file(before_save), "{\n  \"last_check_time\": null\n}");
  // The two entries are the preferences file and before-save; a leftover temporary file would make
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Presence alone decides, not content: even an empty or broken file counts as existing. The text
// is written before each updater is built, since the constructor is the step that could overwrite
// it.
TEST_F(Preferences, AnExistingFileIsNeverOverwrittenAtStartUp) {
  for (const std::string text : {"", "{broken", "[1, 2]", "{\"last_check_time\": \"2025-11-22T10:00:00\"}"}) {
    write_prefs(text);
    make_updater();
    EXPECT_EQ(prefs_text(), text);
  }
}

TEST_F(Preferences, SavingKeepsOtherMembersInOrderAndEscapesNonAscii) {
  make_updater();
  write_prefs("{\"zeta\": \"Zürich €\", \"last_check_time\": null, \"alpha\": [1, {\"b\": \"😀\"}]}");
  UpdatePreferences prefs = updater->_load_prefs();
  prefs["last_check_time"] = iso_text(at(2025, 11, 22, 14, 5, 9, 120000));
  prefs["added"] = true;
  updater->_save_prefs(prefs);
  EXPECT_EQ(prefs_text(),
            "{\n  \"zeta\": \"Z\\u00fcrich \\u20ac\",\n  \"last_check_time\": \"2025-11-22T14:05:09.120000\",\n"
            "  \"alpha\": [\n    1,\n    {\n      \"b\": \"\\ud83d\\ude00\"\n    }\n  ],\n  \"added\": true\n}");

  // A save does not merge with what is on disk: members missing from the map are gone afterwards.
  updater->_save_prefs(UpdatePreferences::object());
  EXPECT_EQ(prefs_text(), "{}");
}

TEST_F(Preferences, UnreadableContentGivesTheDefaultMap) {
  make_updater();
  // An empty file, broken JSON, and JSON that is not an object.
  for (const std::string text : {"", "{\"last_check_time\": ", "[\"2025-11-22T10:00:00\"]", "\"text\"", "null", "5"}) {
    write_prefs(text);
    lines.clear();
    EXPECT_EQ(updater->_load_prefs(), default_prefs()) << text;
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].rfind("Error loading update preferences: ", 0), 0u) << lines[0];
    EXPECT_EQ(prefs_text(), text) << "the file is not repaired by reading it";
  }
}

TEST_F(Preferences, ADirectoryInThePlaceOfTheFileFailsEveryReadAndWrite) {
  // The directory has to be there before the updater is built, or the constructor would create a
  // regular file under that name.
  fs::create_directory(prefs_path());
  make_updater();
  EXPECT_EQ(updater->_load_prefs(), default_prefs());
  EXPECT_TRUE(saw_prefix("Error loading update preferences: "));
  updater->_save_prefs(default_prefs());
  EXPECT_TRUE(saw_prefix("Error saving update preferences: "));
  EXPECT_TRUE(fs::is_directory(prefs_path()));
  // The one entry is the directory itself, so the failed save has left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Preferences, AMissingDirectoryIsNotCreated) {
  const fs::path missing = dir.path() / "absent";
  // Built directly because make_updater passes dir.path(). The failed write is reported through
  // say and does not escape the constructor as an exception.
  updater = std::make_unique<AutoUpdater>(missing, options());
  EXPECT_TRUE(saw_prefix("Error saving update preferences: "));
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tarnwick::updater::test
