// Takes a mutex whose holders keep it only briefly: a thread that finds it taken tries again
// for a moment before it sleeps on it, since going to sleep and being woken costs more than
// such a hold lasts (tens of microseconds on a virtual machine, against one or two).
#pragma once

#include <chrono>

namespace tarnwick::base {

inline void pause_for_spin() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Mutex>
void lock_patiently(Mutex& mutex, std::chrono::microseconds patience = std::chrono::microseconds(20)) {
  if (mutex.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + patience;
  do {
    for (int i = 0; i < 16; ++i) pause_for_spin();
    if (mutex.try_lock()) return;
  } while (std::chrono::steady_clock::now() < until);
  mutex.lock();
}

}  // namespace tarnwick::base
