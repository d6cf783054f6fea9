#include "client/agent/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/fileio.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/platform.h"
#include "client/agent/testing/fake_control.h"
#include "client/agent/timing.h"
#include "client/config/seal.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::Seen;

// Runs an Agent over a scripted server with the engine's clock scaled down 100 times.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTiming(Timing::Scaled(100));
    config::SetMachineKeyPath(JoinPath(keys_.path(), "machine.key"));
    cfgPath_ = JoinPath(dir_.path(), "config.json");
    savedHooks_ = hooks();
    hooks().connect = [this](session& s, const Context& ctx, const proto::NodeConfig& cfg) {
      {
        std::lock_guard lk(mu_);
        connects_.push_back({s.card(), cfg});
      }
      cv_.notify_all();
      if (connectResult_) return connectResult_(s, ctx);
      return std::pair<bool, Error>{false, Error::New("relay down")};
    };
  }
  void TearDown() override {
    Stop();
    hooks() = savedHooks_;
    setTiming(Timing{});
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
    auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), loaded);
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
  bool WaitState(const std::string& state, size_t index = 0, std::optional<std::string> detail = {}) {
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
    return FakeControl::Json(200, R"({"nodeId":")" + node + R"(","nodeToken":")" + token +
                                      R"(","segmentId":"seg-1","segment":"Office","state":")" +
                                      state + R"("})");
  }
  static net::ServerResponse config(const std::string& state, int poll = 0,
                                    const std::string& reason = "") {
    return FakeControl::Json(200, R"({"protocol":1,"state":")" + state + R"(","reason":")" +
                                      reason + R"(","segment":{"id":"seg-1","name":"Office","cidr":"10.20.0.0/24","prefix":24},"address":"10.20.0.2","pollSeconds":)" +
                                      std::to_string(poll) + "}");
  }

  TempDir dir_, keys_;
  std::string cfgPath_;
  FakeControl server_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Agent> agent_;
  CancelFunc cancel_;
  std::thread runner_;
  Hooks savedHooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, proto::NodeConfig>> connects_;
  std::function<std::pair<bool, Error>(session&, const Context&)> connectResult_;
};

TEST_F(EngineTest, EnrolsWithTheInvitationAndStoresTheCredentials) {
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n1", "TOKEN-1"); });
  server_.On("/api/v1/config", [](const Seen& s) {
    return s.auth == "Bearer TOKEN-1" ? config("approved") : FakeControl::Json(401, "{}");
  });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(WaitConnects(1));
  EXPECT_EQ(connects_[0].first, "ORV-Meshway");
  EXPECT_EQ(connects_[0].second.Address, "10.20.0.2");

  auto enrolls = server_.Requests("/api/v1/enroll");
  ASSERT_GE(enrolls.size(), 1u);
  EXPECT_EQ(enrolls[0].auth, "");
  auto req = proto::DecodeEnrollRequest(enrolls[0].body).value();
  EXPECT_EQ(req.Protocol, 1);
  EXPECT_EQ(req.Invite, "INV");
  EXPECT_EQ(req.Platform, platformWord());
  EXPECT_EQ(req.Version, version::ReportedVersion());
  EXPECT_EQ(req.HWID, machineID());
  EXPECT_EQ(req.HWIDLegacy, "");
  EXPECT_EQ(req.Name, hostName());
  EXPECT_TRUE(req.Segment.empty() && req.Previous.empty() && !req.Forgotten);
  EXPECT_EQ(server_.Requests("/api/v1/config").front().auth, "Bearer TOKEN-1");

  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_FALSE(err);
  EXPECT_EQ(saved.Memberships[0].NodeID, "n1");
  EXPECT_EQ(saved.Memberships[0].NodeToken, "TOKEN-1");
  EXPECT_EQ(saved.Memberships[0].SegmentID, "seg-1");
  EXPECT_EQ(saved.Memberships[0].Invite, "");
  EXPECT_EQ(saved.HWID, machineID());
  // The credential never reaches the log, the status report or the settings file in the clear.
  std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"joined the segment\" card=ORV-Meshway segment=Office node=n1 state=approved"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("TOKEN-1"), std::string::npos);
  EXPECT_EQ(ReadFile(StatusFile(cfgPath_)).value_or("").find("TOKEN-1"), std::string::npos);
  EXPECT_EQ(ReadFile(cfgPath_).value_or("").find("TOKEN-1"), std::string::npos);
}

