/*
 * Tests how old session logs are listed, pruned and created, using real files whose modification
 * times are set by hand. The usual path is to make logs of known ages in `dir`, run the removal,
 * then compare the reported messages and the names left on disk. Several cases then create a new
 * log, since pruning leaves room for exactly that one. Each expected message list also pins the
 * order of removal, newest of the doomed logs first.
 */
#include "app/log_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/path_text.h"
#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills only the date and time fields, in the offsets std::tm uses: 2025-11-01 becomes tm_year
// 125, tm_mon 10, tm_mday 1. The other fields stay zero and nothing normalises the result, so pass
// real calendar values.
std::tm start_at(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

// The helpers all work on `dir`, which starts as the scratch directory but which some tests point
// elsewhere before calling them.
class LogRotation : public ::testing::Test {
 protected:
  // A file `age_minutes` old.
  void make(const std::string& name, int age_minutes) {
    // The write has to come first, because writing would reset the modification time set on the
    // next line. The name may include a subdirectory that already exists.
    testing::write_file(dir / name, name);
    fs::last_write_time(dir / name, now - std::chrono::minutes(age_minutes));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(base::path_text(entry.path().filename()));
    // Directory iteration has no defined order, so the names are sorted to be comparable. '.'
    // sorts before '0', which puts app_2.log ahead of app_20251101_093005.log, and that ahead of
    // app_3.log.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> rotate() {
    std::vector<std::string> lines;
    // Passes no count, so this exercises the default limit; messages are kept in the order they
    // are reported.
    remove_old_session_logs(dir, [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }

  // Must be declared before `dir`, whose initialiser reads its path.
  testing::TempDir scratch;
  fs::path dir = scratch.path();
  // Read once per test, so that the ages given to `make` differ by exact minutes however long the
  // test takes.
  fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(LogRotation, KeepsTheNewestFourSoThatFiveRemainWithTheNewLog) {
  struct Case {
    int old_logs;
    std::vector<std::string> messages;
  };
  // app_0 is the newest; each further one a minute older.
  const Case cases[] = {
      {4, {}},
      {5, {"Cleaned up old log: app_4.log"}},
      {7,
       {"Cleaned up old log: app_4.log", "Cleaned up old log: app_5.log",
        "Cleaned up old log: app_6.log"}},
  };
  // With seven logs, app_0 to app_6 are 1 to 7 minutes old: the first four stay and app_4, app_5
  // and app_6 go, in that order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_logs);
    testing::TempDir fresh;
    dir = fresh.path();
    for (int i = 0; i < c.old_logs; ++i) make("app_" + std::to_string(i) + ".log", i + 1);

    EXPECT_EQ(rotate(), c.messages);
    const CreatedLog created = create_session_log(dir, start_at(2025, 11, 1, 9, 30, 5));
    EXPECT_EQ(created.path.filename(), "app_20251101_093005.log");

    // The four newest stay beside the new one.
    EXPECT_EQ(names(), (std::vector<std::string>{"app_0.log", "app_1.log", "app_2.log",
                                                 "app_20251101_093005.log", "app_3.log"}));
  }
}

// A start that failed before its window existed keeps its log under a name of its own:
// the count of sessions leaves such logs out, and of them only the newest stays.
TEST_F(LogRotation, FailedStartsLogsAreNotCountedAndOnlyTheNewestStays) {
  EXPECT_EQ(failed_start_log_name("app_20251101_093005.log"), "app_20251101_093005_failed.log");
  EXPECT_EQ(failed_start_log_name("app_20251101_093005_1.log"), "app_20251101_093005_1_failed.log");
  for (const char* name : {"app_20251101_093005_failed.log", "app_x_failed.log"})
    EXPECT_TRUE(is_failed_start_log_name(name)) << name;
  // In turn: no failure suffix, nothing between the prefix and the suffix, the wrong extension,
  // the wrong prefix.
  for (const char* name : {"app_20251101_093005.log", "app_failed.log", "app_x_failed.txt", "x_failed.log"})
    EXPECT_FALSE(is_failed_start_log_name(name)) << name;

  struct Case {
    std::size_t kept;
    std::vector<std::string> removed;
  };
  // Newest first: a failed start, two sessions, an older failed start, three sessions, the
  // oldest failed start.
  const Case cases[] = {
      {5, {"Cleaned up old log: app_f2_failed.log", "Cleaned up old log: app_f3_failed.log"}},
      {4,
       {"Cleaned up old log: app_f2_failed.log", "Cleaned up old log: app_4.log",
        "Cleaned up old log: app_f3_failed.log"}},
  };
  // There are five sessions, app_0 to app_4. Keeping 5 removes only the two older failed starts;
  // keeping 4 also removes app_4, reported between them because its age of 7 minutes lies between
  // 4 and 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    testing::TempDir fresh;
    dir = fresh.path();
    make("app_f1_failed.log", 1);
    make("app_0.log", 2);
    make("app_1.log", 3);
    make("app_f2_failed.log", 4);
    for (int i = 2; i < 5; ++i) make("app_" + std::to_string(i) + ".log", i + 3);
    make("app_f3_failed.log", 10);
    // The listing itself includes failed starts: five sessions and three failures.
    EXPECT_EQ(list_session_logs(dir).size(), 8u);

    std::vector<std::string> lines;
    remove_old_session_logs(dir, [&](const std::string& line) { lines.push_back(line); }, c.kept);
    EXPECT_EQ(lines, c.removed);
    EXPECT_TRUE(fs::exists(dir / "app_f1_failed.log"));
    // The extra one is the newest failed start, which takes no session's place.
    EXPECT_EQ(list_session_logs(dir).size(), c.kept + 1);
  }
}

TEST_F(LogRotation, OrdersByModificationTimeNotByName) {
  make("app_20990101_000000.log", 60);  // the latest name, the oldest file
  make("app_20000101_000000.log", 1);   // the earliest name, the newest file
  for (int i = 0; i < 4; ++i) make("app_2025010" + std::to_string(i) + "_000000.log", 10 + i);

  const auto listed = list_session_logs(dir);
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed.front().filename(), "app_20000101_000000.log");
  EXPECT_EQ(listed[1].filename(), "app_20250100_000000.log");
  EXPECT_EQ(listed.back().filename(), "app_20990101_000000.log");

  // By age the order is 1, 10, 11, 12, 13 and 60 minutes, so the last two go. Sorting by name
  // would have kept the 2099 file.
  EXPECT_EQ(rotate(), (std::vector<std::string>{"Cleaned up old log: app_20250103_000000.log",
                                                "Cleaned up old log: app_20990101_000000.log"}));
  EXPECT_TRUE(fs::exists(dir / "app_20000101_000000.log"));
}

TEST_F(LogRotation, OtherEntriesAreNeitherCountedNorTouched) {
  // Exactly as many logs as the limit allows, so counting even one more entry would make the
  // rotation remove something.
  for (int i = 0; i < 4; ++i) make("app_" + std::to_string(i) + ".log", i);
  const std::vector<std::string> others = {"app.log", "app_1.txt", "xapp_1.log", "App_1.log",
                                           "app_1.log.bak", "notes.txt"};
  for (const auto& name : others) make(name, 100);
  // Logs in a subdirectory show that the listing does not descend.
  fs::create_directory(dir / "old");
  for (int i = 0; i < 3; ++i) make("old/app_" + std::to_string(i) + ".log", 100);

  EXPECT_EQ(list_session_logs(dir).size(), 4u);
  EXPECT_TRUE(rotate().empty());
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "old"), fs::directory_iterator()), 3);
}

