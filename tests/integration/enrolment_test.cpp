// Enrolment, approval, blocking and forgetting: the engine's session lifecycle against the
// development server's decisions.
#include "base/fileio.h"
#include "base/json.h"
#include "client/agent/platform.h"
#include "client/agent/session.h"
#include "client/config/seal.h"
#include "integration/engine_fixture.h"
#include "version/version.h"

namespace orv::integration {
namespace {

class EnrolmentTest : public IntegrationTest {
 protected:
  static Segment Lab(Approval approval, int mtu = 1400) {
    return MakeSegment("lab", "Lab", "10.77.0.0/24", "lab-code", approval, mtu);
  }
  static std::string NodeState(Harness& server, const std::string& node) {
    auto n = server.AdminNode(node);
    return n.is_object() ? n.value("state", "") : "";
  }
  static bool Online(Harness& server, const std::string& node) {
    auto r = server.Admin("GET", "/admin/v1/nodes/" + node);
    auto v = json::Parse(r.body);
    return r.status == 200 && v && v->value("online", false);
  }
};

TEST_F(EnrolmentTest, InvitationWaitsForApprovalThenConnects) {
  Harness& server = StartServer({Lab(Approval::Admin, 1380)});
  config::Config cfg;
  cfg.Memberships = {Member(server.url(), "lab-code")};
  Engine& e = StartEngine(cfg);

  ASSERT_TRUE(WaitState(e, 0, "waiting for approval"));
  EXPECT_EQ(e.agent->Status().Segments[0].Detail,
            "the administrator has not approved this machine yet");
  EXPECT_TRUE(Eventually([&] {
    auto file = agent::ReadStatus(e.cfgPath);
    return file && file->Overall.State == "waiting for approval";
  }));

  // The credentials are stored: the node, its token (sealed on disk), the segment, the machine
  // identifier; the invitation is spent.
  config::Config saved = e.Settings();
  ASSERT_EQ(saved.Memberships.size(), 1u);
  const config::Membership& m = saved.Memberships[0];
  EXPECT_EQ(m.NodeID, "node-1");
  EXPECT_FALSE(m.NodeToken.empty());
  EXPECT_EQ(m.SegmentID, "lab");
  EXPECT_EQ(m.Invite, "");
  EXPECT_EQ(m.Adapter, "ORV-Meshway");
  EXPECT_EQ(saved.HWID, agent::machineID());
  auto raw = json::Parse(ReadFile(e.cfgPath).value_or(""));
  ASSERT_TRUE(raw && raw->is_object());
  const auto& stored = (*raw)["memberships"][0];
  EXPECT_TRUE(config::IsSealed(stored.value("nodeToken", ""))) << raw->dump();
  EXPECT_FALSE(stored.contains("invite")) << raw->dump();
  EXPECT_EQ(raw->value("hwid", ""), agent::machineID());

  // The server holds the pending node as this machine presented itself; no adapter is open yet.
  auto node = server.AdminNode("node-1");
  EXPECT_EQ(node.value("state", ""), "pending");
  EXPECT_EQ(node.value("hwid", ""), agent::machineID());
  EXPECT_EQ(node.value("platform", ""), "linux");
  EXPECT_EQ(node.value("name", ""), agent::hostName());
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 0u);
  EXPECT_EQ(
      e.log->Count({"msg=\"joined the segment\"", "segment=Lab", "node=node-1", "state=pending"}),
      1u);

  ASSERT_EQ(server.Admin("POST", "/admin/v1/nodes/node-1/approve").status, 200);
  ASSERT_TRUE(WaitState(e, 0, "connected"));

  agent::SegmentStatus st = e.agent->Status().Segments[0];
  EXPECT_EQ(st.Detail, "");
  EXPECT_EQ(st.Server, server.url());
  EXPECT_EQ(st.Name, agent::hostName());
  EXPECT_EQ(st.Segment, "Lab");
  EXPECT_EQ(st.SegmentID, "lab");
  EXPECT_EQ(st.Address, "10.77.0.1");
  EXPECT_EQ(st.MAC, "02:00:0a:4d:00:01");
  EXPECT_EQ(st.Adapter, "ORV-Meshway");
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_FALSE(st.ConnectedAt.IsZero());

