#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentEndsEveryDescendant) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  cancelChild();  // harmless twice
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DerivedFromADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  bool ran = false;
  auto reg = child.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DeadlineIsInheritedAndNeverExtended) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.SleepFor(1h));  // returns at the parent's deadline
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, SleepReturnsPromptlyOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = Clock::now();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  auto reg = ctx.OnCancel([&] { ++calls; });
  {
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
}

// Reset while the callback runs on the cancelling thread waits for it to finish, so that what the
// callback uses may be freed once Reset returns; Reset from inside a callback does not wait for
// itself, and a callback reset before its turn never runs.
TEST(ContextTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  Context::Registration later;
  std::atomic<int> laterRan{0};
  Context::Registration self;
  auto first = ctx.OnCancel([&] {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    finished = true;
  });
  later = ctx.OnCancel([&] { ++laterRan; });
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started; }));
  }
  std::atomic<bool> resetDone{false};
  std::thread resetter([&] {
    first.Reset();
    resetDone = true;
  });
  later.Reset();  // not started yet: it never runs
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(resetDone.load()) << "Reset returned while its callback was still running";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  resetter.join();
  canceller.join();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(finished);
  }
  EXPECT_EQ(laterRan.load(), 0);

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  bool ranSelf = false;
  self = ctx2.OnCancel([&] {
    self.Reset();  // would wait for itself forever if it waited
    ranSelf = true;
  });
  cancel2();
  EXPECT_TRUE(ranSelf);
}

}  // namespace
}  // namespace orv
