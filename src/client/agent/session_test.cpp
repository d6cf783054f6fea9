#include "client/agent/session.h"

#include <gtest/gtest.h>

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

#ifdef _WIN32
constexpr std::string_view kPlatform = "windows";
#else
constexpr std::string_view kPlatform = "linux";
#endif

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
    return FakeControl::Json(200, R"({"nodeId":")" + node + R"(","nodeToken":")" + token +
                                      R"(","segmentId":"seg-1","segment":"Office","state":")" +
                                      state + R"("})");
  }
  static net::ServerResponse config(const std::string& state, int poll = 0,
                                    const std::string& reason = "") {
    return FakeControl::Json(
        200,
        R"({"protocol":1,"state":")" + state + R"(","reason":")" + reason +
            R"(","segment":{"id":"seg-1","name":"Office","cidr":"10.20.0.0/24","prefix":24},"address":"10.20.0.2","pollSeconds":)" +
            std::to_string(poll) + "}");
  }

  TempDir dir_, keys_;
  std::string cfgPath_;
  FakeControl server_;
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
  EXPECT_EQ(req.Platform, kPlatform);
  EXPECT_EQ(req.Version, "9.8.7");
  EXPECT_FALSE(req.Name.empty());
  EXPECT_EQ(req.Name, hostName());
  EXPECT_EQ(req.HWID, machineID());
#ifdef _WIN32
  EXPECT_TRUE(req.HWID.starts_with("win-")) << req.HWID;
#else
  EXPECT_EQ(req.HWID, "host-" + req.Name);
#endif
  EXPECT_EQ(req.HWIDLegacy, "");
  EXPECT_TRUE(req.Segment.empty() && req.Previous.empty() && !req.Forgotten);
  EXPECT_EQ(server_.Requests("/api/v1/config").front().auth, "Bearer TOKEN-1");

  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_FALSE(err);
  EXPECT_EQ(saved.Memberships[0].NodeID, "n1");
  EXPECT_EQ(saved.Memberships[0].NodeToken, "TOKEN-1");
  EXPECT_EQ(saved.Memberships[0].SegmentID, "seg-1");
  EXPECT_EQ(saved.Memberships[0].Invite, "");
  EXPECT_EQ(saved.HWID, req.HWID);  // the identifier that was sent is pinned
  // The credential never reaches the log, the status report or the settings file in the clear.
  std::string log = sink_->Text();
  EXPECT_NE(
      log.find("msg=\"joined the segment\" card=ORV-Meshway segment=Office node=n1 state=approved"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("TOKEN-1"), std::string::npos);
  EXPECT_EQ(ReadFile(StatusFile(cfgPath_)).value_or("").find("TOKEN-1"), std::string::npos);
  EXPECT_EQ(ReadFile(cfgPath_).value_or("").find("TOKEN-1"), std::string::npos);
}

TEST_F(EngineTest, StoredMachineIdentifierIsSentWithTheLegacyOne) {
  server_.On("/api/v1/enroll",
             [](const Seen&) { return FakeControl::Json(500, R"({"error":"no"})"); });
  config::Config cfg;
  cfg.HWID = "win-pinned";
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 1));
  auto req = proto::DecodeEnrollRequest(server_.Requests("/api/v1/enroll")[0].body).value();
  EXPECT_EQ(req.HWID, "win-pinned");
  EXPECT_EQ(req.HWIDLegacy, machineID());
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
  EXPECT_NE(sink_->Text().find("the server no longer knows this machine; asking to be let back "
                               "in\" card=ORV-Meshway segment=seg-1 node=n1"),
            std::string::npos)
      << sink_->Text();
}

