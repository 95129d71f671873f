// A process that keeps saving is killed without warning at random moments; the file
// must always hold one whole document that it was saving.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kVariants = 6;
constexpr int kRounds = 120;

// Each variant is much larger than the last, so a cut file cannot pass for another.
ConfigMap variant_config(int k) {
  ConfigMap config = kEntryConfig;
  // The note runs from 4000 characters of 'a' for variant 0 to 24000 of 'f' for variant 5, so
  // variants differ in content as well as length.
  config.emplace_back("note", std::string(4000 * (k + 1), static_cast<char>('a' + k)));
  return config;
}

// Every variant goes to the same symbol, right, strike and expiry, so a save replaces the previous
// one and the document does not grow.
void save_variant(StrategyPersistence& store, int k) {
  store.save_entry_order("AAPL", "C", 150, "20240119", 1000 + k, variant_config(k));
}

using CrashSafety = StoreTest;

TEST_F(CrashSafety, TheFileIsAlwaysAWholeSavedDocumentAfterSigkill) {
  // A stream without a buffer discards what is written to it.
  std::ostream quiet(nullptr);
  std::vector<std::string> documents;
  {
    const std::string scratch = (dir() / "scratch.json").string();
    for (int k = 0; k < kVariants; ++k) {
      // Removed first so that each reference document comes from a store that starts empty.
      fs::remove(scratch);
      StrategyPersistence store(scratch, quiet);
      save_variant(store, k);
      documents.push_back(read_bytes(scratch));
    }
    fs::remove(scratch);
  }
  // A child killed before its first save leaves this document in place, which still counts as a
  // match.
  write_file(documents[0]);

  const unsigned seed = std::random_device{}();
  // The seed is shown on failure and fixes the sequence of delays, though not where a kill lands
  // in the child's work.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int killed_mid_write = 0;
  std::vector<int> seen(kVariants, 0);

  for (int round = 0; round < kRounds; ++round) {
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the test program's exit handlers or flush
    // output buffers copied by fork.
    if (child == 0) {
      close(started[0]);
      try {
        StrategyPersistence store(path(), quiet);
        // Loaded: from here on the process does nothing but save.
        if (write(started[1], "s", 1) != 1) _exit(4);
        // Starting at the round number changes which variant is written first: round 7 begins with
        // variant 1.
        for (int i = round;; ++i) save_variant(store, i % kVariants);
      } catch (...) {
      }
      _exit(3);
    }
    // With the parent's copy of the write end closed, read returns 0 if the child dies early
    // instead of waiting forever.
    close(started[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1) << "the saving process did not start";
    close(started[0]);
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exit code of 3 or 4 means the child failed by itself, so the round would prove nothing
    // about a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saving process ended on its own, status " << status;

    // A leftover temporary file shows that the kill came during a save. It is removed so that the
    // next round counts only its own.
    if (fs::exists(path() + ".tmp")) ++killed_mid_write;
    fs::remove(path() + ".tmp");
    const std::string content = file();
    int match = -1;
    for (int k = 0; k < kVariants; ++k)
      if (content == documents[k]) match = k;
    ASSERT_GE(match, 0) << "round " << round << ": the file holds " << content.size()
                        << " bytes that are none of the saved documents";
    ++seen[match];
  }
  std::cout << kRounds << " kills, " << killed_mid_write
            << " of them while a temporary file was being written\n";
  // Reported and not asserted, because the number depends on random timing.
  RecordProperty("killed_mid_write", killed_mid_write);
}

}  // namespace
}  // namespace tarnwick::store::testing