  // The adapter was opened with the server's MAC address and MTU and the assigned address.
  auto opened = adapters_.WaitOpened("ORV-Meshway", 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(FormatMAC(opened->options.MAC), "02:00:0a:4d:00:01");
  EXPECT_EQ(opened->options.MTU, 1380);
  EXPECT_EQ(opened->options.Prefix.String(), "10.77.0.1/24");
  EXPECT_TRUE(opened->options.Exclude.empty());
  auto configured = adapters_.Configured();
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].Name, opened->device->Name());
  EXPECT_EQ(configured[0].NewName, "ORV-Meshway");
  EXPECT_EQ(configured[0].GUID, "{FAKE-GUID}");
  EXPECT_EQ(configured[0].Prefix.String(), "10.77.0.1/24");
  EXPECT_EQ(configured[0].MTU, 1380);
  EXPECT_TRUE(configured[0].Discovery);
  // The log line and the hosts-file tidying follow the status change.
  EXPECT_TRUE(Eventually([&] {
    return e.log->Count({"msg=connected",
                         "segment=Lab address=10.77.0.1 adapter=ORV-Meshway "
                         "mac=02:00:0a:4d:00:01 mtu=1380"}) == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return clearHosts_.load() == 1; }));

  // The server heard the adapter report and has the relay connection.
  ASSERT_TRUE(Eventually([&] { return Online(server, "node-1"); }));
  node = server.AdminNode("node-1");
  EXPECT_EQ(node.value("state", ""), "approved");
  EXPECT_EQ(node.value("mac", ""), "02:00:0a:4d:00:01");
  EXPECT_EQ(node.value("mtu", 0), 1380);
  EXPECT_EQ(node.value("version", ""), version::ReportedVersion());
  EXPECT_TRUE(Eventually([&] {
    auto file = agent::ReadStatus(e.cfgPath);
    return file && file->Overall.State == "connected" && file->Overall.Address == "10.77.0.1";
  }));
  EXPECT_EQ(clearHosts_.load(), 1);  // tidied once per engine, not on every peer list
}

TEST_F(EnrolmentTest, RefusedInvitationIsShownAndRetriedWithoutStoringAnything) {
  Harness& server = StartServer({Lab(Approval::Auto)});
  config::Config cfg;
  cfg.Memberships = {Member(server.url(), "not-the-code")};
  Engine& e = StartEngine(cfg);

  ASSERT_TRUE(WaitSeen(e, 0, "error",
                       "joining the segment: 403 Forbidden: the invitation code is not valid"));
  ASSERT_TRUE(Eventually([&] {
    return e.log->Count({"msg=\"connection ended\"", "the invitation code is not valid"}) >= 2;
  }));
  config::Membership m = e.Settings().Memberships.at(0);
  EXPECT_EQ(m.Invite, "not-the-code");
  EXPECT_EQ(m.NodeToken, "");
  EXPECT_EQ(m.NodeID, "");
  EXPECT_EQ(e.Settings().HWID, "");
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 0u);
}