TEST_F(EngineTest, ForgottenNodeWithoutSegmentEnrolsTwice) {
  std::atomic<int> enrolls{0};
  server_.On("/api/v1/config", [](const Seen& s) {
    return s.auth == "Bearer T2" ? config("pending", 1000) : FakeControl::Json(401, "{}");
  });
  server_.On("/api/v1/enroll", [&](const Seen&) {
    return ++enrolls == 1 ? enrolled("n-found", "T1", "pending")
                          : enrolled("n-back", "T2", "pending");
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
  server_.On("/api/v1/enroll",
             [](const Seen&) { return FakeControl::Json(404, R"({"error":"unknown machine"})"); });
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
    shown = agent_->Status().Segments[0].Detail ==
            "joining the segment: 404 Not Found: unknown machine";
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(shown) << agent_->Status().Segments[0].Detail;
  EXPECT_EQ(agent_->Status().Segments[0].State, "error");
  EXPECT_NE(
      sink_->Text().find(
          "the server no longer recognises this machine; the invitation must be entered again"),
      std::string::npos);
}

// The waits between attempts, measured at the server. Each row runs on its own scale of the
// timing table. An attempt's own work (two status writes that reach the disk, a request) takes a
// moment of real time on top of its wait, much more on a loaded machine, so upper bounds sit at
// the next wait a wrong count would give rather than just above the expected one.
struct WaitCase {
  const char* name;
  int scale;
  bool joined;              // holds a token (no enrolment) or presents an invitation
  std::string configState;  // "" when enrolment fails with 500
  int pollSeconds;
  std::vector<bool> connects;  // per attempt that reaches the relay: whether it connected
  // The gaps between consecutive requests, in the client's own seconds: at least, and below
  // (0: no upper bound).
  std::vector<std::pair<int, int>> gaps;
  std::string state, detail, logged;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SessionWaitTest : public EngineTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(SessionWaitTest, WaitsBetweenAttempts) {
  const WaitCase& c = GetParam();
  options_.timing = Timing::Scaled(c.scale);
  std::string path = c.configState.empty() ? "/api/v1/enroll" : "/api/v1/config";
  server_.On("/api/v1/enroll",
             [](const Seen&) { return FakeControl::Json(500, R"({"error":"boom"})"); });
  server_.On("/api/v1/config",
             [c](const Seen&) { return config(c.configState, c.pollSeconds, "stolen laptop"); });
  auto attempt = std::make_shared<std::atomic<size_t>>(0);
  connectResult_ = [c, attempt](session&, const Context&) {
    size_t n = (*attempt)++;
    return Attempt{n < c.connects.size() && c.connects[n], Error::New("relay down")};
  };
  config::Config cfg;
  auto m = member("ORV-Meshway", c.joined ? "" : "INV");
  if (c.joined) {
    m.NodeToken = "T";
    m.NodeID = "n";
    m.SegmentID = "seg-1";
  }
  cfg.Memberships = {m};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor(path, c.gaps.size() + 1));
  auto seen = server_.Requests(path);
  for (size_t i = 0; i < c.gaps.size(); ++i) {
    auto gap = seen[i + 1].at - seen[i].at;
    auto [least, below] = c.gaps[i];
    EXPECT_GE(gap, Timing::D(std::chrono::seconds(least)) / c.scale) << "gap " << i;
    if (below > 0) {
      EXPECT_LT(gap, Timing::D(std::chrono::seconds(below)) / c.scale) << "gap " << i;
    }
  }
  EXPECT_TRUE(WaitState(c.state, 0, c.detail)) << agent_->Status().Segments[0].Detail;
  EXPECT_NE(sink_->Text().find(c.logged), std::string::npos) << sink_->Text();
  if (c.joined) {
    EXPECT_TRUE(server_.Requests("/api/v1/enroll").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SessionWaitTest,
    ::testing::Values(
        WaitCase{"FailuresWaitTwoFiveTenTen",
                 8,
                 false,
                 "",
                 0,
                 {},
                 {{2, 10}, {5, 10}, {10, 20}, {10, 20}},
                 "error",
                 "joining the segment: 500 Internal Server Error: boom",
                 "level=WARN msg=\"connection ended\" card=ORV-Meshway err=\"joining the segment: "
                 "500 Internal Server Error: boom\""},
        // The third attempt connects: the wait after it is the shortest again.
        WaitCase{"AConnectionStartsTheSeriesAgain",
                 8,
                 true,
                 "approved",
                 0,
                 {false, false, true, false},
                 {{2, 10}, {5, 10}, {2, 10}, {5, 10}},
                 "error",
                 "relay down",
                 "level=WARN msg=\"connection ended\" card=ORV-Meshway err=\"relay down\""},
        // Attempts that end without an error still count towards the retry delay.
        WaitCase{"PendingWaitsThePollTimeAndTheRetry",
                 100,
                 true,
                 "pending",
                 20,
                 {},
                 {{22, 0}, {25, 0}},
                 "waiting for approval",
                 "the administrator has not approved this machine yet",
                 "level=INFO msg=\"waiting for the administrator to approve this machine\" "
                 "card=ORV-Meshway"},
        WaitCase{"PendingWithoutAPollTimeWaitsFiveSeconds",
                 100,
                 true,
                 "pending",
                 0,
                 {},
                 {{7, 0}, {10, 0}},
                 "waiting for approval",
                 "the administrator has not approved this machine yet",
                 "waiting for the administrator to approve this machine"},
        WaitCase{
            "BlockedWaitsAMinute",
            100,
            true,
            "blocked",
            0,
            {},
            {{62, 0}},
            "blocked",
            "stolen laptop",
            "level=WARN msg=\"this node is blocked\" card=ORV-Meshway reason=\"stolen laptop\""}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The real waits are spread: of ten retries after the same count, not all take the figure.
TEST_F(EngineTest, RetriesAreSpreadAroundTheirFigure) {
  Timing t = Timing::Scaled(100);
  for (auto& r : t.retry) r = 200ms;
  options_.timing = t;
  options_.retryJitter = 0.5;
  server_.On("/api/v1/enroll",
             [](const Seen&) { return FakeControl::Json(500, R"({"error":"boom"})"); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 11));
  auto seen = server_.Requests("/api/v1/enroll");
  auto shortest = seen[1].at - seen[0].at;
  for (size_t i = 1; i < 11; ++i) {
    auto gap = seen[i].at - seen[i - 1].at;
    EXPECT_GE(gap, 100ms) << "gap " << i;
    shortest = std::min(shortest, gap);
  }
  // With every wait at its figure each gap is at least 200 ms (the attempt's own work on top);
  // spread by half, ten of them all at 190 ms or more happens once in four hundred runs.
  EXPECT_LT(shortest, 190ms);
}

// A resume or a change of the network ends a session's back-off at once; a change of one of the
// client's own adapters does not, and a burst of changes wakes the sessions no more than twice.
TEST_F(EngineTest, NetworkChangesEndTheBackOff) {
  Timing t = Timing::Scaled(100);
  for (auto& r : t.retry) r = 60s;
  t.wakeFold = 1s;
  options_.timing = t;
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    const NetEventSink* sink = nullptr;
  };
  auto watch = std::make_shared<Watch>();
  options_.hooks.watchNetwork = [watch](const Context& ctx, const NetEventSink& sink,
                                        const std::function<void(std::string_view)>&) {
    {
      std::lock_guard lk(watch->mu);
      watch->sink = &sink;
    }
    watch->cv.notify_all();
    ctx.Wait();
    std::lock_guard lk(watch->mu);
    watch->sink = nullptr;
  };
  auto fire = [&](const NetEvent& e) {
    std::unique_lock lk(watch->mu);
    ASSERT_TRUE(watch->cv.wait_for(lk, 10s, [&] { return watch->sink != nullptr; }));
    (*watch->sink)(e);
  };
  server_.On("/api/v1/enroll",
             [](const Seen&) { return FakeControl::Json(500, R"({"error":"boom"})"); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 1));
  ASSERT_TRUE(WaitState("error"));  // waiting out a minute now

  auto wakes = [&] {
    std::string log = sink_->Text();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("the network may have changed", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  const struct {
    const char* label;
    NetEvent event;
    bool wakes;
  } steps[] = {
      {"resume", {"resume", ""}, true},
      {"own adapter", {"address change", "orvtap3"}, false},
      {"route change", {"route change", "eth0"}, true},
      {"clock jump", {"clock jump", ""}, true},
  };
  size_t requests = 1;
  for (const auto& step : steps) {
    // Past the fold of the step before, and back in the back-off.
    std::this_thread::sleep_for(t.wakeFold + 100ms);
    ASSERT_TRUE(WaitState("error")) << step.label;
    auto before = std::chrono::steady_clock::now();
    fire(step.event);
    if (step.wakes) {
      ++requests;
      ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", requests)) << step.label;
      EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << step.label;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(server_.Requests("/api/v1/enroll").size(), requests) << step.label;
    }
  }
  EXPECT_NE(sink_->Text().find("level=INFO msg=\"the network may have changed; checking every "
                               "link\" reason=\"route change\""),
            std::string::npos)
      << sink_->Text();

  // Five changes within the fold: one wake at once, one for the rest at the fold's end.
  std::this_thread::sleep_for(t.wakeFold + 100ms);
  size_t before = wakes();
  for (int i = 0; i < 5; ++i) {
    fire({"address change", "wlan0"});
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(t.wakeFold + 300ms);
  EXPECT_EQ(wakes() - before, 2u);
}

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
  std::this_thread::sleep_for(options_.timing.retry[2] * 3);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(agent_->Status().Overall, st.Segments[0]);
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

// The settings file cannot be written at first (a folder stands where it should be): the session
// goes on with the credentials it holds in memory, says so at every attempt, and stores them as
// soon as the file can be written, so that a restart finds the token and not the spent invitation.
TEST_F(EngineTest, CredentialsThatCouldNotBeSavedAreSavedByALaterAttempt) {
  server_.On("/api/v1/enroll", [](const Seen&) { return enrolled("n1", "SECRET-T"); });
  server_.On("/api/v1/config", [](const Seen&) { return config("pending", 1); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway")};
  ASSERT_FALSE(MkdirAll(cfgPath_));
  auto a = Agent::New(cfgPath_, Logger(Level::Debug, sink_), cfg, options_);
  ASSERT_TRUE(a.has_value());
  agent_ = *a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  runner_ = std::thread([this, ctx] { (void)agent_->Run(ctx); });
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 2));
  std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"connection ended\" card=ORV-Meshway err=\"saving the credentials: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"the credentials are still not saved; using them meanwhile\" "
                     "card=ORV-Meshway err="),
            std::string::npos)
      << log;
  EXPECT_EQ(server_.Requests("/api/v1/config")[0].auth, "Bearer SECRET-T");

  // The file can be written again: what a restart would load holds the credentials.
  std::filesystem::remove_all(cfgPath_);
  ASSERT_FALSE(config::Save(cfgPath_, cfg));
  bool saved = false;
  for (int i = 0; i < 1000 && !saved; ++i) {
    auto [now, err] = config::Load(cfgPath_);
    saved = !err && now.Memberships.size() == 1 && now.Memberships[0].NodeToken == "SECRET-T";
    if (!saved) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(saved) << ReadFile(cfgPath_).value_or("");
  auto [now, err] = config::Load(cfgPath_);
  EXPECT_EQ(now.Memberships[0].Invite, "");
  EXPECT_EQ(now.Memberships[0].NodeID, "n1");
  EXPECT_EQ(now.HWID, machineID());
  EXPECT_EQ(server_.Requests("/api/v1/enroll").size(), 1u);
  EXPECT_EQ(sink_->Text().find("SECRET-T"), std::string::npos);
}

// A success answer that carries no credentials costs nothing: the invitation stays, nothing is
// fetched with an empty token, and the status says what was wrong.
TEST_F(EngineTest, EnrolmentAnswerWithoutCredentialsKeepsTheInvitation) {
  const char* bodies[] = {"{}", "null", R"({"nodeToken":"T-only"})", R"({"nodeId":"n-only"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server_.On("/api/v1/enroll", [body](const Seen&) { return FakeControl::Json(200, body); });
    config::Config cfg;
    cfg.Memberships = {member("ORV-Meshway", "ORV-KEEP-ME")};
    Start(cfg);
    EXPECT_TRUE(
        WaitState("error", 0, "joining the segment: the server's answer has no credentials"))
        << agent_->Status().Segments[0].Detail;
    Stop();
    auto [saved, err] = config::Load(cfgPath_);
    ASSERT_FALSE(err);
    ASSERT_EQ(saved.Memberships.size(), 1u);
    EXPECT_EQ(saved.Memberships[0].Invite, "ORV-KEEP-ME");
    EXPECT_EQ(saved.Memberships[0].NodeToken, "");
    EXPECT_TRUE(server_.Requests("/api/v1/config").empty());
  }
}

// Commands change the settings file while the engine runs: the engine's stores keep their changes
// (a switch turned off, a membership that was left) and change only the credentials.
TEST_F(EngineTest, StoringCredentialsKeepsWhatOthersChangedMeanwhile) {
  std::mutex mu;
  std::condition_variable cv;
  bool edited = false;
  server_.On("/api/v1/enroll", [&](const Seen& s) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return edited; });
    auto req = proto::DecodeEnrollRequest(s.body).value();
    return FakeControl::Json(200, R"({"nodeId":"n-)" + req.Invite + R"(","nodeToken":"T-)" +
                                      req.Invite + R"(","segmentId":"seg-)" + req.Invite + R"("})");
  });
  server_.On("/api/v1/config", [](const Seen&) { return config("pending", 1000); });
  config::Config cfg;
  cfg.Memberships = {member("ORV-Meshway", "A"), member("ORV-Meshway 2", "B")};
  Start(cfg);
  ASSERT_TRUE(server_.WaitFor("/api/v1/enroll", 2));
  // What `autoupdate off` and `leave 2` do while both enrolments are on their way.
  ASSERT_FALSE(config::Edit(cfgPath_, [](config::Config& c) {
    c.AutoUpdate = false;
    c.Remove(1);
    return Error();
  }));
  {
    std::lock_guard lk(mu);
    edited = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server_.WaitFor("/api/v1/config", 2));
  Stop();
  auto [saved, err] = config::Load(cfgPath_);
  ASSERT_FALSE(err);
  EXPECT_EQ(saved.AutoUpdate, std::optional<bool>(false));
  ASSERT_EQ(saved.Memberships.size(), 1u);
  EXPECT_EQ(saved.Memberships[0].Adapter, "ORV-Meshway");
  EXPECT_EQ(saved.Memberships[0].NodeToken, "T-A");
  EXPECT_EQ(saved.Memberships[0].Invite, "");
}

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