TEST_F(EngineTest, StoredMachineIdentifierIsSentWithTheLegacyOne) {
  server_.On("/api/v1/enroll", [](const Seen&) { return FakeControl::Json(500, R"({"error":"no"})"); });
  config::Config cfg;
  cfg.HWID = "win-pinned";
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 1));
  auto req = proto::DecodeEnrollRequest(server_.Requests("/api/v1/enroll")[0].body).value();
  EXPECT_EQ(req.HWID, "win-pinned");
  EXPECT_EQ(req.HWIDLegacy, machineID());
}

TEST_F(EngineTest, PendingWaitsThePollTimeAndBlockedWaitsAMinute) {
  std::atomic<int> calls{0};
  server_.On("/api/v1/config", [&](const Seen&) {
    return ++calls == 1 ? config("pending", 20) : config("blocked", 0, "stolen laptop");
  });
  config::Config cfg;
  auto m = member("ORV-Meshway", "");
  m.NodeToken = "T";
  m.NodeID = "n";
  m.SegmentID = "seg-1";
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(WaitState("waiting for approval"));
  EXPECT_EQ(agent_->Status().Segments[0].Detail, "the administrator has not approved this machine yet");
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 3));
  auto cfgs = server_.Requests("/api/v1/config");
  // 20 poll seconds plus the first retry delay, then 60 s plus the first retry delay (scaled).
  EXPECT_GE(cfgs[1].at - cfgs[0].at, timing().pollSecond * 20 + timing().retry[0]);
  EXPECT_GE(cfgs[2].at - cfgs[1].at, timing().blockedWait + timing().retry[1]);
  auto st = agent_->Status().Segments[0];
  EXPECT_EQ(st.State, "blocked");
  EXPECT_EQ(st.Detail, "stolen laptop");
  EXPECT_TRUE(server_.Requests("/api/v1/enroll").empty());
  EXPECT_NE(sink_->Text().find("msg=\"this node is blocked\" card=ORV-Meshway reason=\"stolen laptop\""),
            std::string::npos);
}

TEST_F(EngineTest, RejectedCredentialsWithASegmentAskToBeLetBackIn) {
  server_.On("/api/v1/config", [](const Seen& s) {
    return s.auth == "Bearer NEW" ? config("pending", 1000) : FakeControl::Json(401, "{}");
  });
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n2", "NEW", "pending"); });
  config::Config cfg;
  auto m = member("ORV-Meshway", "");
  m.NodeToken = "OLD";
  m.NodeID = "n1";
  m.SegmentID = "seg-1";
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 2));
  auto enrolls = server_.Requests("/api/v1/enroll");
  ASSERT_EQ(enrolls.size(), 1u);
  auto req = proto::DecodeEnrollRequest(enrolls[0].body).value();
  EXPECT_EQ(req.Invite, "");
  EXPECT_EQ(req.Segment, "seg-1");
  EXPECT_EQ(req.Previous, "n1");
  EXPECT_FALSE(req.Forgotten);
  EXPECT_NE(sink_->Text().find("asked to be let back in; waiting for the administrator"),
            std::string::npos);
  EXPECT_NE(sink_->Text().find("the server no longer knows this machine; asking to be let back in\" card=ORV-Meshway segment=seg-1 node=n1"),
            std::string::npos)
      << sink_->Text();
}

