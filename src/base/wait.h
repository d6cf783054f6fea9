// A wait on a condition variable that a Context can end: the one way a blocked thread waits for
// state guarded by a mutex of its own (a queue, a completion) and still returns promptly when the
// client stops.
//
// The state the wait reads is guarded by the caller's mutex; whoever changes it does so under that
// mutex and then notifies the condition variable. The cancel wake takes the same mutex before it
// notifies, so a cancellation that falls between the waiter's last look at its state and its sleep
// still wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace orv {

enum class WaitEnd {
  Ready,        // the condition holds (checked under the caller's lock)
  ContextDone,  // the context was cancelled or its deadline came first
  TimedOut,     // the wait's own time limit came first
};

// Most waits end within moments, and registering for a context's cancellation costs an
// allocation: a wait sleeps this long before it registers.
inline constexpr Clock::duration kWaitSpin = std::chrono::milliseconds(1);

// Waits under lk (locked on entry and on return) on cv until ready() holds, ctx ends or `until`
// passes. ready() is evaluated under lk. On ContextDone, *ctxErr is the context's error
// (ErrCanceled or ErrDeadlineExceeded). A condition that holds as the wait ends wins over the
// context and the time limit. The caller's mutex must not be held by whoever cancels ctx.
template <class Ready>
WaitEnd CancellableWait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        const Context& ctx, std::optional<Clock::time_point> until, Ready ready,
                        Error* ctxErr, Clock::duration spin = kWaitSpin) {
  if (ready()) return WaitEnd::Ready;
  if (Error e = ctx.Err()) {
    *ctxErr = e;
    return WaitEnd::ContextDone;
  }
  std::optional<Clock::time_point> limit = until;
  bool limitIsCtx = false;
  if (auto d = ctx.Deadline(); d && (!limit || *d <= *limit)) {
    limit = d;
    limitIsCtx = true;
  }
  auto expired = [&] {
    if (!limitIsCtx) return WaitEnd::TimedOut;
    *ctxErr = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    return WaitEnd::ContextDone;
  };

  if (spin > Clock::duration::zero()) {
    auto brief = Clock::now() + spin;
    bool briefIsLimit = limit && *limit <= brief;
    if (cv.wait_until(lk, briefIsLimit ? *limit : brief, ready)) return WaitEnd::Ready;
    if (briefIsLimit) return expired();
  }

  // OnCancel runs the wake at once when ctx is already cancelled, and the wake takes the mutex:
  // register and unregister without holding it. Unregistering waits for a wake in progress, so
  // the references it holds stay valid. While the lock is let go to unregister, another thread may
  // take what woke this one (the last free slot of a queue): then the wait starts again.
  std::mutex& mu = *lk.mutex();
  for (;;) {
    bool cancelled = false;
    lk.unlock();
    Context::Registration reg = ctx.OnCancel([&mu, &cv, &cancelled] {
      {
        std::lock_guard g(mu);
        cancelled = true;
      }
      cv.notify_all();
    });
    lk.lock();
    auto cancelledOrReady = [&] { return cancelled || ready(); };
    bool woken =
        limit ? cv.wait_until(lk, *limit, cancelledOrReady) : (cv.wait(lk, cancelledOrReady), true);
    lk.unlock();
    reg.Reset();
    lk.lock();
    if (ready()) return WaitEnd::Ready;
    if (cancelled) {
      *ctxErr = ctx.Err() ? ctx.Err() : ErrCanceled;
      return WaitEnd::ContextDone;
    }
    if (Error e = ctx.Err(); e && !limitIsCtx) {
      // Cancelled between the sleep's end and the registration's end (its wake then found no one).
      *ctxErr = e;
      return WaitEnd::ContextDone;
    }
    if (!woken || (limit && Clock::now() >= *limit)) return expired();
  }
}

}  // namespace orv
