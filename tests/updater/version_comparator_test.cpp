// Version texts: reading, order (calendar dates, patches, other forms) and the installed
// version from the registry or the fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/version_comparator.h"

namespace tarnwick::updater {
namespace {

using platform::RegistryHive;
using platform::RegistryValue;

// The sink keeps a pointer to this object, so the object must stay in place for as long as the
// sink is used.
struct Lines {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(VersionComparator, OrdersVersionsByCalendarDateThenPatch) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  // A missing patch counts as 0, which is why _-1 is older than no patch at all. As plain text
  // 30102025 would come after 01112025, but 30 October is before 1 November, so it is not newer. A
  // capital V is not stripped, so that text is no eight-digit date and is compared by characters,
  // where V sorts after the digits.
  const Case cases[] = {
      {"v22112025", "v22112025", false},
      {"v22112025", "v22112025_1", true},
      {"v22112025_1", "v22112025", false},
      {"v22112025_2", "v22112025_10", true},  // patches compare as numbers
      {"v22112025_-1", "v22112025", true},
      {"v22112025", "v22112025_ +3 ", true},
      {"v22112025", "v22112025_1_7", true},  // pieces after the patch are ignored
      // Eight-digit dates compare as dates: the year, then the month, then the day.
      {"v01112025", "v15102025", false},
      {"v01112025", "v30102025", false},
      {"v01112025", "v02112025", true},
      {"v30112025", "v01122025", true},
      {"v31122025", "v01012026", true},
      {"v01012026", "v31122025_9", false},
      // Leading lowercase v's go, nothing else is trimmed.
      {"22112025", "v22112025", false},
      {"vv22112025", "v22112025_1", true},
      // Other forms keep the text order.
      {"v22112025", "V22112025", true},
      {"V22112025", "v22112025", false},
      {"", "v01012000", true},
      {"v2211202", "v3", true},
      {"v1", "v10", true},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case, so that a line printed by one cannot fail the next.
    Lines out;
    EXPECT_EQ(VersionComparator::is_newer(c.current, c.latest, out.sink()), c.newer)
        << c.current << " -> " << c.latest;
    EXPECT_TRUE(out.lines.empty()) << c.current << " -> " << c.latest;
  }
}

TEST(VersionComparator, AnUnreadablePatchIsNeverNewer) {
  // The whole piece after the underscore must be a number in range: _1.5 fails on what follows the
  // 1, and the twenty nines do not fit.
  for (const char* bad : {"v22112025_", "v22112025_abc", "v22112025_1.5", "v22112025_99999999999999999999"}) {
    for (const bool bad_is_latest : {false, true}) {
      Lines out;
      // Older than the bad version's date, so with the bad text as latest the date alone would say
      // newer. Getting false shows that the unreadable patch decides.
      const char* other = "v01012020";
      EXPECT_FALSE(bad_is_latest ? VersionComparator::is_newer(other, bad, out.sink())
                                 : VersionComparator::is_newer(bad, other, out.sink()))
          << bad;
      ASSERT_EQ(out.lines.size(), 1u) << bad;
      EXPECT_EQ(out.lines[0].rfind("Error comparing versions: ", 0), 0u) << out.lines[0];
    }
  }
  // parse_version throws; is_newer turns the same failure into one printed line and false.
  EXPECT_THROW(VersionComparator::parse_version("v1_x"), std::invalid_argument);
  const ParsedVersion parsed = VersionComparator::parse_version("v05102025_2");
  EXPECT_EQ(parsed.date_str, "05102025");
  EXPECT_EQ(parsed.patch_num, 2);
}

TEST(InstalledVersion, RegistryValuesBecomeVersionTexts) {
  // Dots are removed and a v is put in front, unless the text already starts with a lowercase v:
  // then it is kept as it is, dots included. A capital V does not count, so V1.0 becomes vV10.
  EXPECT_EQ(version_from_registry_value("22.11.2025"), "v22112025");
  EXPECT_EQ(version_from_registry_value("V1.0"), "vV10");
  EXPECT_EQ(version_from_registry_value("v1.0"), "v1.0");
  EXPECT_EQ(version_from_registry_value("22112025"), "v22112025");

  Lines out;
  // The current user's hive is empty, so the version has to come from the other one: 05.10.2025
  // becomes v05102025. The empty hive prints no line of its own.
  const auto reader = [](RegistryHive hive) {
    return hive == RegistryHive::current_user ? RegistryValue{RegistryValue::Kind::empty, {}}
                                              : RegistryValue{RegistryValue::Kind::text, "05.10.2025"};
  };
  EXPECT_EQ(load_current_version(reader, out.sink()), "v05102025");
  EXPECT_EQ(out.lines, std::vector<std::string>{"Current app version (from registry): v05102025"});
}

TEST(InstalledVersion, FallsBackWhenTheRegistryHasNone) {
  const std::vector<std::string> fallback_lines = {"Current app version (fallback): v01112025",
                                                   "  Note: Using fallback version. Registry not available."};
  Lines none;
  // This system's registry: none, on every system but Windows.
#if !defined(_WIN32)
  EXPECT_EQ(load_current_version(platform::read_display_version, none.sink()), FALLBACK_VERSION);
  EXPECT_EQ(none.lines, fallback_lines);
#endif

  Lines broken;
  // The reader gives this answer for whichever hive is asked, yet the error is expected only once.
  const auto unsupported = [](RegistryHive) {
    return RegistryValue{RegistryValue::Kind::unsupported, "DisplayVersion holds a value of type REG_BINARY"};
  };
  EXPECT_EQ(load_current_version(unsupported, broken.sink()), "v01112025");
  std::vector<std::string> expected = {
      "Error reading version from registry: DisplayVersion holds a value of type REG_BINARY"};
  // Order matters in the comparison: the error comes first, then the two fallback lines.
  expected.insert(expected.end(), fallback_lines.begin(), fallback_lines.end());
  EXPECT_EQ(broken.lines, expected);
}

}  // namespace
}  // namespace tarnwick::updater
