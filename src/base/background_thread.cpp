#include "base/background_thread.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace tarnwick::base {

void work_behind_other_threads() {
#if defined(__linux__)
  sched_param param{};
  param.sched_priority = 0;
  // A failure leaves the thread as it was, which is only slower for the others.
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
#endif
}

}  // namespace tarnwick::base
