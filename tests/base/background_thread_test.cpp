/*
 * Checks that work_behind_other_threads changes the scheduling policy of its calling thread alone,
 * on Linux where that policy is per thread.
 */
#include "base/background_thread.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace tarnwick::base {
namespace {

TEST(BackgroundThread, AWriterThreadYieldsOnWakeAndTheOthersStayAsTheyWere) {
#if defined(__linux__)
  const auto policy_of_this_thread = [] {
    // Starts at -1, which matches neither expected policy, so a failed query can't pass for a
    // result.
    int policy = -1;
    sched_param param{};
    ::pthread_getschedparam(::pthread_self(), &policy, &param);
    return policy;
  };
  int writer_policy = -1;
  std::thread writer([&] {
    work_behind_other_threads();
    writer_policy = policy_of_this_thread();
  });
  // The join comes before the read of writer_policy, which the writer sets without a lock.
  writer.join();
  EXPECT_EQ(writer_policy, SCHED_BATCH);
  EXPECT_EQ(policy_of_this_thread(), SCHED_OTHER);
#else
  work_behind_other_threads();  // nothing changes here
#endif
}

}  // namespace
}  // namespace tarnwick::base
