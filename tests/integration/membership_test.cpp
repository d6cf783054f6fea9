// Several memberships in one engine: leaving their servers, and a second segment whose subnet
// overlaps the first one's.
#include "base/fileio.h"
#include "integration/engine_fixture.h"

namespace orv::integration {
namespace {

class MembershipTest : public IntegrationTest {
 protected:
  static int Status(Harness& server, const std::string& node) {
    return server.Admin("GET", "/admin/v1/nodes/" + node).status;
  }
};

// Leaving is what the leave command does with a short-lived engine before it rewrites the
// settings: tell each server, one membership or all, with the tokens still at hand.
TEST_F(MembershipTest, LeaveTellsTheServers) {
  Harness& server =
      StartServer({MakeSegment("lab", "Lab", "10.77.0.0/24", "lab-code", Approval::Auto),
                   MakeSegment("annex", "Annex", "10.78.0.0/24", "annex-code", Approval::Auto)});
  config::Config cfg;
  cfg.Memberships = {Member(server.url(), "lab-code"), Member(server.url(), "annex-code")};
  Engine& e = StartEngine(cfg);
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  ASSERT_TRUE(WaitState(e, 1, "connected"));
  e.Stop();
  // A client that stops records no failure.
  EXPECT_EQ(e.agent->Status().Segments[0].State, "connected");
  EXPECT_EQ(e.agent->Status().Segments[1].State, "connected");
  EXPECT_EQ(e.log->Count({"msg=\"connection ended\""}), 0u);

  config::Config saved = e.Settings();
  ASSERT_EQ(saved.Memberships.size(), 2u);
  std::string lab = saved.Memberships[0].NodeID, annex = saved.Memberships[1].NodeID;
  ASSERT_FALSE(lab.empty());
  ASSERT_FALSE(annex.empty());
  std::string before = ReadFile(e.cfgPath).value_or("");

  auto leaver = agent::Agent::New(e.cfgPath, Logger(Level::Debug, e.log), saved);
  ASSERT_TRUE(leaver.has_value());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);

  // Out of range: nothing is sent.
  EXPECT_FALSE((*leaver)->LeaveOne(ctx, 5));
  EXPECT_EQ(Status(server, lab), 200);
  EXPECT_EQ(Status(server, annex), 200);

  EXPECT_FALSE((*leaver)->LeaveOne(ctx, 1));
  EXPECT_EQ(Status(server, annex), 404);
  EXPECT_EQ(Status(server, lab), 200);
  EXPECT_TRUE(server.logs()->Has("msg=\"node left the segment\" node=" + annex));
  EXPECT_EQ(server.Do("GET", "/api/v1/config", "", saved.Memberships[1].NodeToken).status, 401);

  // Leaving everything: the server that no longer knows the second node counts as done.
  EXPECT_FALSE((*leaver)->Leave(ctx));
  EXPECT_EQ(Status(server, lab), 404);
  EXPECT_EQ(server.Do("GET", "/api/v1/config", "", saved.Memberships[0].NodeToken).status, 401);
  cancel();

  // The engine leaves the settings to the command that called it.
  EXPECT_EQ(ReadFile(e.cfgPath).value_or(""), before);
}

// Two servers whose segments share addresses: the second membership to connect is refused with
// the clash and opens no adapter, until the first one's link ends and releases its subnet.
TEST_F(MembershipTest, OverlappingSubnetIsRefusedUntilTheOtherLinkEnds) {
  Harness& first =
      StartServer({MakeSegment("lab", "Lab", "10.77.0.0/24", "lab-code", Approval::Auto)});
  Harness& second =
      StartServer({MakeSegment("annex", "Annex", "10.77.0.0/16", "annex-code", Approval::Admin)});
  config::Config cfg;
  cfg.Memberships = {Member(first.url(), "lab-code"), Member(second.url(), "annex-code")};
  Engine& e = StartEngine(cfg);
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  ASSERT_TRUE(WaitState(e, 1, "waiting for approval"));

  std::string annex = e.agent->settings().Memberships.at(1).NodeID;
  ASSERT_EQ(second.Admin("POST", "/admin/v1/nodes/" + annex + "/approve").status, 200);
  const std::string clash =
      "this segment uses the subnet 10.77.0.0/16, which is already in use by \"Lab\" "
      "(10.77.0.0/24) on this machine \u2014 the two networks must have different subnets";
  ASSERT_TRUE(WaitSeen(e, 1, "error", clash));
  ASSERT_TRUE(Eventually([&] {
    return e.log->Count({"msg=\"connection ended\"", "card=\"ORV-Meshway 2\"", "already in use"}) >=
           2;
  }));
  EXPECT_EQ(adapters_.Opens("ORV-Meshway 2"), 0u);
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 1u);
  EXPECT_EQ(e.agent->Status().Segments[0].State, "connected");

  // Once the first link is down for good, its subnet is free for the second.
  std::string lab = e.agent->settings().Memberships.at(0).NodeID;
  ASSERT_EQ(first.Admin("POST", "/admin/v1/nodes/" + lab + "/block").status, 200);
  ASSERT_TRUE(WaitState(e, 0, "blocked"));
  ASSERT_TRUE(WaitState(e, 1, "connected"));
  auto opened = adapters_.WaitOpened("ORV-Meshway 2", 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->options.Prefix.String(), "10.77.0.1/16");
  EXPECT_EQ(opened->options.Exclude, std::vector<std::string>{"ORV-Meshway"});
}

}  // namespace
}  // namespace orv::integration