TEST_F(EngineTest, ForgottenNodeWithoutSegmentEnrolsTwice) {
  std::atomic<int> enrolls{0};
  server_.On("/api/v1/config", [](const Seen& s) {
    return s.auth == "Bearer T2" ? config("pending", 1000) : FakeControl::Json(401, "{}");
  });
  server_.On("/api/v1/enroll", [&](const Seen&) {
    return ++enrolls == 1 ? enrolled("n-found", "T1", "pending") : enrolled("n-back", "T2", "pending");
  });
  config::Config cfg;
  auto m = member("ORV-Meshway", "");
  m.NodeToken = "OLD";
  m.NodeID = "n0";
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 2));
  auto seen = server_.Requests("/api/v1/enroll");
  ASSERT_EQ(seen.size(), 2u);
  auto first = proto::DecodeEnrollRequest(seen[0].body).value();
  EXPECT_TRUE(first.Forgotten);
  EXPECT_EQ(first.Segment, "");
  auto second = proto::DecodeEnrollRequest(seen[1].body).value();
  EXPECT_FALSE(second.Forgotten);
  EXPECT_EQ(second.Segment, "seg-1");
  EXPECT_EQ(second.Previous, "n-found");
  EXPECT_EQ(server_.Requests("/api/v1/config").back().auth, "Bearer T2");
}

TEST_F(EngineTest, FailedForgottenEnrolmentEndsInTheError) {
  server_.On("/api/v1/config", [](const Seen&) { return FakeControl::Json(401, "{}"); });
  server_.On("/api/v1/enroll", [](const Seen&) {
    return FakeControl::Json(404, R"({"error":"unknown machine"})");
  });
  config::Config cfg;
  auto m = member("ORV-Meshway", "");
  m.NodeID = "n0";
  m.NodeToken = "OLD";
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 1));
  auto req = proto::DecodeEnrollRequest(server_.Requests("/api/v1/enroll")[0].body).value();
  EXPECT_TRUE(req.Forgotten);
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = agent_->Status().Segments[0].Detail == "joining the segment: 404 Not Found: unknown machine";
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(shown) << agent_->Status().Segments[0].Detail;
  EXPECT_EQ(agent_->Status().Segments[0].State, "error");
  EXPECT_NE(sink_->Text().find("the server no longer recognises this machine; the invitation must be entered again"),
            std::string::npos);
}

TEST_F(EngineTest, RetriesWaitTwoFiveTenTen) {
  server_.On("/api/v1/enroll", [](const Seen&) { return FakeControl::Json(500, R"({"error":"boom"})"); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 5));
  auto seen = server_.Requests("/api/v1/enroll");
  const auto& t = timing();
  EXPECT_GE(seen[1].at - seen[0].at, t.retry[0]);
  EXPECT_GE(seen[2].at - seen[1].at, t.retry[1]);
  EXPECT_GE(seen[3].at - seen[2].at, t.retry[2]);
  EXPECT_GE(seen[4].at - seen[3].at, t.retry[2]);
  EXPECT_NE(sink_->Text().find("level=WARN msg=\"connection ended\" card=ORV-Meshway err=\"joining the segment: 500 Internal Server Error: boom\""),
            std::string::npos);
}

TEST_F(EngineTest, AfterAConnectionTheRetriesStartOverAtTwoSeconds) {
  server_.On("/api/v1/config", [](const Seen&) { return config("approved"); });
  std::atomic<int> n{0};
  connectResult_ = [&](session&, const Context&) {
    return std::pair<bool, Error>{++n == 3, Error::New("relay down")};
  };
  config::Config cfg;
  auto m = member("ORV-Meshway", "");
  m.NodeToken = "T";
  m.SegmentID = "seg-1";
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 5));
  auto seen = server_.Requests("/api/v1/config");
  const auto& t = timing();
  // Attempt 3 connected: the wait after it is the first, shortest one again.
  EXPECT_GE(seen[2].at - seen[1].at, t.retry[1]);
  EXPECT_GE(seen[4].at - seen[3].at, t.retry[1]);
}