TEST_F(LogRotation, AFailedRemovalIsReportedAndTheOthersStillGo) {
  // These four fill the limit, so both older entries made below are due for removal.
  for (int i = 0; i < 4; ++i) make("app_" + std::to_string(i) + ".log", i);
#if defined(_WIN32)
  // A log another program holds open without letting it be deleted cannot be removed.
  const std::string kept = "app_held.log";
  make(kept, 10);
  // The share mode omits FILE_SHARE_DELETE, which makes deletion fail while this handle is open;
  // it must therefore stay open until the rotation has run.
  const HANDLE held = ::CreateFileW((dir / kept).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
  const std::string kept = "app_dir.log";
  fs::create_directory(dir / kept);  // a log's name, but nothing a log removal may delete
  fs::last_write_time(dir / kept, now - 10min);
#endif
  // Older than the entry that cannot be removed, so it is reached only if the rotation carries on
  // after the failure.
  make("app_old.log", 20);

  const std::vector<std::string> lines = rotate();
#if defined(_WIN32)
  ::CloseHandle(held);
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(lines[0].rfind("Could not remove old log " + kept + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Cleaned up old log: app_old.log");
  EXPECT_TRUE(fs::exists(dir / kept));
#else
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not remove old log app_dir.log: Is a directory",
                                             "Cleaned up old log: app_old.log"}));
  EXPECT_TRUE(fs::is_directory(dir / kept));
#endif
  EXPECT_FALSE(fs::exists(dir / "app_old.log"));
}

