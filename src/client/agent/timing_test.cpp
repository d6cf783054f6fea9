#include "client/agent/timing.h"

#include <gtest/gtest.h>

#include "client/agent/session.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// Every fixed duration of the engine with the figure a real client waits. Tests run on scaled
// copies of the table, so these figures are checked here and nowhere else.
struct Figure {
  const char* name;
  Timing::D (*get)(const Timing&);
  std::chrono::seconds want;
};
const Figure kFigures[] = {
    {"retry after a first failure", [](const Timing& t) { return t.retry[0]; }, 2s},
    {"retry after a second failure", [](const Timing& t) { return t.retry[1]; }, 5s},
    {"retry after more failures", [](const Timing& t) { return t.retry[2]; }, 10s},
    {"wait while blocked", [](const Timing& t) { return t.blockedWait; }, 60s},
    {"one poll second", [](const Timing& t) { return t.pollSecond; }, 1s},
    {"wait while pending without a poll time", [](const Timing& t) { return t.pendingDefault; },
     5s},
    {"API call limit", [](const Timing& t) { return t.apiCall; }, 30s},
    {"relay handshake limit", [](const Timing& t) { return t.relayDial; }, 30s},
    {"keep-alive period", [](const Timing& t) { return t.keepAlive; }, 15s},
    {"pong wait", [](const Timing& t) { return t.pongWait; }, 10s},
    {"frame send limit", [](const Timing& t) { return t.frameSend; }, 20s},
    {"machine facts period", [](const Timing& t) { return t.sysInfoEvery; }, 30s},
    {"machine facts send limit", [](const Timing& t) { return t.sysInfoSend; }, 15s},
    {"status report refresh", [](const Timing& t) { return t.statusRefresh; }, 30s},
    {"watchdog check period", [](const Timing& t) { return t.watchdogTick; }, 30s},
    {"no sign of life limit", [](const Timing& t) { return t.noLifeLimit; }, 600s},
    {"failing attempts limit", [](const Timing& t) { return t.failingLimit; }, 1800s},
    {"first update check", [](const Timing& t) { return t.updateFirst; }, 180s},
    {"update check period", [](const Timing& t) { return t.updateEvery; }, 1800s},
    {"update check limit", [](const Timing& t) { return t.updateCheck; }, 60s},
    {"update download limit", [](const Timing& t) { return t.updateDownload; }, 900s},
    {"SSH connect limit", [](const Timing& t) { return t.forwardConnect; }, 5s},
    {"forward handshake limit", [](const Timing& t) { return t.forwardDial; }, 20s},
    {"refusal write limit", [](const Timing& t) { return t.refusalWrite; }, 5s},
    {"idle forward limit", [](const Timing& t) { return t.forwardIdle; }, 3600s},
    {"network change fold", [](const Timing& t) { return t.wakeFold; }, 1s},
};

TEST(TimingTest, TheTableHoldsTheClientsFigures) {
  // A duration added to the table needs its figure here (and its line in Scaled).
  EXPECT_EQ(sizeof(Timing), std::size(kFigures) * sizeof(Timing::D));
  const Timing t;
  for (const auto& f : kFigures) EXPECT_EQ(f.get(t), f.want) << f.name;
}

TEST(TimingTest, ScaledDividesEveryDuration) {
  for (int factor : {10, 1000}) {
    const Timing t = Timing::Scaled(factor);
    for (const auto& f : kFigures) {
      EXPECT_EQ(f.get(t), Timing::D(f.want) / factor) << f.name << " scaled by " << factor;
    }
  }
}

TEST(TimingTest, RetryDelayByAttemptsSinceTheLastConnection) {
  const std::pair<int, std::chrono::seconds> cases[] = {
      {-1, 2s}, {0, 2s}, {1, 5s}, {2, 10s}, {3, 10s}, {100, 10s},
  };
  for (auto [attempts, want] : cases) EXPECT_EQ(retryDelay(Timing{}, attempts), want) << attempts;
}

TEST(TimingTest, RetryJitterSpreadsTheWaitByUpToATenth) {
  struct Case {
    double spread, unit;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0.1, 0.0, 9000ms},   {0.1, 0.25, 9500ms}, {0.1, 0.5, 10000ms},
      {0.1, 0.75, 10500ms}, {0.1, 1.0, 11000ms}, {0.0, 0.9, 10000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(Jittered(10s, c.spread, c.unit)),
              c.want)
        << c.spread << " at " << c.unit;
  }
}

}  // namespace
}  // namespace orv::agent
