#include "cmd/orvmesh/service_restart.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <vector>

namespace orvmesh {
namespace {

using namespace std::chrono_literals;

// A service whose answers are scripted; it records every call in order.
class ScriptedService : public ServiceControl {
 public:
  bool thisCopy = true;
  bool running = true;
  bool stopAccepted = true;
  std::deque<orv::Error> startResults;  // empty: success
  std::deque<bool> waitResults;         // empty: false
  std::vector<std::string> calls;

  bool servesThisCopy() override { return thisCopy; }
  bool isRunning() override {
    calls.push_back("query");
    return running;
  }
  bool stop() override {
    calls.push_back("stop");
    return stopAccepted;
  }
  orv::Error start() override {
    calls.push_back("start");
    if (startResults.empty()) return {};
    auto e = startResults.front();
    startResults.pop_front();
    return e;
  }
  bool waitFor(ServiceState wanted, std::chrono::milliseconds limit) override {
    calls.push_back(std::string(wanted == ServiceState::Running ? "running" : "stopped") + "/" +
                    std::to_string(limit.count() / 1000) + "s");
    if (waitResults.empty()) return false;
    bool r = waitResults.front();
    waitResults.pop_front();
    return r;
  }
};

const char* const kRestarted = "the service was restarted with the new settings\n";
const char* const kNotBack =
    "warning: the settings were saved but the service did not come back up; start it with: "
    "orvmesh -service start\n";

TEST(ServiceRestartTest, StepsAndMessages) {
  const orv::Error denied = orv::Error::New("Access is denied.");
  struct Case {
    const char* name;
    bool thisCopy, running, stopAccepted;
    std::deque<orv::Error> starts;
    std::deque<bool> waits;
    std::vector<std::string> calls;
    std::string out, err;
  };
  const Case cases[] = {
      {"another copy's service is left alone", false, true, true, {}, {}, {}, "", ""},
      {"a stopped service is left for its next start",
       true,
       false,
       true,
       {},
       {},
       {"query"},
       "",
       ""},
      {"stopped, started, running",
       true,
       true,
       true,
       {},
       {true, true},
       {"query", "stop", "stopped/20s", "start", "running/20s"},
       kRestarted,
       ""},
      {"a refused stop is not waited for",
       true,
       true,
       false,
       {},
       {true},
       {"query", "stop", "start", "running/20s"},
       kRestarted,
       ""},
      {"a failed first start is not reported when the service comes up by itself",
       true,
       true,
       true,
       {denied},
       {true, true},
       {"query", "stop", "stopped/20s", "start", "running/20s"},
       kRestarted,
       ""},
      {"a second attempt after the first never reached running",
       true,
       true,
       true,
       {},
       {true, false, true, true},
       {"query", "stop", "stopped/20s", "start", "running/20s", "stopped/10s", "start",
        "running/20s"},
       kRestarted,
       ""},
      {"a failed second start is a warning with the error",
       true,
       true,
       true,
       {denied, denied},
       {true, false, false},
       {"query", "stop", "stopped/20s", "start", "running/20s", "stopped/10s", "start"},
       "",
       "warning: could not restart the service: Access is denied.\n"},
      {"two attempts without running",
       true,
       true,
       true,
       {},
       {true},
       {"query", "stop", "stopped/20s", "start", "running/20s", "stopped/10s", "start",
        "running/20s", "stopped/10s"},
       "",
       kNotBack},
  };
  for (const auto& c : cases) {
    ScriptedService svc;
    svc.thisCopy = c.thisCopy;
    svc.running = c.running;
    svc.stopAccepted = c.stopAccepted;
    svc.startResults = c.starts;
    svc.waitResults = c.waits;
    std::ostringstream out, err;
    restartService(svc, Io{out, err});
    EXPECT_EQ(svc.calls, c.calls) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace orvmesh
