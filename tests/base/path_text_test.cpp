// UTF-8 path text and the system's paths: the conversions, and the application-data
// directory of a user whose folder name lies outside any one code page.
#include "base/path_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file_utils.h"
#include "support/temp_dir.h"

namespace tarnwick::base {
namespace {

namespace fs = std::filesystem;

// Each pair is checked in both directions, so these texts must be valid and survive a round trip.
// The chart sign U+1F4CA shows the split into surrogates: less 0x10000 it is 0xF4CA, whose upper
// ten bits 0x3D give D83D and lower ten bits 0xCA give DCCA.
TEST(PathText, Utf8AndUtf16ConvertBothWays) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"C:\\Users\\me", u"C:\\Users\\me"},
      {"C:\\users\\Иван\\AppData\\Roaming", u"C:\\users\\Иван\\AppData\\Roaming"},
      {"李明", u"\u674E\u660E"},
      {"café ñ", u"caf\u00E9 \u00F1"},
      {"\xF0\x9F\x93\x8A chart", u"\xD83D\xDCCA chart"},  // above U+FFFF: a surrogate pair
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\xFFFF\xDBFF\xDFFF"},  // the largest of each length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
  }
}

// The replacement is counted per byte, not per broken sequence. In E6 9E x, the lead byte lacks
// its third byte and becomes U+FFFD, 9E can't start a sequence and becomes another, and x is kept.
// In D0 98 D0 the first two bytes are a whole letter, U+0418, and the last one alone is replaced.
// This direction loses the original bytes, so no way back is checked.
TEST(PathText, EachByteThatStartsNoSequenceBecomesOneReplacement) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"an overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"an overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"a surrogate's encoding", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short at the end", "\xD0\x98\xD0", u"\u0418\uFFFD"},
      {"cut short by an ASCII byte", "\xE6\x9Ex", u"\uFFFD\uFFFDx"},
      {"a byte never used", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.name;

  // An unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and the z after it is not
  // swallowed as its second half.
  EXPECT_EQ(utf8_from_utf16(u"a\xD800z"), "a\xEF\xBF\xBDz");  // a high surrogate alone
  EXPECT_EQ(utf8_from_utf16(u"\xDC00"), "\xEF\xBF\xBD");      // a low one first
  EXPECT_EQ(utf8_from_utf16(u"\xD83D"), "\xEF\xBF\xBD");      // cut off at the end
}

TEST(PathText, TheSystemsPathNamesTheFolderAndReadsBackAsTheSameText) {
  testing::TempDir dir;
  for (const std::string name : {"Иван", "李明", "Ελένη", "Zoë 😀"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir.path() / native_path(name);
#if defined(_WIN32)
    // A wchar_t on Windows holds one UTF-16 unit, so the units are copied one for one, surrogate
    // pairs included.
    const std::u16string expected = utf16_from_utf8(name);
    EXPECT_EQ(folder.filename().native(), std::wstring(expected.begin(), expected.end()));
#else
    // Elsewhere the native path is bytes, and the UTF-8 text must pass through unchanged.
    EXPECT_EQ(folder.filename().native(), name);
#endif
    EXPECT_EQ(path_text(folder.filename()), name);
    ASSERT_TRUE(fs::create_directory(folder));

    // The file is written through its text path and read back through the fs::path, so the two
    // must name the same file on disk.
    const std::string file = path_text(folder / "settings.json");
    std::FILE* f = open_c_file(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
    EXPECT_EQ(testing::read_file(folder / "settings.json"), "{}");
    EXPECT_EQ(open_c_file(path_text(folder / "missing.json"), "rb"), nullptr);
  }
  // One folder for each of the four names: a file opened under another spelling of a name can't
  // have left an extra entry here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// The directory comes from the environment as the user's name spells it: on Windows the
// UTF-16 environment, whatever the ANSI code page.
TEST(PathText, TheApplicationDataDirectoryOfAUserNamedOutsideTheCodePage) {
  testing::TempDir dir;
  for (const std::string user : {"Иван", "李明"}) {
    SCOPED_TRACE(user);
    // The test doesn't create this folder, so the directory check below also shows that
    // get_strategy_file_path makes the missing parents.
    const fs::path home = dir.path() / native_path(user);
#if defined(_WIN32)
    const fs::path roaming = home / "AppData" / "Roaming";
    testing::ScopedEnv env("APPDATA", path_text(roaming));
    const fs::path expected = roaming / "Tarnwick";
#else
    testing::ScopedEnv env("HOME", path_text(home));
    const fs::path expected = home / ".config" / "Tarnwick";
#endif
    // Compared as UTF-8 text, since both functions return strings rather than paths.
    EXPECT_EQ(get_app_data_dir(), path_text(expected));
    EXPECT_EQ(get_strategy_file_path(), path_text(expected / "strategy_state.json"));
    EXPECT_TRUE(fs::is_directory(expected));
  }
  // Two users, two folders: neither name was created under a second spelling.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tarnwick::base
