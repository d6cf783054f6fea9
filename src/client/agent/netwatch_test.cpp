#include "client/agent/netwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

TEST(NetWatchTest, ClockJumpsAgainstTheMonotonicClock) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  const struct {
    const char* label;
    system_clock::duration wall;
    steady_clock::duration mono;
    bool jump;
  } cases[] = {
      {"both a second on", 1s, 1s, false},   {"a late look", 2500ms, 2500ms, false},
      {"slewed by 2 s", 3s, 1s, false},      {"woke after an hour asleep", 1h, 1s, true},
      {"set back a minute", -59s, 1s, true}, {"set ahead 4 s", 5s, 1s, true},
  };
  for (const auto& c : cases) {
    ClockJump j(3s);
    auto wall = system_clock::now();
    auto mono = steady_clock::now();
    EXPECT_FALSE(j.Look(wall, mono)) << c.label << ": the first look sets the base";
    EXPECT_EQ(j.Look(wall + c.wall, mono + c.mono), c.jump) << c.label;
    // The next look measures from the last one.
    EXPECT_FALSE(j.Look(wall + c.wall + 1s, mono + c.mono + 1s)) << c.label;
  }
}

TEST(NetWatchTest, OwnAdaptersChangesDoNotCount) {
  const std::vector<std::string> own = {"ORV-Meshway", "{4D36E972-E325-11CE-BFC1-08002BE10318}"};
  const struct {
    NetEvent e;
    bool own;
  } cases[] = {
      {{"address change", "orvtap0"}, true},
      {{"route change", "orvtap12"}, true},
      {{"address change", "ORV-Meshway"}, true},
      {{"interface change", "{4d36e972-e325-11ce-bfc1-08002be10318}"}, true},
      {{"address change", "eth0"}, false},
      {{"address change", "ORV-Meshway 2"}, false},
      {{"route change", ""}, false},
      {{"resume", ""}, false},
      {{"clock jump", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnAdapterEvent(c.e, own), c.own) << c.e.reason << " " << c.e.iface;
  }
  EXPECT_FALSE(OwnAdapterEvent({"address change", "eth0"}, {""}));
}

// The platform's watcher delivers the service's resume notice, and ends promptly with its context.
TEST(NetWatchTest, TheWatcherTakesResumesAndEndsWithItsContext) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  NetEventSink sink = [&](const NetEvent& e) {
    std::lock_guard lk(mu);
    reasons.push_back(e.reason);
    cv.notify_all();
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watcher([&, c = ctx] { WatchNetwork(c, sink, nullptr); });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    NotifyResume();
    std::unique_lock lk(mu);
    seen = cv.wait_for(lk, 20ms, [&] {
      return std::find(reasons.begin(), reasons.end(), "resume") != reasons.end();
    });
  }
  EXPECT_TRUE(seen);
  auto stopping = std::chrono::steady_clock::now();
  cancel();
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  // Once it has ended, a resume reaches nobody.
  std::size_t count = reasons.size();
  NotifyResume();
  EXPECT_EQ(reasons.size(), count);
}

}  // namespace
}  // namespace orv::agent
