#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "net/io_internal.h"

namespace orv::net {
namespace {

// A connection's handle kept by a function posted to its loop may be the runtime's last owner, so
// the Runtime can go in a handler on its own thread: the loop must outlive that handler (a build
// with AddressSanitizer reports the loop used after it was freed otherwise), what the handler
// posted must still be released (a connection's drop, say, holding the connection), and the
// Runtime must still go.
TEST(RuntimeTest, ItsLastOwnerMayLetGoInAHandlerOnItsOwnThread) {
  for (int i = 0; i < 20; ++i) {
    auto rt = Runtime::Start();
    std::weak_ptr<Runtime> weak = rt;
    auto posted = std::make_shared<int>(i);
    std::weak_ptr<int> postedLeft = posted;
    auto ran = std::make_shared<Completion>();
    auto onThread = std::make_shared<std::atomic<bool>>(false);
    asio::io_context& io = rt->io();
    // Let go of in the handler's body on even rounds, with the handler itself on odd ones.
    asio::post(io, [owner = std::move(rt), posted = std::move(posted), ran, onThread,
                    even = i % 2 == 0]() mutable {
      onThread->store(owner->OnThread());
      // Posted from the loop's own thread: the loop holds it apart until this handler returns.
      asio::post(owner->io(), [posted = std::move(posted)] {});
      if (even) owner.reset();
      ran->Finish();
    });
    ran->WaitFinished();
    EXPECT_TRUE(onThread->load());
    for (int wait = 0; wait < 500 && !(weak.expired() && postedLeft.expired()); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(weak.expired()) << "round " << i;
    EXPECT_TRUE(postedLeft.expired()) << "round " << i << ": what the last handler posted was kept";
  }
}

}  // namespace
}  // namespace orv::net
