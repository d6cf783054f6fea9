#include "net/adapter_port.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/read_turns.h"
#include "net/testing/adapter_pair.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::AdapterPair;

// A frame of `size` bytes that carries its sequence number, so that order, loss and repeats show.
std::string numbered(size_t seq, size_t size) {
  std::string f(size, '\0');
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<char>((seq * 31 + i) & 0xff);
  f.replace(0, 8, std::to_string(100000000 + seq).substr(1));
  return f;
}
size_t numberedSize(size_t seq) { return 14 + (seq * 97) % 1505; }

// Reads started in turn and completed in an order of the driver's choosing: whatever that order,
// they are handed out in the order they were started, each from the buffer it was read into.
TEST(ReadTurnsTest, HandsOutReadsInTheOrderTheyWereStarted) {
  constexpr size_t N = 4;
  constexpr uint64_t kReads = 200;
  // Which of the reads in flight (oldest first) completes next.
  struct Case {
    const char* name;
    std::function<size_t(size_t inFlight, uint64_t step)> pick;
  } cases[] = {
      {"oldest first", [](size_t, uint64_t) { return size_t{0}; }},
      {"newest first", [](size_t n, uint64_t) { return n - 1; }},
      {"second oldest first", [](size_t n, uint64_t) { return n > 1 ? size_t{1} : size_t{0}; }},
      {"at random",
       [rng = std::mt19937(7)](size_t n, uint64_t) mutable {
         return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadTurns<N> turns;
    std::array<uint64_t, N> buffers{};  // the read each buffer holds
    std::vector<uint64_t> pending;      // started, not completed; oldest first
    std::vector<uint64_t> taken;
    uint64_t started = 0;
    for (uint64_t step = 0; taken.size() < kReads; ++step) {
      // The consumer stops taking now and then (it is backlogged), and starts no read meanwhile.
      bool taking = step % 13 < 9;
      if (taking) {
        while (auto b = turns.Ready()) {
          taken.push_back(buffers[*b]);
          turns.Take();
        }
        while (started < kReads) {
          auto b = turns.Free();
          if (!b) break;
          buffers[*b] = started++;
          turns.Start();
          pending.push_back(buffers[*b]);
        }
      }
      ASSERT_LE(turns.Outstanding(), N);
      if (pending.empty()) continue;
      size_t k = c.pick(pending.size(), step);
      uint64_t done = pending[k];
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      turns.Complete(done % N);
    }
    std::vector<uint64_t> want(kReads);
    for (uint64_t i = 0; i < kReads; ++i) want[i] = i;
    EXPECT_EQ(taken, want);
  }
}

// Records what the port hands over. Events arrive on the loop; the test reads them from its own
// thread.
struct PortEvents : AdapterPort::Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  size_t stopEvery = 0;  // Frame says stop after every this many frames (0: never)
  bool stopped = false;  // Frame said stop, and no Read has followed yet
  int whileStopped = 0;  // frames handed over while stopped
  int readFailures = 0;
  int lastReadCode = -1;
  int rooms = 0;
  int writeFailures = 0;
  bool closed = false;  // the port was closed
  int afterClose = 0;   // events after the close

  bool Frame(std::span<const std::uint8_t> f) override {
    std::lock_guard lk(mu);
    if (closed) ++afterClose;
    if (stopped) ++whileStopped;
    frames.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
    cv.notify_all();
    if (stopEvery && frames.size() % stopEvery == 0) {
      stopped = true;
      return false;
    }
    return true;
  }
  void ReadFailed(int code) override {
    std::lock_guard lk(mu);
    if (closed) ++afterClose;
    ++readFailures;
    lastReadCode = code;
    cv.notify_all();
  }
  void WriteRoom() override {
    std::lock_guard lk(mu);
    if (closed) ++afterClose;
    ++rooms;
    cv.notify_all();
  }
  void WriteFailed(int) override {
    std::lock_guard lk(mu);
    if (closed) ++afterClose;
    ++writeFailures;
    cv.notify_all();
  }
  void FrameRefused(std::size_t) override {
    std::lock_guard lk(mu);
    if (closed) ++afterClose;
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
};

// A port over the pair's link end, on a loop of its own. As a frame link does, the owner holds the
// port, and pending operations hold the owner.
class AdapterPortTest : public ::testing::Test {
 protected:
  struct Owner {
    std::unique_ptr<AdapterPort> port;
  };

  void SetUp() override {
    owner_ = std::make_shared<Owner>();
    watch_ = owner_;
    OnLoop([&] {
      auto port = AdapterPort::Open(rt_->io(), pair_.LinkEnd(), 1518, rec_, owner_);
      ASSERT_TRUE(port) << port.error().Message();
      owner_->port = std::move(*port);
    });
    ASSERT_TRUE(owner_->port);
  }

  void TearDown() override {
    Close();
    // Every pending operation has ended once the owner is gone: nothing of the port runs any more.
    for (int i = 0; i < 500 && !watch_.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch_.expired()) << "an operation on the closed port is still pending";
  }

  // Runs f on the loop and waits for it.
  void OnLoop(std::function<void()> f) {
    std::promise<void> done;
    asio::post(rt_->io(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Read() {
    OnLoop([&] { owner_->port->Read(); });
  }

  // Closes the port on the loop and lets go of the test's hold on the owner.
  void Close() {
    if (!owner_) return;
    OnLoop([&] {
      {
        std::lock_guard lk(rec_.mu);
        rec_.closed = true;
      }
      if (owner_->port) owner_->port->Close();
      owner_.reset();
    });
  }

  std::shared_ptr<Runtime> rt_ = Runtime::Start();
  AdapterPair pair_;
  PortEvents rec_;
  std::shared_ptr<Owner> owner_;
  std::weak_ptr<Owner> watch_;
};

// Frames of every size keep their order through the reads in flight, and the end of the handle is
// reported once, after the last of them.
TEST_F(AdapterPortTest, FramesKeepTheirOrder) {
  constexpr size_t kFrames = 2000;
  Read();
  std::thread system([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (!pair_.Send(numbered(i, numberedSize(i)))) return;
    }
  });
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.frames.size() >= kFrames; }))
      << "only " << rec_.frames.size() << " frames arrived";
  system.join();
  {
    std::lock_guard lk(rec_.mu);
    ASSERT_EQ(rec_.frames.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i)
      ASSERT_EQ(rec_.frames[i], numbered(i, numberedSize(i))) << i;
  }
  pair_.CloseTestEnd();
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.readFailures > 0; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.readFailures, 1) << "the end of the handle was reported more than once";
  EXPECT_EQ(rec_.frames.size(), kFrames);
}

