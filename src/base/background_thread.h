// The threads that only write behind the others (the console's, the strategy file's): on
// Linux they run under SCHED_BATCH, so that waking one never takes the processor from the
// thread that woke it, the broker's message loop on its way through a fill, while each keeps
// its fair share of the processor. Elsewhere nothing changes: a lower priority there could
// keep a writer the strategies depend on waiting behind a busy machine.
#pragma once

namespace tarnwick::base {

// Marks the calling thread so.
void work_behind_other_threads();

}  // namespace tarnwick::base
