#include "client/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/platform.h"
#include "client/agent/testing/engine_fixture.h"
#include "client/agent/testing/fake_control.h"
#include "client/agent/testing/peers.h"
#include "client/agent/timing.h"
#include "client/config/seal.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"
#ifdef _WIN32
#include "base/win32.h"
#endif
#include "version/version.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::Seen;

// Two memberships of one segment on one server, written differently. The second enrolment is
// answered only once the first has stored its membership (its configuration fetch follows that).
TEST_F(EngineTest, ASecondMembershipOfTheSameSegmentIsDropped) {
  Timing t = Timing::Scaled(100);
  t.apiCall = 30s;  // the held-back answer must not run out of time on a slow machine
  options_.timing = t;
  std::string port = server_.Base().substr(server_.Base().rfind(':'));
  server_.On("/api/v1/enroll", [this](const Seen& s) {
    auto req = proto::DecodeEnrollRequest(s.body).value();
    if (req.Invite == "B") server_.WaitFor("/api/v1/config", 1);
    return enrolled("n-" + req.Invite, "T-" + req.Invite, "pending");
  });
  server_.On("/api/v1/config", [](const Seen&) { return config("pending", 1000); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway", "A"), member("ORV-Meshway 2", "B")};
  cfg.Memberships[0].Server = "http://localhost" + port;
  cfg.Memberships[1].Server = "http://LocalHost" + port;
  Start(cfg);
  ASSERT_TRUE(WaitState("error", 1));
  EXPECT_EQ(
      agent_->Status().Segments[1].Detail,
      "this machine is already a member of that segment: \"Office\" on http://LocalHost" + port);
  EXPECT_TRUE(WaitState("waiting for approval", 0));
  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(saved.Memberships.size(), 1u);
  EXPECT_EQ(saved.Memberships[0].Adapter, "ORV-Meshway");
  EXPECT_EQ(saved.Memberships[0].NodeToken, "T-A");
  EXPECT_NE(sink_->Text().find("level=WARN msg=\"this machine is in that segment already; dropping "
                               "the second membership\" card=\"ORV-Meshway 2\""),
            std::string::npos)
      << sink_->Text();
  // The dropped session never tries again.
  EXPECT_EQ(server_.Requests("/api/v1/enroll").size(), 2u);
}

// Two enrolments into one segment answered at the same moment: exactly one keeps its membership.
// Other (switched-off) memberships make each duplicate check walk a long list, which widens the
// moment in which two checks that are not one step with storing their result miss each other.
// The Agent is not run: only the two enrolments act.
TEST_F(EngineTest, TwoEnrolmentsAnsweredTogetherKeepOneMembership) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  Timing t = Timing::Scaled(100);
  t.apiCall = 30s;  // the first answer waits for the second request
  options_.timing = t;
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway", "A"), member("ORV-Meshway 2", "B")};
  for (int i = 2; i < 300; ++i) {
    auto other = member(config::AdapterName(i), "");
    other.SegmentID = "other-" + std::to_string(i);
    other.Disabled = true;
    cfg.Memberships.push_back(other);
  }
  // A race lost once in a few tries: enough rounds that a missing step shows.
  for (int round = 0; round < 20; ++round) {
    auto gate = std::make_shared<Gate>();
    server_.On("/api/v1/enroll", [gate](const Seen& s) {
      {
        std::unique_lock lk(gate->mu);
        ++gate->arrived;
        gate->cv.notify_all();
        gate->cv.wait_for(lk, 10s, [&] { return gate->arrived >= 2; });
      }
      auto req = proto::DecodeEnrollRequest(s.body).value();
      return enrolled("n-" + req.Invite, "T-" + req.Invite, "pending");
    });
    auto made = Agent::New(cfgPath_ + std::to_string(round), Logger(), cfg, options_);
    ASSERT_TRUE(made.has_value());
    auto list = (*made)->sessions();
    Error errs[2];
    {
      std::jthread a([&] { errs[0] = SessionTestPeer::Enroll(*list[0], Context::Background()); });
      std::jthread b([&] { errs[1] = SessionTestPeer::Enroll(*list[1], Context::Background()); });
    }
    ASSERT_NE(Is(errs[0], ErrAlreadyMember), Is(errs[1], ErrAlreadyMember))
        << "round " << round << ": " << errs[0].Message() << " / " << errs[1].Message();
    ASSERT_FALSE(errs[0] && errs[1]) << errs[0].Message() << " / " << errs[1].Message();
    int kept = 0;
    for (const auto& m : (*made)->settings().Memberships) {
      kept += m.Adapter == "ORV-Meshway" || m.Adapter == "ORV-Meshway 2";
    }
    ASSERT_EQ(kept, 1) << "round " << round;
  }
}

// Another writer (a second client process) stored the same segment under the same server written
// differently, unknown to this Agent's sessions: the check made under the settings file's lock
// still sees it, and this enrolment's membership is the one dropped.
TEST_F(EngineTest, TheStoredDuplicateIsRecognisedUnderTheLock) {
  std::string port = server_.Base().substr(server_.Base().rfind(':'));
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n-A", "T-A", "pending"); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway", "A")};
  cfg.Memberships[0].Server = "http://localhost" + port;
  ASSERT_FALSE(config::Save(cfgPath_, cfg));
  auto made = Agent::New(cfgPath_, Logger(), cfg, options_);
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(config::Edit(cfgPath_, [&](config::Config& c) {
    config::Membership other = member("ORV-Meshway 2", "");
    other.Server = "http://LocalHost" + port + "/";
    other.SegmentID = "seg-1";
    other.NodeToken = "T-OTHER";
    c.Memberships.push_back(other);
    return Error();
  }));

  Error err = SessionTestPeer::Enroll(*(*made)->sessions()[0], Context::Background());
  EXPECT_TRUE(Is(err, ErrAlreadyMember)) << err.Message();
  auto [saved, loadErr] = config::Load(cfgPath_);
  ASSERT_FALSE(loadErr) << loadErr.Message();
  ASSERT_EQ(saved.Memberships.size(), 1u);
  EXPECT_EQ(saved.Memberships[0].NodeToken, "T-OTHER");
}

