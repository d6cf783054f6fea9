/*
 * Checks the queue's order, limits and ending, mostly from one thread, where pushes and takes
 * alternate and each result is exact. The last two tests add a consumer thread, to cover waking
 * from sleep and several producers at once. Since Wait blocks on an empty queue, the
 * single-threaded tests take only as many items as they know to be ready.
 */
#include "devserver/outqueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::devserver {
namespace {

std::string frame(char tag, size_t size = 60) { return std::string(size, tag); }

// Takes the next item and releases it, returning its kind and a copy of its data.
std::pair<OutQueue::Kind, std::string> take(OutQueue& q) {
  auto item = q.Wait();
  // The data is copied before Done, because the view points into a slot that a producer may
  // overwrite afterwards.
  std::pair<OutQueue::Kind, std::string> out{item.kind, std::string(item.data)};
  q.Done();
  return out;
}

TEST(OutQueueTest, KeepsOrderAndDropsWhenFull) {
  OutQueue q(3);
  EXPECT_EQ(q.PushFrame(frame('a')), OutQueue::Push::Queued);
  EXPECT_EQ(q.PushFrame(frame('b', 14)), OutQueue::Push::Queued);
  // 1518 bytes is the largest size a slot takes; the ring of three is now full.
  EXPECT_EQ(q.PushFrame(frame('c', 1518)), OutQueue::Push::Queued);
  EXPECT_EQ(q.PushFrame(frame('d')), OutQueue::Push::Full);
  EXPECT_EQ(q.PushFrame(frame('e')), OutQueue::Push::Full);
  EXPECT_EQ(q.Dropped(), 2u);
  // The size is checked before the room, so this is Refused although the ring is full, and Dropped
  // stays at 2.
  EXPECT_EQ(q.PushFrame(frame('f', 1519)), OutQueue::Push::Refused);

  // This moves the head to slot 1 with two frames left, so 'g' goes into slot (1 + 2) % 3 = 0.
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Frame, frame('a')));
  // The freed slot takes a new frame, which goes to the back.
  EXPECT_EQ(q.PushFrame(frame('g')), OutQueue::Push::Queued);
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Frame, frame('b', 14)));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Frame, frame('c', 1518)));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Frame, frame('g')));
  EXPECT_EQ(q.Dropped(), 2u);
}

TEST(OutQueueTest, ALentSlotIsNotOverwritten) {
  OutQueue q(2);
  ASSERT_EQ(q.PushFrame(frame('a')), OutQueue::Push::Queued);
  ASSERT_EQ(q.PushFrame(frame('b')), OutQueue::Push::Queued);
  auto item = q.Wait();  // 'a' is lent until Done
  // The lent frame still counts as one of the two, so there is no room until Done.
  EXPECT_EQ(q.PushFrame(frame('c')), OutQueue::Push::Full);
  EXPECT_EQ(item.data, frame('a'));
  q.Done();
  EXPECT_EQ(q.PushFrame(frame('c')), OutQueue::Push::Queued);
}

TEST(OutQueueTest, ControlsGoFirstAndANewPeerListReplacesAWaitingOne) {
  OutQueue q(4);
  ASSERT_EQ(q.PushFrame(frame('a')), OutQueue::Push::Queued);
  ASSERT_TRUE(q.PushControl("peers-1", true));
  ASSERT_TRUE(q.PushControl("forward"));
  ASSERT_TRUE(q.PushControl("peers-2", true));
  // "peers-2" took the place of "peers-1" and comes out before "forward", although it was pushed
  // after it.
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Text, std::string("peers-2")));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Text, std::string("forward")));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Frame, frame('a')));
  for (size_t i = 0; i < OutQueue::kMaxControls; ++i) ASSERT_TRUE(q.PushControl("x"));
  EXPECT_FALSE(q.PushControl("one too many"));
  // The peer list has a place of its own and is taken even when all 64 control places are full.
  EXPECT_TRUE(q.PushControl("peers-3", true));
}

TEST(OutQueueTest, FinishSendsWaitingControlsThenTheLastMessage) {
  OutQueue q(4);
  ASSERT_EQ(q.PushFrame(frame('a')), OutQueue::Push::Queued);
  ASSERT_EQ(q.PushFrame(frame('b')), OutQueue::Push::Queued);
  auto lent = q.Wait();
  ASSERT_TRUE(q.PushControl("forward"));
  // Discards 'b' but keeps 'a', which is lent. The discarded frame is not counted, so Dropped is 0
  // at the end.
  q.Finish("bye");
  EXPECT_TRUE(q.Finishing());
  EXPECT_EQ(lent.data, frame('a'));
  q.Done();
  EXPECT_EQ(q.PushFrame(frame('c')), OutQueue::Push::Refused);
  EXPECT_FALSE(q.PushControl("late"));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Text, std::string("forward")));
  EXPECT_EQ(take(q), std::make_pair(OutQueue::Kind::Text, std::string("bye")));
  EXPECT_EQ(take(q).first, OutQueue::Kind::End);
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST(OutQueueTest, CloseWakesAWaitingConsumer) {
  OutQueue q(4);
  std::thread consumer([&] { EXPECT_EQ(q.Wait().kind, OutQueue::Kind::End); });
  // Gives the consumer time to fall asleep in Wait. If it is late, it finds the queue closed and
  // the test still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  consumer.join();
  EXPECT_EQ(q.PushFrame(frame('a')), OutQueue::Push::Refused);
}

TEST(OutQueueTest, AWaitingConsumerSeesFramesFromManyProducers) {
  OutQueue q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<int> got{0};
  std::thread consumer([&] {
    for (;;) {
      auto item = q.Wait();
      if (item.kind == OutQueue::Kind::End) return;
      EXPECT_EQ(item.data.size(), 100u);
      q.Done();
      ++got;
    }
  });
  std::vector<std::thread> producers;
  std::atomic<int> queued{0};
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Eight slots for three fast producers can fill up, so only the frames that were really
        // queued are counted here.
        if (q.PushFrame(frame('p', 100)) == OutQueue::Push::Queued) ++queued;
      }
    });
  }
  for (auto& t : producers) t.join();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Close gives the consumer the end at once, even over waiting frames, so it has to come after
  // the last delivery. The limit of 10 seconds turns a lost wake-up into a failed count instead of
  // a hang.
  while (got.load() < queued.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  q.Close();
  consumer.join();
  // Every frame was either delivered or counted as dropped.
  EXPECT_EQ(got.load(), queued.load());
  EXPECT_EQ(queued.load() + static_cast<int>(q.Dropped()), 3 * kPerProducer);
}

}  // namespace
}  // namespace orv::devserver
