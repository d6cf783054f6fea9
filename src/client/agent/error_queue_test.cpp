#include "client/agent/error_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

TEST(ErrorQueueTest, FirstErrorWinsAndACancelledWaitIsEmpty) {
  ErrorQueue q;
  q.Post(Error::New("first"));
  q.Post(Error::New("second"));
  EXPECT_EQ(q.Wait(Context::Background()).Message(), "first");

  ErrorQueue idle;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(idle.Wait(ctx));
}

// The stop of a link is a cancellation that may come at any moment of the waiter's entry; none may
// be missed. One waiter thread waits round after round while the cancel comes a little later each
// time; a missed wake leaves the waiter asleep, and the round then frees it with an error.
TEST(ErrorQueueTest, NoCancellationIsMissed) {
  constexpr int kRounds = 60000;
  ErrorQueue q;
  // The round's context: written before the round starts, read by the waiter once it has.
  Context ctx = Context::Background();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> emptyResults{0};
  std::jthread waiter([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (started.load() <= r) std::this_thread::yield();
      if (!q.Wait(ctx)) emptyResults.fetch_add(1);
      finished.store(r + 1);
    }
  });
  int missed = -1;
  for (int r = 0; r < kRounds; ++r) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    started.store(r + 1);
    for (int spin = 0; spin < r % 1000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    cancel();
    auto until = std::chrono::steady_clock::now() + 2s;
    while (finished.load() <= r && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    if (finished.load() <= r) {
      missed = r;
      q.Post(Error::New("released by the test"));  // every later wait returns at once
      started.store(kRounds);
      break;
    }
  }
  waiter.join();
  EXPECT_EQ(missed, -1) << "the waiter slept through the cancellation of round " << missed;
  if (missed < 0) {
    EXPECT_EQ(emptyResults.load(), kRounds);
  }
}

}  // namespace
}  // namespace orv::agent