// The Agent's duplicate check names a server the way the settings do: letter case, a lower-case
// scheme, trailing slashes and surrounding blanks do not make another server.
TEST_F(EngineTest, AlreadyInRecognisesTheSameServerWrittenDifferently) {
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway"), member("ORV-Meshway 2")};
  cfg.Memberships[0].Server = "vpn.example.com";
  cfg.Memberships[0].SegmentID = "seg-1";
  cfg.Memberships[1].Server = "other.example";
  auto made = Agent::New(cfgPath_, Logger(), cfg, options_);
  ASSERT_TRUE(made.has_value());
  auto list = (*made)->sessions();
  struct Case {
    const char* server;
    const char* segment;
    size_t asking;
    bool want;
  };
  const Case cases[] = {
      {"vpn.example.com", "seg-1", 1, true},
      {"VPN.Example.COM", "seg-1", 1, true},
      {"https://vpn.example.com", "seg-1", 1, true},
      {"http://VPN.EXAMPLE.COM//", "seg-1", 1, true},
      {" https://vpn.example.com/ ", "seg-1", 1, true},
      {"HTTPS://vpn.example.com", "seg-1", 1, false},  // only a lower-case scheme is dropped
      {"vpn.example.com:443", "seg-1", 1, false},
      {"vpn.example.org", "seg-1", 1, false},
      {"vpn.example.com", "SEG-1", 1, false},  // segment identifiers compare exactly
      {"vpn.example.com", "seg-2", 1, false},
      {"vpn.example.com", "", 1, false},
      {"vpn.example.com", "seg-1", 0, false},  // a session's own membership does not count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentTestPeer::AlreadyIn(*(*made), list[c.asking].get(), c.server, c.segment), c.want)
        << c.server << " " << c.segment << " asked by " << c.asking;
  }
}

