#include "base/patient_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(PatientLock, TakesAFreeMutexAndOneItsThreadHoldsAlready) {
  std::recursive_mutex mutex;
  lock_patiently(mutex);
  lock_patiently(mutex);  // the holder's own, again
  mutex.unlock();
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(PatientLock, WaitsPastItsPatienceForAHolderThatKeepsItLong) {
  std::mutex mutex;
  std::atomic<bool> held{false}, released{false}, taken{false};
  std::thread holder([&] {
    std::lock_guard lock(mutex);
    held = true;
    std::this_thread::sleep_for(100ms);  // far beyond the patience: the waiter sleeps on it
    released = true;
  });
  while (!held) std::this_thread::yield();
  std::thread waiter([&] {
    lock_patiently(mutex, 1ms);
    taken = true;
    EXPECT_TRUE(released.load());  // never before the holder let go
    mutex.unlock();
  });
  holder.join();
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST(PatientLock, TakesAMutexReleasedWithinItsPatience) {
  std::mutex mutex;
  mutex.lock();
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    lock_patiently(mutex, 10s);  // no sleep on the mutex: it comes free while trying
    taken = true;
    mutex.unlock();
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(taken.load());
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace tarnwick::base
