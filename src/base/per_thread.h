// One object of each thread's own, made on the thread's first use and destroyed when the
// thread ends, in place of a thread_local object that needs a destructor. With MinGW-w64's
// emulated thread-local storage a thread's storage can be freed before the destructors of
// its thread_local objects run, which then write into freed memory: heap corruption when a
// thread ends. Here the object lives on the heap, only a plain pointer to it is
// thread_local, and a pthread key's destructor deletes it.
//
// Use one PerThread per Tag (the thread's pointer is kept per PerThread<T, Tag> type), made
// as a function-local static so that it exists before its first use.
#pragma once

#include <pthread.h>

namespace tarnwick::base {

template <class T, class Tag = T>
class PerThread {
 public:
  PerThread() { ::pthread_key_create(&key_, &destroy); }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  // Left to the process's end: a thread may still end after static destruction began.
  ~PerThread() = default;

  // The calling thread's object.
  T& get() {
    thread_local T* mine = nullptr;
    if (!mine) {
      mine = new T();  // owned by the key from here on
      ::pthread_setspecific(key_, mine);
    }
    return *mine;
  }

 private:
  static void destroy(void* object) { delete static_cast<T*>(object); }
  pthread_key_t key_{};
};

}  // namespace tarnwick::base