// A session whose link neither fails nor shows life is restarted by the running watchdog, once.
TEST_F(EngineTest, TheWatchdogRestartsAClientWhoseLinkShowsNoLife) {
  options_.timing = Timing::Scaled(1000);  // stuck after 600 ms without life; checked every 30 ms
  struct Exits {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto exits = std::make_shared<Exits>();
  options_.hooks.exitProcess = [exits] {
    std::lock_guard lk(exits->mu);
    ++exits->count;
    exits->cv.notify_all();
  };
  server_.On("/api/v1/config", [](const Seen&) { return config("approved"); });
  connectResult_ = [](session& s, const Context& ctx) {
    SessionTestPeer::SetState(s, "connected", "");
    ctx.Wait();
    return Attempt{true, Error()};
  };
  config::Config cfg;
  auto joined = member("ORV-Meshway", "");
  joined.NodeToken = "T";
  joined.SegmentID = "seg-1";
  cfg.Memberships = {joined};
  Start(cfg);
  {
    std::unique_lock lk(exits->mu);
    ASSERT_TRUE(exits->cv.wait_for(lk, 10s, [&] { return exits->count > 0; }));
  }
  auto lines = SplitLines(ReadFile(WatchdogFile(cfgPath_)).value_or(""));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "card: ORV-Meshway");
  EXPECT_TRUE(lines[3].starts_with("reason: no sign of life for ")) << lines[3];
  EXPECT_EQ(lines[4], "state: connected");
  EXPECT_NE(sink_->Text().find("level=ERROR msg=\"the connection is stuck; restarting the client\" "
                               "card=ORV-Meshway reason=\"no sign of life for "),
            std::string::npos)
      << sink_->Text();
  // The watchdog acts once: its task ends with the restart it asked for.
  std::this_thread::sleep_for(options_.timing.watchdogTick * 10);
  Stop();
  std::lock_guard lk(exits->mu);
  EXPECT_EQ(exits->count, 1);
}

TEST_F(EngineTest, NoMembershipsReportsNotConfiguredUntilStopped) {
  Start(config::Config{});
  for (int i = 0; i < 200 && !FileExists(StatusFile(cfgPath_)); ++i)
    std::this_thread::sleep_for(10ms);
  auto st = ReadStatus(cfgPath_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Overall.State, "not configured");
  EXPECT_EQ(st->Overall.Detail, "this machine has not joined a network");
  EXPECT_TRUE(st->Segments.empty());
  EXPECT_TRUE(runner_.joinable());
  Stop();
  std::string log = sink_->Text();
  EXPECT_NE(log.find("level=ERROR msg=\"this machine has not joined a network; run: orvmesh join "
                     "-server <url> -invite <code>\""),
            std::string::npos)
      << log;
}

TEST_F(EngineTest, ReportIsRefreshedWhileNothingChanges) {
  Start(config::Config{});
  for (int i = 0; i < 200 && !FileExists(StatusFile(cfgPath_)); ++i)
    std::this_thread::sleep_for(10ms);
  auto first = ReadStatus(cfgPath_).value().UpdatedAt;
  std::this_thread::sleep_for(options_.timing.statusRefresh * 3);
  EXPECT_GT(ReadStatus(cfgPath_).value().UpdatedAt, first);
}

