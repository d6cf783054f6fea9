// The fixture of the engine's tests that run a whole Agent: a scripted control server, a settings
// file and a status report in a folder of their own, and the relay's connection replaced by a hook
// that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "client/agent/agent.h"
#include "client/agent/background.h"
#include "client/agent/session.h"
#include "client/agent/testing/fake_control.h"
#include "client/agent/timing.h"
#include "client/config/seal.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::agent {

using namespace std::chrono_literals;

// Runs an Agent over a scripted server with the engine's clock scaled down 100 times.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.timing = Timing::Scaled(100);
    // The waits measured below are the table's own; the spread has tests of its own. Changes of
    // this machine's network would end waits early: the tests that want them fire their own.
    options_.retryJitter = 0;
    options_.hooks.watchNetwork = nullptr;
    savedVersion_ = version::ReportedVersion();
    version::SetReportedVersion("9.8.7");
    config::SetMachineKeyPath(JoinPath(keys_.path(), "machine.key"));
    cfgPath_ = JoinPath(dir_.path(), "config.json");
    // A slow or failing test must not have the watchdog end the whole test program.
    options_.hooks.exitProcess = [] {};
    options_.hooks.connect = [this](session& s, const Context& ctx, const proto::NodeConfig& cfg) {
      {
        std::lock_guard lk(mu_);
        connects_.push_back({s.card(), cfg});
      }
      cv_.notify_all();
      if (connectResult_) return connectResult_(s, ctx);
      return Attempt{false, Error::New("relay down")};
    };
  }
  void TearDown() override {
    Stop();
    // The run's background tasks (the automatic updates) end with it, and are joined here as the
    // program joins them on its way out, rather than left to the next test or the program's end.
    EXPECT_EQ(StopBackground(10s), 0u);
    version::SetReportedVersion(savedVersion_);
    config::SetMachineKeyPath("");
  }

  config::Membership member(std::string adapter, std::string invite = "INV") {
    config::Membership m;
    m.Server = server_.Base();
    m.Invite = std::move(invite);
    m.Adapter = std::move(adapter);
    return m;
  }

  void Start(config::Config cfg) {
    cfg.MembershipsNull = cfg.Memberships.empty();
    ASSERT_FALSE(config::Save(cfgPath_, cfg));
    auto [loaded, err] = config::Load(cfgPath_);
    ASSERT_FALSE(err);
    auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), loaded, options_);
    ASSERT_TRUE(a.has_value());
    agent_ = *a;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] { (void)agent_->Run(ctx); });
  }

  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  bool WaitConnects(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return connects_.size() >= n; });
  }

  // Waits until the status report's first segment is in `state`.
  // Waits for a segment's state and, when given, its detail: a session starts out "not
  // configured" with no detail before it has looked at its membership.
  bool WaitState(const std::string& state, size_t index = 0,
                 std::optional<std::string> detail = {}) {
    for (int i = 0; i < 1000; ++i) {
      auto st = agent_->Status();
      if (index < st.Segments.size() && st.Segments[index].State == state &&
          (!detail || st.Segments[index].Detail == *detail))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static net::ServerResponse enrolled(const std::string& node, const std::string& token,
                                      const std::string& state = "approved") {
    return testing::FakeControl::Json(
        200, R"({"nodeId":")" + node + R"(","nodeToken":")" + token +
                 R"(","segmentId":"seg-1","segment":"Office","state":")" + state + R"("})");
  }
  static net::ServerResponse config(const std::string& state, int poll = 0,
                                    const std::string& reason = "") {
    return testing::FakeControl::Json(
        200,
        R"({"protocol":1,"state":")" + state + R"(","reason":")" + reason +
            R"(","segment":{"id":"seg-1","name":"Office","cidr":"10.20.0.0/24","prefix":24},"address":"10.20.0.2","pollSeconds":)" +
            std::to_string(poll) + "}");
  }

  TempDir dir_, keys_;
  std::string cfgPath_;
  testing::FakeControl server_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Agent> agent_;
  CancelFunc cancel_;
  std::thread runner_;
  // What the Agents of a test are made with: the fixture's fakes and scaled table, which a test
  // may change before it starts one.
  AgentOptions options_;
  std::string savedVersion_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, proto::NodeConfig>> connects_;
  std::function<Attempt(session&, const Context&)> connectResult_;
};

}  // namespace orv::agent
