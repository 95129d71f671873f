#include "base/standard_streams.h"

#include <cstdio>
#include <mutex>

namespace tarnwick::base {

namespace {

std::mutex hooks_mutex;
StandardStreamHooks installed_hooks;

// A copy, so that no hook runs under the lock.
StandardStreamHooks hooks() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks;
}

}  // namespace

void install_standard_stream_hooks(const StandardStreamHooks& hooks) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks = hooks;
}

void flush_standard_streams() {
  // Without a session log the C streams are all there is to flush.
  if (const auto flush = hooks().flush)
    flush();
  else
    std::fflush(nullptr);
}

void release_standard_streams() {
  if (const auto release = hooks().release) release();
}

void reclaim_standard_streams() {
  if (const auto reclaim = hooks().reclaim) reclaim();
}

FormerStreams former_standard_streams() {
  const auto former = hooks().former;
  return former ? former() : FormerStreams{};
}

}  // namespace tarnwick::base