TEST_F(EngineTest, ASecondMembershipOfTheSameSegmentIsDropped) {
  std::atomic<int> enrolls{0};
  server_.On("/api/v1/enroll", [&](const Seen&) {
    int n = ++enrolls;
    // Let the first enrolment finish storing its membership before the second is answered.
    if (n == 2) std::this_thread::sleep_for(100ms);
    return enrolled("n" + std::to_string(n), "T" + std::to_string(n), "pending");
  });
  server_.On("/api/v1/config", [](const Seen&) { return config("pending", 1000); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway", "A"), member("ORV-Meshway 2", "B")};
  cfg.Memberships[1].Server += "/";  // the same server written differently; loading trims it
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 2));
  // Whichever enrolment was answered second is the duplicate.
  bool firstIsDup = false;
  for (int i = 0; i < 500; ++i) {
    auto st = agent_->Status();
    if (st.Segments[0].State == "error" || st.Segments[1].State == "error") {
      firstIsDup = st.Segments[0].State == "error";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto st = agent_->Status();
  const auto& dup = st.Segments[firstIsDup ? 0 : 1];
  ASSERT_EQ(dup.State, "error");
  EXPECT_EQ(dup.Detail,
            "this machine is already a member of that segment: \"Office\" on " + server_.Base());
  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_EQ(saved.Memberships.size(), 1u);
  EXPECT_EQ(saved.Memberships[0].Adapter, firstIsDup ? "ORV-Meshway 2" : "ORV-Meshway");
  EXPECT_NE(sink_->Text().find("this machine is in that segment already; dropping the second membership"),
            std::string::npos);
}

TEST_F(EngineTest, SwitchedOffAndEmptyServerSendNothing) {
  config::Config cfg;
  auto off = member("ORV-Meshway");
  off.Disabled = true;
  auto noServer = member("ORV-Meshway 2");
  noServer.Server = "";
  cfg.Memberships = {off, noServer};
  Start(cfg);
  ASSERT_TRUE(WaitState("switched off", 0));
  ASSERT_TRUE(WaitState("not configured", 1, "no server address is configured"));
  auto st = agent_->Status();
  EXPECT_EQ(st.Segments[0].Detail, "this network is switched off");
  std::this_thread::sleep_for(timing().retry[2] * 3);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(agent_->Status().Overall, st.Segments[0]);
}

TEST_F(EngineTest, NoMembershipsReportsNotConfiguredUntilStopped) {
  Start(config::Config{});
  for (int i = 0; i < 200 && !FileExists(StatusFile(cfgPath_)); ++i) std::this_thread::sleep_for(10ms);
  auto st = ReadStatus(cfgPath_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Overall.State, "not configured");
  EXPECT_EQ(st->Overall.Detail, "this machine has not joined a network");
  EXPECT_TRUE(st->Segments.empty());
  EXPECT_TRUE(runner_.joinable());
  Stop();
  std::string log = sink_->Text();
  EXPECT_NE(log.find("level=ERROR msg=\"this machine has not joined a network; run: orvmesh join -server <url> -invite <code>\""),
            std::string::npos)
      << log;
}

TEST_F(EngineTest, ReportIsRefreshedWhileNothingChanges) {
  Start(config::Config{});
  for (int i = 0; i < 200 && !FileExists(StatusFile(cfgPath_)); ++i) std::this_thread::sleep_for(10ms);
  auto first = ReadStatus(cfgPath_).value().UpdatedAt;
  std::this_thread::sleep_for(timing().statusRefresh * 3);
  EXPECT_GT(ReadStatus(cfgPath_).value().UpdatedAt, first);
}

TEST_F(EngineTest, SavingTheCredentialsFailsVisibly) {
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n1", "SECRET-T"); });
  server_.On("/api/v1/config", [](const Seen&) { return config("pending", 1000); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  // A folder where the settings file should be: the atomic replace cannot put a file there.
  ASSERT_FALSE(MkdirAll(cfgPath_));
  auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), cfg);
  ASSERT_TRUE(a.has_value());
  agent_ = *a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  runner_ = std::thread([this, ctx] { (void)agent_->Run(ctx); });
  // The session goes on with the credentials it holds in memory.
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 1));
  EXPECT_NE(sink_->Text().find("msg=\"connection ended\" card=ORV-Meshway err=\"saving the credentials: "),
            std::string::npos)
      << sink_->Text();
  EXPECT_EQ(server_.Requests("/api/v1/config")[0].auth, "Bearer SECRET-T");
  EXPECT_EQ(sink_->Text().find("SECRET-T"), std::string::npos);
}

