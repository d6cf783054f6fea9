#include "client/agent/session.h"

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

#ifdef _WIN32
constexpr std::string_view kPlatform = "windows";
#else
constexpr std::string_view kPlatform = "linux";
#endif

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

// A stored membership whose credentials the server rejects: the enrolments it makes to get back
// in (with the segment it held: one asking to be let back in; without it: one as a forgotten
// machine to find the segment, then one asking to be let back into it) and where it ends.
TEST_F(EngineTest, RejectedCredentialsLeadToTheRightEnrolments) {
  struct Request {
    std::string segment, previous;
    bool forgotten;
  };
  struct Case {
    const char* name;
    std::string segmentID;                        // stored with node "n0" and token "OLD"
    std::vector<net::ServerResponse> enrolments;  // the server's answers in turn; the last repeats
    std::vector<Request> requests;                // the first enrolments the client makes
    bool exactly;                                 // and no more
    std::string state, detail;
    std::vector<std::string> logged;
  };
  const std::string pending = "the administrator has not approved this machine yet";
  const Case cases[] = {
      {"with its segment: asks to be let back in",
       "seg-1",
       {enrolled("n2", "NEW", "pending")},
       {{"seg-1", "n0", false}},
       true,
       "waiting for approval",
       pending,
       {"asked to be let back in; waiting for the administrator",
        "the server no longer knows this machine; asking to be let back in\" card=ORV-Meshway "
        "segment=seg-1 node=n0"}},
      {"without a segment: found as a forgotten machine, then let back in",
       "",
       {enrolled("n-found", "T1", "pending"), enrolled("n-back", "NEW", "pending")},
       {{"", "", true}, {"seg-1", "n-found", false}},
       true,
       "waiting for approval",
       pending,
       {}},
      {"not found as a forgotten machine: the invitation is needed again",
       "",
       {FakeControl::Json(404, R"({"error":"unknown machine"})")},
       {{"", "", true}},
       false,
       "error",
       "joining the segment: 404 Not Found: unknown machine",
       {"the server no longer recognises this machine; the invitation must be entered again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    sink_ = std::make_shared<MemorySink>();
    server_.On("/api/v1/config", [](const Seen& s) {
      return s.auth == "Bearer NEW" ? config("pending", 1000) : FakeControl::Json(401, "{}");
    });
    auto answered = std::make_shared<std::atomic<size_t>>(0);
    server_.On("/api/v1/enroll", [&c, answered](const Seen&) {
      size_t i = std::min((*answered)++, c.enrolments.size() - 1);
      return c.enrolments[i];
    });
    config::Config cfg;
    auto m = member("ORV-Meshway", "");
    m.NodeID = "n0";
    m.NodeToken = "OLD";
    m.SegmentID = c.segmentID;
    cfg.Memberships = {m};
    Start(cfg);
    EXPECT_TRUE(WaitState(c.state, 0, c.detail)) << agent_->Status().Segments[0].Detail;
    Stop();
    auto seen = server_.Requests("/api/v1/enroll");
    if (c.exactly) {
      EXPECT_EQ(seen.size(), c.requests.size());
    }
    ASSERT_GE(seen.size(), c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      auto req = proto::DecodeEnrollRequest(seen[i].body).value();
      EXPECT_EQ(req.Invite, "") << i;
      EXPECT_EQ(req.Segment, c.requests[i].segment) << i;
      EXPECT_EQ(req.Previous, c.requests[i].previous) << i;
      EXPECT_EQ(req.Forgotten, c.requests[i].forgotten) << i;
    }
    if (c.state != "error") {
      EXPECT_EQ(server_.Requests("/api/v1/config").back().auth, "Bearer NEW");
    }
    for (const auto& text : c.logged) {
      EXPECT_NE(sink_->Text().find(text), std::string::npos) << text << "\n" << sink_->Text();
    }
  }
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

}  // namespace
}  // namespace orv::agent