TEST_F(LogRotation, AStartWithinTheSameSecondKeepsTheEarlierLog) {
  const std::tm start = start_at(2025, 11, 1, 9, 30, 5);
  CreatedLog first = create_session_log(dir, start);
  // Written before the later logs are created, so that reusing or truncating the first file would
  // show in its contents.
  ASSERT_TRUE(base::write_all(first.fd.get(), "earlier session\n"));

  const CreatedLog second = create_session_log(dir, start);
  const CreatedLog third = create_session_log(dir, start);
  EXPECT_EQ(first.path.filename(), "app_20251101_093005.log");
  EXPECT_EQ(second.path.filename(), "app_20251101_093005_1.log");
  EXPECT_EQ(third.path.filename(), "app_20251101_093005_2.log");
  EXPECT_EQ(testing::read_text_file(first.path), "earlier session\n");
  EXPECT_EQ(list_session_logs(dir).size(), 3u);  // the later names still count as logs

  // Not handed down to programs this one starts.
#if defined(_WIN32)
  DWORD flags = 0;
  // The Windows inherit flag belongs to the handle, so the C runtime descriptor is first mapped
  // back to its handle.
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(second.fd.get())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
  EXPECT_TRUE(::fcntl(second.fd.get(), F_GETFD) & FD_CLOEXEC);
#endif
}

// The logs of a user whose folder name lies outside the system's code page are listed,
// rotated and created in that folder.
TEST_F(LogRotation, AFolderNamedOutsideTheCodePageIsListedRotatedAndWritten) {
  for (const std::string user : {"Иван", "李明"}) {
    SCOPED_TRACE(user);
    dir = scratch.path() / base::native_path(user) / "logs";
    fs::create_directories(dir);
    for (int i = 0; i < 5; ++i) make("app_" + std::to_string(i) + ".log", i + 1);
    EXPECT_EQ(list_session_logs(dir).front(), dir / "app_0.log");
    EXPECT_EQ(rotate(), std::vector<std::string>{"Cleaned up old log: app_4.log"});
    const CreatedLog created = create_session_log(dir, start_at(2025, 11, 1, 9, 30, 5));
    EXPECT_EQ(base::path_text(created.path), base::path_text(dir / "app_20251101_093005.log"));
    EXPECT_EQ(names(), (std::vector<std::string>{"app_0.log", "app_1.log", "app_2.log", "app_20251101_093005.log",
                                                 "app_3.log"}));
  }
  // One folder for each user; a wrongly converted name could have left an additional folder here.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

TEST_F(LogRotation, AMissingDirectoryFailsTheListing) {
  // A missing directory is an error, not an empty listing, and creating a log does not make the
  // directory either.
  EXPECT_THROW(list_session_logs(dir / "absent"), fs::filesystem_error);
  EXPECT_THROW(create_session_log(dir / "absent", start_at(2025, 1, 1, 0, 0, 0)), std::system_error);
}

}  // namespace
}  // namespace tarnwick::app
