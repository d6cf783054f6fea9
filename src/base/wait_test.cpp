#include "base/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct Guarded {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void Set() {
    {
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_all();
  }
  WaitEnd Wait(const Context& ctx, std::optional<Clock::time_point> until, Error* err,
               Clock::duration spin = kWaitSpin) {
    std::unique_lock lk(mu);
    auto isReady = [&] { return ready; };
    WaitEnd end = CancellableWait(lk, cv, ctx, until, isReady, err, spin);
    EXPECT_TRUE(lk.owns_lock());
    return end;
  }
};

TEST(CancellableWaitTest, EndsForEachCause) {
  struct Case {
    const char* name;
    Clock::duration setAfter;     // < 0: never
    Clock::duration cancelAfter;  // < 0: never
    std::optional<Clock::duration> ctxTimeout;
    std::optional<Clock::duration> limit;
    WaitEnd want;
    const Error* wantErr;
  };
  const Case cases[] = {
      {"ready at once", 0ms, -1ms, std::nullopt, std::nullopt, WaitEnd::Ready, nullptr},
      {"ready within the spin", 100us, -1ms, std::nullopt, 5s, WaitEnd::Ready, nullptr},
      {"ready after registering", 30ms, -1ms, std::nullopt, std::nullopt, WaitEnd::Ready, nullptr},
      {"cancelled while asleep", -1ms, 30ms, std::nullopt, std::nullopt, WaitEnd::ContextDone,
       &ErrCanceled},
      {"own limit first", -1ms, -1ms, 5s, 30ms, WaitEnd::TimedOut, nullptr},
      {"limit within the spin", -1ms, -1ms, std::nullopt, 200us, WaitEnd::TimedOut, nullptr},
      {"context deadline first", -1ms, -1ms, 30ms, 5s, WaitEnd::ContextDone, &ErrDeadlineExceeded},
      {"context deadline, no limit", -1ms, -1ms, 30ms, std::nullopt, WaitEnd::ContextDone,
       &ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    auto [cctx, cancel] = Context::WithCancel(Context::Background());
    Context ctx = cctx;
    CancelFunc stopDeadline;
    if (c.ctxTimeout) std::tie(ctx, stopDeadline) = Context::WithTimeout(cctx, *c.ctxTimeout);
    if (c.setAfter == 0ms) g.Set();
    auto start = Clock::now();
    std::jthread setter([&] {
      if (c.setAfter > 0ms) {
        std::this_thread::sleep_for(c.setAfter);
        g.Set();
      }
      if (c.cancelAfter >= 0ms) {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel();
      }
    });
    std::optional<Clock::time_point> until;
    if (c.limit) until = start + *c.limit;
    Error err;
    EXPECT_EQ(g.Wait(ctx, until, &err), c.want);
    if (c.wantErr) {
      EXPECT_TRUE(Is(err, *c.wantErr)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(CancellableWaitTest, AlreadyCancelledContextEndsAtOnceUnlessReady) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Guarded g;
  Error err;
  EXPECT_EQ(g.Wait(ctx, std::nullopt, &err), WaitEnd::ContextDone);
  EXPECT_TRUE(Is(err, ErrCanceled));
  g.Set();
  err = Error();
  EXPECT_EQ(g.Wait(ctx, std::nullopt, &err), WaitEnd::Ready);
  EXPECT_FALSE(err);
}

// The cancellation lands while the waiter, registered, still holds its lock and has not gone to
// sleep yet. A wake that did not pass through the waiter's mutex would be lost here, and the
// waiter would sleep on to its time limit.
TEST(CancellableWaitTest, CancelBetweenCheckAndSleepIsNotLost) {
  for (int round = 0; round < 3; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    int looks = 0;
    std::jthread canceller;
    auto ready = [&] {
      // The first look is before the registration (no spin here); the second after it.
      if (++looks == 2) {
        canceller = std::jthread([&cancel] { cancel(); });
        std::this_thread::sleep_for(50ms);  // long enough for an unguarded wake to go by
      }
      return false;
    };
    auto start = Clock::now();
    std::unique_lock lk(mu);
    Error err;
    EXPECT_EQ(CancellableWait(lk, cv, ctx, start + 5s, ready, &err, Clock::duration::zero()),
              WaitEnd::ContextDone);
    EXPECT_TRUE(Is(err, ErrCanceled));
    EXPECT_LT(Clock::now() - start, 2s);
    lk.unlock();
  }
}

// Many threads wait for one free slot: the one woken lets its lock go to unregister, and another
// may take the slot meanwhile. The woken thread must then wait on, not report its time as up.
TEST(CancellableWaitTest, AWakeWhoseStateIsTakenMeanwhileWaitsOn) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> ctxTimeout;
    std::optional<Clock::duration> limit;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, std::nullopt},
      {"own limit", std::nullopt, 10s},
      {"context deadline", 10s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int slots = 0;
    bool takeAfterNextLook = false, taken = false;
    auto ready = [&] {
      if (slots == 0) return false;
      if (takeAfterNextLook) {  // another thread takes the slot once this look has seen it
        takeAfterNextLook = false;
        taken = true;
        --slots;
      }
      return true;
    };
    auto give = [&](bool takeIt) {
      {
        std::lock_guard lk(mu);
        ++slots;
        takeAfterNextLook = takeIt;
      }
      cv.notify_all();
    };
    auto [ctx, cancel] = c.ctxTimeout ? Context::WithTimeout(Context::Background(), *c.ctxTimeout)
                                      : Context::WithCancel(Context::Background());
    auto start = Clock::now();
    std::optional<Clock::time_point> until;
    if (c.limit) until = start + *c.limit;
    std::jthread giver([&] {
      std::this_thread::sleep_for(30ms);
      give(true);
      std::this_thread::sleep_for(50ms);
      give(false);
    });
    std::unique_lock lk(mu);
    Error err;
    EXPECT_EQ(CancellableWait(lk, cv, ctx, until, ready, &err, Clock::duration::zero()),
              WaitEnd::Ready);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(taken);  // the first slot did go to the other thread
    EXPECT_EQ(slots, 1);
    lk.unlock();
  }
}

}  // namespace
}  // namespace orv