// Blocked, then forgotten by the administrator: the engine shows the block, then finds its token
// refused, asks to be let back in with its segment and previous node, and connects once the
// administrator approves the new node.
TEST_F(EnrolmentTest, BlockedThenForgottenNodeAsksBackIn) {
  Harness& server = StartServer({Lab(Approval::Auto)});
  config::Config cfg;
  cfg.Memberships = {Member(server.url(), "lab-code")};
  Engine& e = StartEngine(cfg);
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  auto first = adapters_.WaitOpened("ORV-Meshway", 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return Online(server, "node-1"); }));

  ASSERT_EQ(
      server.Admin("POST", "/admin/v1/nodes/node-1/block", R"({"reason":"lost laptop"})").status,
      200);
  EXPECT_TRUE(WaitSeen(
      e, 0, "error", "the server closed the connection: this node has been blocked: lost laptop"));
  ASSERT_TRUE(WaitState(e, 0, "blocked"));
  EXPECT_EQ(e.agent->Status().Segments[0].Detail, "lost laptop");
  // The block holds across attempts, and no adapter is opened meanwhile.
  ASSERT_TRUE(Eventually([&] {
    return e.log->Count({"msg=\"this node is blocked\"", "reason=\"lost laptop\""}) >= 2;
  }));
  EXPECT_EQ(e.agent->Status().Segments[0].State, "blocked");
  EXPECT_TRUE(first->device->Closed());
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 1u);

  ASSERT_EQ(server.Admin("POST", "/admin/v1/nodes/node-1/forget").status, 200);
  EXPECT_TRUE(WaitSeen(e, 0, "error", "the server rejected this machine's credentials"));
  ASSERT_TRUE(WaitState(e, 0, "waiting for approval"));
  EXPECT_EQ(e.log->Count({"the server no longer knows this machine; asking to be let back in",
                          "segment=lab", "node=node-1"}),
            1u);
  EXPECT_GE(e.log->Count({"asked to be let back in; waiting for the administrator"}), 1u);
  EXPECT_TRUE(server.logs()->Has("how=\"asked back in\""));
  config::Membership m = e.Settings().Memberships.at(0);
  EXPECT_EQ(m.NodeID, "node-2");
  EXPECT_EQ(m.SegmentID, "lab");
  EXPECT_FALSE(m.NodeToken.empty());
  EXPECT_EQ(NodeState(server, "node-2"), "pending");

  ASSERT_EQ(server.Admin("POST", "/admin/v1/nodes/node-2/approve").status, 200);
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  // The forgotten node's address was free again.
  EXPECT_EQ(e.agent->Status().Segments[0].Address, "10.77.0.1");
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 2u);
}

// A membership that never learnt its segment (an old settings file with only the server and the
// token): once the server forgets the node, the engine can only say that it was forgotten, and
// the server must recognise the machine by its identifier.
TEST_F(EnrolmentTest, ForgottenMachineWithoutSegmentIsTakenBackOnceKnownAgain) {
  Harness& server = StartServer({Lab(Approval::Auto)});
  auto first = server.Enroll("lab-code", agent::hostName(), agent::machineID());
  ASSERT_EQ(first.NodeID, "node-1");
  Engine& e = StartEngineFromText(R"({"server": ")" + server.url() + R"(", "nodeToken": ")" +
                                  first.NodeToken + R"(", "nodeId": "node-1"})");
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  ASSERT_TRUE(Eventually([&] { return Online(server, "node-1"); }));

  ASSERT_EQ(server.Admin("POST", "/admin/v1/nodes/node-1/forget").status, 200);
  ASSERT_TRUE(
      WaitSeen(e, 0, "error",
               "joining the segment: 404 Not Found: this machine is not known to the server"));
  EXPECT_EQ(e.log->Count({"the server no longer recognises this machine; the invitation must be "
                          "entered again"}),
            1u);
  // The dead credentials are gone from the settings; the server address stays.
  config::Membership m = e.Settings().Memberships.at(0);
  EXPECT_EQ(m.Server, server.url());
  EXPECT_EQ(m.NodeID, "");
  EXPECT_EQ(m.NodeToken, "");
  EXPECT_EQ(m.SegmentID, "");

  // The machine joins the segment again by other means; the engine's next request is recognised
  // and followed at once by a request to be let back in.
  auto again = server.Enroll("lab-code", "pc", agent::machineID());
  ASSERT_EQ(again.NodeID, "node-2");
  AddSecret(again.NodeToken);
  ASSERT_TRUE(WaitState(e, 0, "connected"));
  EXPECT_TRUE(server.logs()->Has("how=recognised"));
  EXPECT_TRUE(server.logs()->Has("how=\"let back in\""));
  m = e.Settings().Memberships.at(0);
  EXPECT_EQ(m.NodeID, "node-2");
  EXPECT_EQ(m.SegmentID, "lab");
  EXPECT_FALSE(m.NodeToken.empty());
  EXPECT_NE(m.NodeToken, again.NodeToken);  // each enrolment issues a fresh token
  EXPECT_EQ(adapters_.Opens("ORV-Meshway"), 2u);
}

}  // namespace
}  // namespace orv::integration
