#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "base/text.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/session.h"
#include "client/agent/testing/peers.h"
#include "client/agent/timing.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using Sys = std::chrono::system_clock;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verdicts below are the real client's: 10 and 30 minutes.
    AgentOptions options;
    options.hooks.exitProcess = [this] { ++exits_; };
    cfgPath_ = JoinPath(dir_.path(), "config.json");
    config::Config cfg;
    for (const char* name : {"ORV-Meshway", "ORV-Meshway 2"}) {
      config::Membership m;
      m.Server = "https://admin:secret@vpn.example";
      m.Invite = "x";
      m.Adapter = name;
      cfg.Memberships.push_back(m);
    }
    agent_ = Agent::New(cfgPath_, Logger(), cfg, options).value();
    list_ = agent_->sessions();
    savedVersion_ = version::ReportedVersion();
    version::SetReportedVersion("9.8.7");
  }
  void TearDown() override { version::SetReportedVersion(savedVersion_); }

  TempDir dir_;
  std::string cfgPath_;
  std::shared_ptr<Agent> agent_;
  std::vector<std::shared_ptr<session>> list_;
  std::string savedVersion_;
  int exits_ = 0;
};

TEST_F(WatchdogTest, Verdicts) {
  const Sys::time_point t0 = Sys::now();
  session& s = *list_[0];
  EXPECT_EQ(s.verdict(t0 + 10h), "");  // never marked alive: never judged

  s.alive(t0);
  EXPECT_EQ(s.verdict(t0 + 600s), "");
  EXPECT_EQ(s.verdict(t0 + 600s + 400ms), "no sign of life for 10m0s");
  EXPECT_EQ(s.verdict(t0 + 1872s), "no sign of life for 31m12s");

  // Failing for over half an hour while attempts keep starting.
  s.failing(true, t0);
  s.failing(true, t0 + 20min);  // a later failure keeps the first time
  s.alive(t0 + 1800s);
  EXPECT_EQ(s.verdict(t0 + 1800s), "");
  EXPECT_EQ(s.verdict(t0 + 3723s), "no sign of life for 32m3s");
  s.alive(t0 + 3700s);
  EXPECT_EQ(s.verdict(t0 + 3723s), "every attempt has failed for 1h2m3s");
  s.failing(false, t0 + 3723s);
  EXPECT_EQ(s.verdict(t0 + 3723s), "");

  s.park();
  EXPECT_EQ(s.verdict(t0 + 100h), "");
}

TEST_F(WatchdogTest, ReportsTheFirstStuckSessionAndKeepsThePreviousReport) {
  const Sys::time_point t0 = Sys::now();
  for (auto& s : list_) s->alive(t0);
  EXPECT_FALSE(AgentTestPeer::CheckSessions(*agent_, t0 + 60s, list_));
  EXPECT_EQ(exits_, 0);

  SessionTestPeer::SetState(*list_[1], "connecting", "opening the virtual adapter");
  SessionTestPeer::SetState(*list_[0], "error", "relay down");
  ASSERT_TRUE(AgentTestPeer::CheckSessions(*agent_, t0 + 11min, list_));
  EXPECT_EQ(exits_, 1);
  auto first = ReadFile(WatchdogFile(cfgPath_)).value_or("");
  auto lines = SplitLines(first);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("ORV-Meshway client 9.8.7 restarted itself at ")) << lines[0];
  EXPECT_TRUE(ParseRFC3339(lines[0].substr(lines[0].rfind(' ') + 1)).has_value()) << lines[0];
  EXPECT_EQ(lines[1], "card: ORV-Meshway");
  EXPECT_EQ(lines[2], "server: https://vpn.example");
  EXPECT_EQ(lines[3], "reason: no sign of life for 11m0s");
  EXPECT_EQ(lines[4], "state: error");
  EXPECT_EQ(lines[5], "detail: relay down");
  EXPECT_EQ(lines[6], "");
  EXPECT_TRUE(lines[7].starts_with("tasks: ")) << lines[7];

  EXPECT_EQ(first.find("secret"), std::string::npos);

  ASSERT_TRUE(AgentTestPeer::CheckSessions(*agent_, t0 + 12min, list_));
  EXPECT_EQ(ReadFile(JoinPath(dir_.path(), "watchdog.prev.txt")).value_or(""), first);
  ASSERT_TRUE(AgentTestPeer::CheckSessions(*agent_, t0 + 13min, list_));
  EXPECT_NE(ReadFile(JoinPath(dir_.path(), "watchdog.prev.txt")).value_or(""), first);
  EXPECT_EQ(exits_, 3);
}

// The reports are the owner's alone, as the settings are, the previous one included even when an
// earlier version left it readable by everyone.
TEST_F(WatchdogTest, ReportsArePrivate) {
  if (!kPosixModes)
    GTEST_SKIP() << "Windows gives the report the settings' access rules through the same writer";
  const std::string path = WatchdogFile(cfgPath_);
  const std::string prev = JoinPath(dir_.path(), "watchdog.prev.txt");
  ASSERT_FALSE(WriteFile(path, "an older report\n", 0644));
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  const Sys::time_point t0 = Sys::now();
  list_[0]->alive(t0);
  ASSERT_TRUE(AgentTestPeer::CheckSessions(*agent_, t0 + 11min, list_));
  EXPECT_EQ(ReadFile(prev).value_or(""), "an older report\n");
  for (const std::string& p : {path, prev}) {
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(static_cast<unsigned>(perms) & 0777u, 0600u) << p;
  }
}

}  // namespace
}  // namespace orv::agent
