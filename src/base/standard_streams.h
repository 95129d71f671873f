// What a lower layer may ask of whoever owns the process's standard streams (the
// session log, once it is set up): to flush them, to hand descriptors 1 and 2 back to
// what they held before it took them (around an exec), to take them again, and the
// former streams for programs this process starts. Until an owner installs its hooks
// a flush flushes the C streams, the other calls do nothing and there are no former
// streams.
#pragma once

namespace tarnwick::base {

// Copies of what descriptors 1 and 2 held before the owner took them; -1 when there
// are none.
struct FormerStreams {
  int out = -1;
  int err = -1;
};

// The owner's operations; a hook left empty does nothing.
struct StandardStreamHooks {
  void (*flush)() = nullptr;
  void (*release)() = nullptr;
  void (*reclaim)() = nullptr;
  FormerStreams (*former)() = nullptr;
};

// Replaces the installed hooks; safe to call while other threads use them.
void install_standard_stream_hooks(const StandardStreamHooks& hooks);

// Returns once everything written to either stream so far has reached its destination.
void flush_standard_streams();

// Flushes, then gives descriptors 1 and 2 back what they held before the owner took
// them, so that an exec'd program inherits the real streams.
void release_standard_streams();

// Takes the streams again after release_standard_streams() (an exec that failed).
void reclaim_standard_streams();

// The former standard streams, for programs this process starts.
FormerStreams former_standard_streams();

}  // namespace tarnwick::base
