#include "cmd/orvmesh/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/scope.h"

namespace orvmesh {
namespace {

using namespace std::chrono_literals;
using orv::Error;

// A handler whose client runs until its context ends (or, when told, ends by itself).
struct HandlerRig {
  std::mutex mu;
  std::vector<ServiceStatus> reports;
  std::string written;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<ServiceRequests> requests = std::make_shared<ServiceRequests>();
  ServiceHandler h;

  explicit HandlerRig(std::function<Error(const orv::Context&)> run) {
    h.report = [this](const ServiceStatus& s) {
      std::lock_guard lk(mu);
      reports.push_back(s);
    };
    h.writeError = [this](std::string_view t) {
      std::lock_guard lk(mu);
      written += t;
    };
    h.run = std::move(run);
  }
  // Waits until `n` states were reported.
  bool waitReports(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (reports.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

Error runUntilStopped(HandlerRig* rig, const orv::Context& ctx) {
  ctx.Wait();
  rig->cancelled = true;
  return Error::New("stopped: context canceled");  // what the engine says is not the exit code
}

TEST(ServiceHostTest, HandlerAnswersRequestsUntilStopOrShutdown) {
  const ServiceStatus startPending{kServiceStartPending, false}, runningSt{kServiceRunning, true},
      stopPending{kServiceStopPending, false};
  struct Case {
    const char* name;
    std::vector<ServiceRequest> requests;
    std::vector<ServiceStatus> want;
  };
  const Case cases[] = {
      {"stop", {ServiceRequest::Stop}, {startPending, runningSt, stopPending}},
      {"shutdown", {ServiceRequest::Shutdown}, {startPending, runningSt, stopPending}},
      {"interrogate, then stop",
       {ServiceRequest::Interrogate, ServiceRequest::Stop},
       {startPending, runningSt, runningSt, stopPending}},
      {"other requests are ignored",
       {ServiceRequest::Other, ServiceRequest::Other, ServiceRequest::Shutdown},
       {startPending, runningSt, stopPending}},
  };
  for (const auto& c : cases) {
    HandlerRig rig(nullptr);
    rig.h.run = [&rig](const orv::Context& ctx) { return runUntilStopped(&rig, ctx); };
    int code = -1;
    bool finished = false;
    std::thread t([&] { code = executeService(rig.h, rig.requests, &finished); });
    orv::ScopeExit joinOnEveryWayOut([&] {
      if (!t.joinable()) return;
      rig.requests->Post(ServiceRequest::Stop);
      t.join();
    });
    ASSERT_TRUE(rig.waitReports(2)) << c.name;
    EXPECT_FALSE(rig.cancelled) << c.name;
    for (auto r : c.requests) rig.requests->Post(r);
    t.join();
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_TRUE(finished) << c.name;
    EXPECT_TRUE(rig.cancelled) << c.name;
    EXPECT_EQ(rig.reports, c.want) << c.name;
    EXPECT_EQ(rig.written, "") << c.name;
  }
}

TEST(ServiceHostTest, AClientThatEndsByItselfEndsTheService) {
  const ServiceStatus startPending{kServiceStartPending, false}, runningSt{kServiceRunning, true},
      stopPending{kServiceStopPending, false};
  for (bool failed : {true, false}) {
    std::atomic<bool> release{false};
    HandlerRig rig([&](const orv::Context&) {
      while (!release) std::this_thread::sleep_for(1ms);
      return failed ? Error::New("reading the settings: bad file") : Error();
    });
    int code = -1;
    std::thread t([&] { code = executeService(rig.h, rig.requests); });
    orv::ScopeExit joinOnEveryWayOut([&] {
      if (!t.joinable()) return;
      release = true;
      t.join();
    });
    ASSERT_TRUE(rig.waitReports(2));
    release = true;
    t.join();
    EXPECT_EQ(code, failed ? 1 : 0);
    EXPECT_EQ(rig.written, failed ? "error: reading the settings: bad file\n" : "");
    EXPECT_EQ(rig.reports, (std::vector<ServiceStatus>{startPending, runningSt, stopPending}));
  }
}

TEST(ServiceHostTest, AStopWaitsForTheClientOnlySoLong) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  HandlerRig rig([release](const orv::Context&) {
    while (!*release) std::this_thread::sleep_for(1ms);  // deaf to the stop
    return Error();
  });
  rig.h.stopWait = 50ms;
  rig.requests->Post(ServiceRequest::Stop);
  bool finished = true;
  EXPECT_EQ(executeService(rig.h, rig.requests, &finished), 0);
  EXPECT_FALSE(finished);
  *release = true;  // the task ends later and touches nothing of the handler's
  rig.h = {};
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace orvmesh
