// Tasks that outlive the call that started them: terminal forwards and the update watcher. Each
// runs on a thread of its own that is counted here, so that the program can tell them to stop and
// wait for them (for a bounded time) before it exits, instead of leaving them running into the
// destruction of its static objects.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/context.h"

namespace orv::agent {

// Starts fn on a tracked thread; `stop` is cancelled by StopBackground. False, with nothing run,
// when no thread could be started (the system is out of them): the caller refuses its work rather
// than ending the process.
[[nodiscard]] bool startBackground(std::function<void(const Context& stop)> fn);

// Cancels every background task's stop context and waits up to `limit` for all of them to end,
// joining each that did. Returns how many are still running (they are left to themselves). Tasks
// started afterwards get a fresh stop context.
size_t StopBackground(std::chrono::steady_clock::duration limit);

// The number of background tasks running now.
size_t backgroundTasks();

// The number of tasks StopBackground gave up on that are still running. While there are any, the
// program must not end by destroying its static objects (they may still use them): it ends the
// process without that.
size_t abandonedBackgroundTasks();

}  // namespace orv::agent