#ifdef _WIN32
// A reader holding the report so that it cannot be replaced stops neither the client nor the
// report for good: the refresh replaces it once the reader lets go. (Wine keeps to share modes.)
TEST_F(EngineTest, AReportAReaderHoldsIsReplacedLater) {
  Start(config::Config{});
  for (int i = 0; i < 200 && !FileExists(StatusFile(cfgPath_)); ++i)
    std::this_thread::sleep_for(10ms);
  std::string held = ReadFile(StatusFile(cfgPath_)).value();
  UniqueHandle reader(CreateFileW(Widen(StatusFile(cfgPath_)).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());
  std::this_thread::sleep_for(options_.timing.statusRefresh * 3);
  EXPECT_EQ(ReadFile(StatusFile(cfgPath_)).value(), held);
  EXPECT_TRUE(runner_.joinable());
  reader.reset();
  std::this_thread::sleep_for(options_.timing.statusRefresh * 3);
  EXPECT_NE(ReadFile(StatusFile(cfgPath_)).value(), held);
  Stop();
}
#endif

// The settings file already holds the segment through a membership this Agent does not run (another
// process stored it): the enrolment finds it under the file's lock and drops its own membership,
// and with its only session given up, Run returns although the client was not stopped.
TEST_F(EngineTest, RunReturnsOnceEverySessionHasGivenUp) {
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n1", "T1"); });
  config::Config onDisk;
  auto other = member("ORV-Meshway 2", "");
  other.NodeToken = "T0";
  other.SegmentID = "seg-1";
  onDisk.Memberships = {member("ORV-Meshway"), other};
  onDisk.MembershipsNull = false;
  ASSERT_FALSE(config::Save(cfgPath_, onDisk));
  config::Config mine;
  mine.Memberships = {member("ORV-Meshway")};
  auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), mine, options_);
  ASSERT_TRUE(a.has_value());
  agent_ = *a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  auto returned = std::make_shared<std::atomic<bool>>(false);
  runner_ = std::thread([this, ctx, returned] {
    (void)agent_->Run(ctx);
    *returned = true;
  });
  for (int i = 0; i < 1000 && !*returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned->load()) << "Run did not return after its only session gave up";
  EXPECT_EQ(agent_->Status().Segments[0].Detail,
            "this machine is already a member of that segment: \"Office\" on " + server_.Base());
  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_FALSE(err);
  ASSERT_EQ(saved.Memberships.size(), 1u);
  EXPECT_EQ(saved.Memberships[0].Adapter, "ORV-Meshway 2");
  EXPECT_EQ(saved.Memberships[0].NodeToken, "T0");
}

TEST_F(EngineTest, LeaveTellsJoinedServersOnly) {
  server_.On("/api/v1/leave", [](const Seen& s) {
    return s.auth == "Bearer GONE" ? FakeControl::Json(401, "{}")
                                   : net::ServerResponse{204, {}, ""};
  });
  config::Config cfg;
  auto a = member("ORV-Meshway", "");
  a.NodeToken = "T1";
  auto b = member("ORV-Meshway 2", "");
  b.NodeToken = "GONE";
  auto c = member("ORV-Meshway 3", "INV");  // not joined: sends nothing
  cfg.Memberships = {a, b, c};
  auto made = Agent::New(cfgPath_, Logger(), cfg, options_);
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
  auto made = Agent::New(cfgPath_, Logger(), cfg, options_);
  ASSERT_TRUE(made.has_value());
  auto list = (*made)->sessions();
  SegmentStatus st = list[0]->snapshot();
  st.Segment = "Office";
  SessionTestPeer::ReplaceStatus(*list[0], st);
  SessionTestPeer::Claim(*list[0], *ParsePrefix("10.20.0.5/24"));
  EXPECT_EQ(AgentTestPeer::SubnetClash(*(*made), list[1].get(), *ParsePrefix("10.20.0.9/16")),
            "\"Office\" (10.20.0.0/24)");
  EXPECT_EQ(AgentTestPeer::SubnetClash(*(*made), list[1].get(), *ParsePrefix("10.21.0.9/24")), "");
  EXPECT_EQ(AgentTestPeer::SubnetClash(*(*made), list[0].get(), *ParsePrefix("10.20.0.9/24")), "");
  EXPECT_EQ(AgentTestPeer::OtherAdapters(*(*made), list[0].get()),
            std::vector<std::string>{"ORV-Meshway 2"});
  SessionTestPeer::Claim(*list[0], Prefix{});
  EXPECT_EQ(AgentTestPeer::SubnetClash(*(*made), list[1].get(), *ParsePrefix("10.20.0.9/24")), "");
}

TEST_F(EngineTest, HostsFileIsTidiedOnceAndAFailureLoggedOnce) {
  std::atomic<int> calls{0};
  options_.hooks.clearHosts = [&] {
    ++calls;
    return Error::New("access denied");
  };
  auto made = Agent::New(cfgPath_, Logger(Level::Debug, sink_), config::Config{}, options_);
  ASSERT_TRUE(made.has_value());
  for (int i = 0; i < 3; ++i) AgentTestPeer::SyncHosts(*(*made));
  EXPECT_EQ(calls.load(), 1);
  std::string log = sink_->Text();
  EXPECT_EQ(log.find("could not tidy"), log.rfind("could not tidy"));
  EXPECT_NE(log.find("err=\"access denied\""), std::string::npos);
}

}  // namespace
}  // namespace orv::agent
