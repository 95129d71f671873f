// The 24-hour gate on the stored time of the last successful fetch.
#include "updater/updater_fixture.h"

namespace tarnwick::updater::test {
namespace {

using Gate = UpdaterTest;

// The fixture's clock stands at 2025-11-22T14:05:09.120000, so the stored
// 2025-11-21T14:05:09.120000 is exactly 24 hours old and not yet due: the age must be strictly
// greater. The age is signed, since a time more than a day ahead of the clock is not due either.
TEST_F(Gate, ACheckIsDueOnlyMoreThanADayAfterTheLastOne) {
  make_updater();
  struct Case {
    std::string prefs;
    bool due;
  };
  const Case cases[] = {
      {"{\"last_check_time\": null}", true},
      {"{\"other\": 1}", true},
      {"{\"last_check_time\": \"2025-11-21T14:05:09.120000\"}", false},  // exactly 24 hours
      {"{\"last_check_time\": \"2025-11-21T14:05:09.119999\"}", true},   // one microsecond more
      {"{\"last_check_time\": \"2025-11-21T14:05:10\"}", false},
      {"{\"last_check_time\": \"2025-11-21 14:05\"}", true},
      {"{\"last_check_time\": \"2025-11-21\"}", true},
      {"{\"last_check_time\": \"2025-11-22T20:00:00\"}", false},  // later than now: the clock went back
      {"{\"last_check_time\": \"2025-11-23T14:05:09.120001\"}", false},
  };
  for (const Case& c : cases) {
    // The file changes under an updater that is already built, so the gate has to read it again on
    // each call.
    write_prefs(c.prefs);
    lines.clear();
    EXPECT_EQ(updater->should_check_for_updates(), c.due) << c.prefs;
    EXPECT_TRUE(lines.empty()) << c.prefs << ": " << (lines.empty() ? "" : lines[0]);
  }
}

TEST_F(Gate, AnUnreadableTimeLetsTheCheckThrough) {
  make_updater();
  // An offset or a Z makes the time unreadable, as do a day or hour outside the calendar, such as
  // 30 February or 24:00.
  for (const std::string value : {"\"soon\"", "5", "\"\"", "\"2025-11-21T14:05:09+00:00\"",
                                  "\"2025-11-21T14:05:09Z\"", "\"2025-02-30T10:00:00\"", "\"2025-11-21T24:00:00\"",
                                  "true"}) {
    write_prefs("{\"last_check_time\": " + value + "}");
    lines.clear();
    EXPECT_TRUE(updater->should_check_for_updates()) << value;
    // ASSERT stops the test here, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), 1u) << value;
    EXPECT_EQ(lines[0].rfind("Error parsing last check time: ", 0), 0u) << lines[0];
  }
}

TEST_F(Gate, ASkippedCheckPrintsItsLinesAndGivesNothing) {
  make_updater();
  // Four hours before the fixture's now, so the gate is closed.
  write_prefs("{\"last_check_time\": \"2025-11-22T10:00:00\"}");
  lines.clear();
  EXPECT_FALSE(updater->check_for_updates().has_value());
  const std::string banner(60, '=');
  EXPECT_EQ(lines, (std::vector<std::string>{"", banner, "UPDATE CHECK: Starting...", "Current version: v01112025",
                                             "UPDATE CHECK: Skipping (checked recently)", banner, ""}));
}

TEST(LocalClock, WritesAndReadsTheStoredForm) {
  EXPECT_EQ(iso_text(at(2025, 11, 22, 14, 5, 9, 120000)), "2025-11-22T14:05:09.120000");
  EXPECT_EQ(iso_text(at(2025, 1, 2, 3, 4, 5)), "2025-01-02T03:04:05");
  // Fraction digits count from the left: .12 is 120000 microseconds, not 12.
  EXPECT_EQ(parse_iso_local("2025-11-22T14:05:09.12"), at(2025, 11, 22, 14, 5, 9, 120000));
  EXPECT_EQ(parse_iso_local(iso_text(at(2024, 2, 29, 23, 59, 59, 1))), at(2024, 2, 29, 23, 59, 59, 1));
}

}  // namespace
}  // namespace tarnwick::updater::test