TEST_F(EngineTest, LeaveTellsJoinedServersOnly) {
  server_.On("/api/v1/leave", [](const Seen& s) {
    return s.auth == "Bearer GONE" ? FakeControl::Json(401, "{}") : net::ServerResponse{204, {}, ""};
  });
  config::Config cfg;
  auto a = member("ORV-Meshway", "");
  a.NodeToken = "T1";
  auto b = member("ORV-Meshway 2", "");
  b.NodeToken = "GONE";
  auto c = member("ORV-Meshway 3", "INV");  // not joined: sends nothing
  cfg.Memberships = {a, b, c};
  auto made = Agent::New(cfgPath_, Logger(), cfg);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE((*made)->LeaveOne(Context::Background(), 5));
  EXPECT_FALSE((*made)->LeaveOne(Context::Background(), -1));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE((*made)->Leave(Context::Background()));
  auto seen = server_.Requests("/api/v1/leave");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].auth, "Bearer T1");
  EXPECT_EQ(seen[0].method, "POST");
  server_.Close();
  Error e = (*made)->LeaveOne(Context::Background(), 0);
  EXPECT_TRUE(e.Message().starts_with("Post \"")) << e.Message();
}

TEST_F(EngineTest, SubnetClashNamesTheOtherSegment) {
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway"), member("ORV-Meshway 2")};
  auto made = Agent::New(cfgPath_, Logger(), cfg);
  ASSERT_TRUE(made.has_value());
  auto list = (*made)->sessions();
  SegmentStatus st = list[0]->snapshot();
  st.Segment = "Office";
  list[0]->replaceStatus(st);
  list[0]->claim(*ParsePrefix("10.20.0.5/24"));
  EXPECT_EQ((*made)->subnetClash(list[1].get(), *ParsePrefix("10.20.0.9/16")),
            "\"Office\" (10.20.0.0/24)");
  EXPECT_EQ((*made)->subnetClash(list[1].get(), *ParsePrefix("10.21.0.9/24")), "");
  EXPECT_EQ((*made)->subnetClash(list[0].get(), *ParsePrefix("10.20.0.9/24")), "");
  EXPECT_EQ((*made)->otherAdapters(list[0].get()), std::vector<std::string>{"ORV-Meshway 2"});
  list[0]->claim(Prefix{});
  EXPECT_EQ((*made)->subnetClash(list[1].get(), *ParsePrefix("10.20.0.9/24")), "");
}

TEST_F(EngineTest, HostsFileIsTidiedOnceAndAFailureLoggedOnce) {
  std::atomic<int> calls{0};
  hooks().clearHosts = [&] {
    ++calls;
    return Error::New("access denied");
  };
  auto made = Agent::New(cfgPath_, Logger(Level::Debug, sink_), config::Config{});
  ASSERT_TRUE(made.has_value());
  for (int i = 0; i < 3; ++i) (*made)->syncHosts();
  EXPECT_EQ(calls.load(), 1);
  std::string log = sink_->Text();
  EXPECT_EQ(log.find("could not tidy"), log.rfind("could not tidy"));
  EXPECT_NE(log.find("err=\"access denied\""), std::string::npos);
}

}  // namespace
}  // namespace orv::agent