// The loop stops taking frames now and then (its connection is backlogged). Nothing is handed over
// until it reads again, and then the frames that arrived meanwhile come first: every frame once,
// in order.
TEST_F(AdapterPortTest, FramesHeldWhileTheLoopTakesNoneComeFirstAndOnce) {
  constexpr size_t kFrames = 400;
  rec_.stopEvery = 7;
  Read();
  std::thread system([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (!pair_.Send(numbered(i, numberedSize(i)))) return;
    }
  });
  for (;;) {
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.stopped || rec_.frames.size() >= kFrames; }))
        << "no frame after " << rec_.frames.size();
    {
      std::lock_guard lk(rec_.mu);
      if (rec_.frames.size() >= kFrames) break;
    }
    // Frames arrive meanwhile; the port holds those its reads took.
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lk(rec_.mu);
      rec_.stopped = false;
    }
    Read();
  }
  system.join();
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.whileStopped, 0) << "frames were handed over after Frame said stop";
  ASSERT_EQ(rec_.frames.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(rec_.frames[i], numbered(i, numberedSize(i))) << i;
}

// An adapter that reads nothing fills up: the port answers Full and sends no WriteRoom until the
// adapter reads again; then every frame reaches it once, in order.
TEST_F(AdapterPortTest, AFullAdapterTakesFramesAgainAfterWriteRoom) {
  std::vector<std::string> sent;
  // Writes until the port answers Full.
  auto fill = [&] {
    OnLoop([&] {
      for (;;) {
        sent.push_back(numbered(sent.size(), 1500));
        auto put = owner_->port->Write(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(sent.back().data()), sent.back().size()));
        EXPECT_NE(put, AdapterPort::Put::Refused);
        if (put != AdapterPort::Put::Taken) return;
      }
    });
  };
  auto rooms = [&] {
    std::lock_guard lk(rec_.mu);
    return rec_.rooms;
  };
  size_t received = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The adapter's own buffer takes frames for a while, each Full followed by room again, until
    // it holds no more.
    for (;;) {
      int before = rooms();
      fill();
      if (!rec_.WaitFor([&] { return rec_.rooms > before; }, 300ms)) break;
      ASSERT_LT(sent.size(), 20000u) << "an adapter that reads nothing took every frame";
    }
    int stuck = rooms();
    // The adapter reads what it was given: room again, and everything arrives.
    for (; received < sent.size(); ++received) {
      auto got = pair_.Receive(5s);
      ASSERT_TRUE(got) << "frame " << received << " of " << sent.size() << " did not arrive";
      ASSERT_EQ(*got, sent[received]) << received;
    }
    EXPECT_TRUE(rec_.WaitFor([&] { return rec_.rooms == stuck + 1; }))
        << "no WriteRoom once the adapter read again";
  }
  EXPECT_FALSE(pair_.Receive(200ms)) << "a frame arrived twice";
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.writeFailures, 0);
}

// Closing with reads and writes pending ends them all: every handler runs (the owner is let go),
// and none reports anything.
TEST_F(AdapterPortTest, ClosingWithReadsAndWritesPending) {
  Read();
  // Writes pending: the adapter reads nothing until the close.
  for (int i = 0; i < 200; ++i) {
    bool full = false;
    OnLoop([&] {
      std::string f = numbered(i, 1500);
      full =
          owner_->port->Write(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(f.data()), f.size())) == AdapterPort::Put::Full;
    });
    if (full && !rec_.WaitFor([&] { return rec_.rooms > 0; }, 300ms)) break;
    std::lock_guard lk(rec_.mu);
    rec_.rooms = 0;
  }
  Close();
  for (int i = 0; i < 500 && !watch_.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch_.expired()) << "an operation on the closed port is still pending";
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.afterClose, 0) << "an event after the close";
  EXPECT_TRUE(rec_.frames.empty());
}

}  // namespace
}  // namespace orv::net
