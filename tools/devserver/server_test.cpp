// The server's HTTP API over real sockets: enrolment, configuration, approval, blocking,
// forgetting, the admin token, bad input, the state file, the update offer and TLS.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "base/json.h"
#include "devserver/testing/harness.h"
#include "net/testing/test_certs.h"
#include "test_support/tempdir.h"

namespace orv::devserver {
namespace {

using testing::Harness;
using testing::LabOptions;
using testing::LabSegment;

// Gives an empty string when the body is not a JSON object, so a caller can compare the text
// directly or test that it is not empty to see that a reason was sent.
std::string errorText(const net::HttpResponse& r) {
  auto v = json::Parse(r.body);
  std::string e;
  if (v && v->is_object()) (void)json::Get(*v, "error", e);
  return e;
}

TEST(ServerTest, AnInvitationMakesANodeWithItsConfiguration) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  EXPECT_EQ(a.NodeID, "node-1");
  EXPECT_EQ(a.SegmentID, "lab");
  EXPECT_EQ(a.Segment, "Lab");
  EXPECT_EQ(a.State, "approved");
  EXPECT_FALSE(a.NodeToken.empty());
  auto b = h.Enroll("lab-code", "beta", "win-b");

  auto cfg = h.Config(b.NodeToken);
  EXPECT_EQ(cfg.Protocol, 1);
  EXPECT_EQ(cfg.State, "approved");
  EXPECT_EQ(cfg.NodeID, "node-2");
  EXPECT_EQ(cfg.Name, "beta");
  EXPECT_EQ(cfg.Segment, (proto::SegmentInfo{"lab", "Lab", "10.77.0.0/24", 24}));
  EXPECT_EQ(cfg.Address, "10.77.0.2");
  EXPECT_EQ(cfg.MAC, "02:00:0a:4d:00:02");
  EXPECT_EQ(cfg.MTU, 1400);
  // Segment's own default is 5, so a 7 shows that the configured interval reaches the node.
  EXPECT_EQ(cfg.PollSeconds, 7);
  // Two nodes are enrolled, but a node is not listed among its own peers.
  ASSERT_EQ(cfg.Peers.size(), 1u);
  EXPECT_EQ(cfg.Peers[0],
            (proto::PeerInfo{"node-1", "alpha", "10.77.0.1", "02:00:0a:4d:00:01", false}));
  // The same token keeps working, and the address stays with the node.
  EXPECT_EQ(h.Config(b.NodeToken).Address, "10.77.0.2");
  // The log line is matched as one piece, so the names and the order of its fields matter as well.
  EXPECT_TRUE(
      h.logs()->Has("msg=\"node enrolled\" node=node-2 segment=lab name=beta state=approved"));
}

TEST(ServerTest, APendingNodeConnectsOnlyOnceApproved) {
  // With Approval::Admin a valid invitation is not enough, and the node starts out pending.
  Harness h(LabOptions(Approval::Admin));
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  EXPECT_EQ(a.State, "pending");
  // A pending node already has a working token. It can fetch its configuration and so find out
  // when its state changes.
  EXPECT_EQ(h.Config(a.NodeToken).State, "pending");
  net::HttpResponse refused;
  // Without a connection Relay returns null and fills in the HTTP response that refused it.
  EXPECT_EQ(h.Relay(a.NodeToken, &refused), nullptr);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorText(refused), "this node is waiting for the administrator's approval");

  auto r = h.Admin("POST", "/admin/v1/nodes/node-1/approve");
  EXPECT_EQ(r.status, 200) << r.body;
  // The token from enrolment is used again: approval changes the state on the server, and the node
  // need not enrol a second time.
  EXPECT_EQ(h.Config(a.NodeToken).State, "approved");
  auto ws = h.Relay(a.NodeToken);
  ASSERT_NE(ws, nullptr);
  // Waiting for the peers message shows that the server has taken up the connection before its
  // online flag is read.
  EXPECT_TRUE(testing::ReadControl(*ws, "peers").has_value());
  EXPECT_EQ(h.AdminNode("node-1")["online"], true);
}

TEST(ServerTest, TheAdministratorCanSendARawMessage) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto ws = h.Relay(a.NodeToken);
  ASSERT_NE(ws, nullptr);
  // The server sends the peers message first. It has to be read here, or the loop would take it
  // for the answer to its first case.
  ASSERT_TRUE(testing::ReadControl(*ws, "peers").has_value());
  // Without "binary" the filler is the letter x in a text message, with it zero bytes. The sizes
  // also use the longer WebSocket length forms: 2000 is above 125 and needs the 16-bit one, 70000
  // is above 65535 and needs the 64-bit one.
  struct Case {
    std::string body;
    net::WsMessageType type;
    std::string data;
  } cases[] = {
      {R"({"text": "not a control"})", net::WsMessageType::Text, "not a control"},
      {R"({"bytes": 2000, "binary": true})", net::WsMessageType::Binary, std::string(2000, '\0')},
      {R"({"bytes": 70000})", net::WsMessageType::Text, std::string(70000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = h.Admin("POST", "/admin/v1/nodes/node-1/send", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The time limit turns a message that never arrives into a failure in place of a test that
    // hangs.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto msg = ws->Read(ctx);
    // Comes before the assertion, which leaves the function when it fails and would skip the call.
    cancel();
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    EXPECT_EQ(msg->type, c.type);
    EXPECT_EQ(msg->data, c.data);
  }
  // The node's own traffic is not counted as relayed frames.
  EXPECT_EQ(h.AdminNode("node-1")["frames"]["out"], 0);
}

TEST(ServerTest, ABlockedNodeSeesTheReasonAndCannotConnect) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto r = h.Admin("POST", "/admin/v1/nodes/node-1/block", R"({"reason": "lost laptop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Blocking leaves the token valid, so the node can still read why it was shut out.
  auto cfg = h.Config(a.NodeToken);
  EXPECT_EQ(cfg.State, "blocked");
  EXPECT_EQ(cfg.Reason, "lost laptop");
  net::HttpResponse refused;
  EXPECT_EQ(h.Relay(a.NodeToken, &refused), nullptr);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorText(refused), "this node is blocked");
  // Joining again with the invitation does not lift the block.
  auto again = h.Enroll("lab-code", "alpha", "win-a");
  // The same machine identifier leads back to the existing node and does not create a second one.
  EXPECT_EQ(again.NodeID, "node-1");
  EXPECT_EQ(again.State, "blocked");
  // Approval does.
  ASSERT_EQ(h.Admin("POST", "/admin/v1/nodes/node-1/approve").status, 200);
  // Uses the token from the second enrolment.
  cfg = h.Config(again.NodeToken);
  EXPECT_EQ(cfg.State, "approved");
  // Approval also clears the reason, so an old one does not linger on an approved node.
  EXPECT_EQ(cfg.Reason, "");
}

TEST(ServerTest, AForgottenNodeGets401AndAsksToBeLetBackIn) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  ASSERT_EQ(h.Admin("POST", "/admin/v1/nodes/node-1/forget").status, 200);
  // Do returns the plain response, which is needed here to see the status.
  auto r = h.Do("GET", "/api/v1/config", "", a.NodeToken);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorText(r), "the node token is not known");
  EXPECT_EQ(h.Admin("GET", "/admin/v1/nodes/node-1").status, 404);

  // What the client sends next: no invitation, the segment and its former node.
  proto::EnrollRequest back;
  // The machine identifier is the same as before, and the invitation is left out on purpose.
  back.Protocol = 1;
  back.Name = "alpha";
  back.HWID = "win-a";
  back.Segment = a.SegmentID;
  back.Previous = a.NodeID;
  r = h.Do("POST", "/api/v1/enroll", proto::Encode(back));
  ASSERT_EQ(r.status, 200) << r.body;
  auto resp = *proto::DecodeEnrollResponse(r.body);
  // A forgotten identifier is not given out again, unlike the address checked below.
  EXPECT_EQ(resp.NodeID, "node-2");
  // With these options an invitation approves a node at once. Coming back without one leaves it
  // pending, so the administrator has to agree again.
  EXPECT_EQ(resp.State, "pending");
  EXPECT_EQ(h.Config(resp.NodeToken).Address, "10.77.0.1");  // the freed address again

  // Without even a segment, the machine identifiers are all a client has.
  proto::EnrollRequest lost;
  // The new HWID is unknown, but the legacy one matches the node that has just come back as
  // node-2. The server must find that node and not make a third.
  lost.Protocol = 1;
  lost.HWID = "win-new";
  lost.HWIDLegacy = "win-a";
  lost.Forgotten = true;
  r = h.Do("POST", "/api/v1/enroll", proto::Encode(lost));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(proto::DecodeEnrollResponse(r.body)->NodeID, "node-2");
  // Now neither identifier matches. The server answers 404 and enrols nothing.
  lost.HWID = "win-unknown";
  lost.HWIDLegacy = "";
  r = h.Do("POST", "/api/v1/enroll", proto::Encode(lost));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorText(r), "this machine is not known to the server");
}

TEST(ServerTest, LeavingRemovesTheNode) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  // The relay has to be open before the node leaves, because the farewell is read from it
  // afterwards.
  auto ws = h.RelayReady(a.NodeToken);
  ASSERT_NE(ws, nullptr);
  auto r = h.Do("POST", "/api/v1/leave", "", a.NodeToken);
  EXPECT_EQ(r.status, 204);
  auto bye = testing::ReadControl(*ws, "bye");
  ASSERT_TRUE(bye.has_value());
  // The reason tells leaving apart from other causes for which the connection could be closed.
  EXPECT_EQ(bye->Reason, "this node left the segment");
  EXPECT_EQ(h.Do("GET", "/api/v1/config", "", a.NodeToken).status, 401);
  // The token went with the node, so leaving twice gives 401 and not a second 204.
  EXPECT_EQ(h.Do("POST", "/api/v1/leave", "", a.NodeToken).status, 401);
}

TEST(ServerTest, TheAdapterReportChangesTheNodesMac) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  // The second node is there to show that a change on the first one reaches its peers.
  auto b = h.Enroll("lab-code", "beta", "win-b");
  auto r = h.Do("POST", "/api/v1/adapter",
                R"({"mac":"0A:BB:CC:DD:EE:01","mtu":1400,"version":"1.0.77"})", a.NodeToken);
  EXPECT_EQ(r.status, 204) << r.body;
  // Sent in upper case and returned in lower case. The first byte, 0a, has its lowest bit clear,
  // which makes the address unicast and so acceptable.
  EXPECT_EQ(h.Config(a.NodeToken).MAC, "0a:bb:cc:dd:ee:01");
  EXPECT_EQ(h.Config(b.NodeToken).Peers.at(0).MAC, "0a:bb:cc:dd:ee:01");
  // The report's other fields are visible to the administrator too.
  auto node = h.AdminNode("node-1");
  EXPECT_EQ(node["mtu"], 1400);
  EXPECT_EQ(node["version"], "1.0.77");
}

TEST(ServerTest, BadRequestsAreRefusedWithAReason) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  // 65 KiB lies between two limits: too much for the enrolment handler, which answers with its own
  // error text, but below the 1 MiB ceiling tried further down.
  std::string big(65 * 1024, ' ');
  // Several rows fix the order of the checks. A wrong token gives 401 even with a wrong method or
  // a broken body, so the token is looked at first. The group MAC address starts with 01, whose
  // lowest bit marks a multicast address; it is well formed but cannot belong to a node.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string err;  // empty: any
  } cases[] = {
      {"no token", "GET", "/api/v1/config", "", "", 401, "the node token is not known"},
      {"wrong token", "GET", "/api/v1/config", "", "x" + a.NodeToken, 401,
       "the node token is not known"},
      {"token for another endpoint, wrong method", "DELETE", "/api/v1/config", "", "nope", 401,
       "the node token is not known"},
      {"wrong token on the relay path", "GET", "/api/v1/stream", "", "nope", 401,
       "the node token is not known"},
      {"wrong token on the adapter report", "POST", "/api/v1/adapter", "{", "nope", 401,
       "the node token is not known"},
      {"malformed JSON", "POST", "/api/v1/enroll", "{\"invite\": ", "", 400, ""},
      {"wrong JSON type", "POST", "/api/v1/enroll", R"({"invite": 5})", "", 400, ""},
      {"unknown invitation", "POST", "/api/v1/enroll", R"({"invite": "guess"})", "", 403,
       "the invitation code is not valid"},
      {"no invitation", "POST", "/api/v1/enroll", R"({"name": "x"})", "", 400,
       "the request carries no invitation code"},
      {"oversized body", "POST", "/api/v1/enroll", big, "", 413, "the request body is too large"},
      {"wrong method", "GET", "/api/v1/enroll", "", "", 405, "method not allowed"},
      {"unknown path", "GET", "/api/v1/nothing", "", "", 404, "not found"},
      {"bad MAC address", "POST", "/api/v1/adapter", R"({"mac": "nonsense"})", a.NodeToken, 400,
       "the adapter report's MAC address \"nonsense\" is not valid"},
      {"group MAC address", "POST", "/api/v1/adapter", R"({"mac": "01:00:5e:00:00:01"})",
       a.NodeToken, 400, "the MAC address 01:00:5e:00:00:01 is not a unicast address"},
      {"relay without upgrade", "GET", "/api/v1/stream", "", a.NodeToken, 400,
       "this address takes a WebSocket connection"},
      {"unknown terminal session", "GET", "/api/v1/forward?session=abc", "", a.NodeToken, 404,
       "there is no such terminal session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Do(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::string e = errorText(r);
    // Holds for each row, including those that leave the exact text open: a refusal always comes
    // with a reason in JSON.
    EXPECT_FALSE(e.empty()) << r.body;
    if (!c.err.empty()) {
      EXPECT_EQ(e, c.err);
    }
  }
  // Past the HTTP layer's own ceiling the body is not even read: the HTTP layer answers and
  // closes, possibly while the client is still sending.
  auto huge = h.TryDo("POST", "/api/v1/enroll", std::string((1u << 20) + 1, ' '));
  // The connection may close before an answer can be read, so having no response is accepted, but
  // a response must be 413.
  if (huge) {
    EXPECT_EQ(huge->status, 413);
  }
  // Nothing above changed the node or made another.
  EXPECT_EQ(h.Config(a.NodeToken).MAC, "02:00:0a:4d:00:01");
  auto nodes = json::Parse(h.Admin("GET", "/admin/v1/nodes").body);
  // Only alpha; the refused enrolments left no node behind.
  EXPECT_EQ((*nodes)["nodes"].size(), 1u);
}

TEST(ServerTest, TheAdminApiNeedsItsToken) {
  {
    // Lives in its own block, so this server is gone before the one without an admin token starts.
    Harness h(LabOptions());
    h.Enroll("lab-code", "alpha", "win-a");
    // Includes an empty token and a bare "Bearer", which must not pass as a match.
    for (std::string token : {"", "admin-secreT", "admin-secret-", "Bearer"}) {
      SCOPED_TRACE(token);
      auto r = h.Do("POST", "/admin/v1/nodes/node-1/block", "{}", token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(errorText(r), "the admin token is not valid");
    }
    // The status alone would not show that the block was left undone, so the node's state is read
    // as well.
    EXPECT_EQ(h.AdminNode("node-1")["state"], "approved");
    // A node's token is no admin token.
    EXPECT_EQ(
        h.Do("GET", "/admin/v1/nodes", "", h.Enroll("lab-code", "b", "win-b").NodeToken).status,
        401);
  }
  // No admin token at start: no admin API at all.
  Options o;
  // Filled by hand, as LabOptions would bring its admin token along.
  o.segments = {LabSegment()};
  Harness h(o);
  auto r = h.Do("GET", "/admin/v1/nodes", "", "");
  // 404 and not 401: without a token the admin paths do not exist, and the empty token sent here
  // cannot match an empty setting.
  EXPECT_EQ(r.status, 404);
}

TEST(ServerTest, AdminListingsAndMistakes) {
  // Pending is a useful starting state, because the end of the test can then tell whether one of
  // the wrong requests approved or blocked the node.
  Harness h(LabOptions(Approval::Admin));
  h.Enroll("lab-code", "alpha", "win-a");
  auto segs = json::Parse(h.Admin("GET", "/admin/v1/segments").body);
  ASSERT_TRUE(segs.has_value());
  const auto& lab = (*segs)["segments"][0];
  EXPECT_EQ(lab["id"], "lab");
  EXPECT_EQ(lab["cidr"], "10.77.0.0/24");
  EXPECT_EQ(lab["approval"], "admin");
  EXPECT_EQ(lab["nodes"][0]["state"], "pending");
  EXPECT_EQ(lab["nodes"][0]["online"], false);
  // The node has sent no system information, and the field is present as null.
  EXPECT_TRUE(lab["nodes"][0]["sysinfo"].is_null());
  EXPECT_EQ(lab["nodes"][0]["frames"]["in"], 0);

  // The node exists but has no relay connection, hence the 409 rows. The send of 4194305 bytes,
  // one more than 4 MiB, gets 400 all the same, so the size is checked before the connection. The
  // DELETE row comes after three failed PUTs and shows that none of them left an offer behind.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {"POST", "/admin/v1/nodes/node-9/approve", "", 404, "there is no node \"node-9\""},
      {"POST", "/admin/v1/nodes/node-1/launch", "", 404, "not found"},
      {"GET", "/admin/v1/nodes/node-1/approve", "", 405, "method not allowed"},
      {"POST", "/admin/v1/nodes/node-1/block", "{", 400, ""},
      {"POST", "/admin/v1/nodes/node-1/block", "[]", 400, ""},
      {"POST", "/admin/v1/nodes/node-1/block", R"({"reason": 3})", 400, ""},
      {"POST", "/admin/v1/nodes/node-1/bye", "", 409, "the node is not connected"},
      {"POST", "/admin/v1/nodes/node-1/forward", "", 409, "the node is not connected"},
      {"POST", "/admin/v1/nodes/node-1/send", R"({"text": "x"})", 409, "the node is not connected"},
      {"POST", "/admin/v1/nodes/node-1/send", R"({"bytes": 4194305})", 400,
       "the message is too large"},
      {"PUT", "/admin/v1/update", R"({"version": "1.0.78"})", 400,
       "the offer needs a package file"},
      {"PUT", "/admin/v1/update", R"({"version": "1.0.78", "package": "/nonexistent/x.exe"})", 400,
       ""},
      {"PUT", "/admin/v1/update?platform=Win%20dows",
       R"({"version": "1", "package": "/etc/hostname"})", 400, ""},
      {"DELETE", "/admin/v1/update", "", 404, "no update is offered for that platform"},
      {"GET", "/admin/v1/everything", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = h.Admin(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(errorText(r).empty());
    // An empty err leaves the wording open; the status and the presence of a text are checked
    // regardless.
    if (!c.err.empty()) {
      EXPECT_EQ(errorText(r), c.err);
    }
  }
  EXPECT_EQ(h.AdminNode("node-1")["state"], "pending");
}

TEST(ServerTest, TheStateFileKeepsNodesAndTokensAcrossARestart) {
  TempDir dir;
  Options o = LabOptions();
  o.statePath = JoinPath(dir.path(), "state.json");
  // Declared outside the block because the tokens must outlive the first server to be tried on the
  // second.
  proto::EnrollResponse a, b;
  {
    Harness h(o);
    a = h.Enroll("lab-code", "alpha", "win-a");
    b = h.Enroll("lab-code", "beta", "win-b");
    ASSERT_EQ(h.Admin("POST", "/admin/v1/nodes/node-2/block", R"({"reason": "why not"})").status,
              200);
  }
  // Only the owner may read or write the file.
  EXPECT_EQ(dir.Mode("state.json"), 0600u);
  // A second server with the same options, which finds the state file that the first one left.
  Harness h(o);
  // The token was issued by the first server, so the second can know it only from the file.
  EXPECT_EQ(h.Config(a.NodeToken).Address, "10.77.0.1");
  auto cfg = h.Config(b.NodeToken);
  EXPECT_EQ(cfg.State, "blocked");
  EXPECT_EQ(cfg.Reason, "why not");
  auto c = h.Enroll("lab-code", "gamma", "win-c");
  // Numbering goes on from the stored nodes. Starting again at node-1 would clash with alpha.
  EXPECT_EQ(c.NodeID, "node-3");
  // Both earlier addresses are still taken, as a blocked node keeps its own.
  EXPECT_EQ(h.Config(c.NodeToken).Address, "10.77.0.3");
  EXPECT_TRUE(h.logs()->Has("msg=\"loaded the state\""));
}

TEST(ServerTest, ADamagedStateFileStopsTheStart) {
  TempDir dir;
  Options o = LabOptions();
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  o.listen = "127.0.0.1:0";
  o.statePath = JoinPath(dir.path(), "state.json");
  ASSERT_FALSE(WriteFile(o.statePath, "{broken", 0600));
  // Called directly and not through Harness, since a failed start is the expected result here.
  auto s = DevServer::Start(o, Logger());
  ASSERT_FALSE(s.has_value());
  // rfind with position 0 matches only at the start of the text. The parser's own detail follows
  // "invalid JSON" and is left open.
  EXPECT_EQ(
      s.error().Message().rfind("reading the state file " + o.statePath + ": invalid JSON", 0), 0u)
      << s.error().Message();
}

TEST(ServerTest, TheUpdateOfferPointsAtItsPackage) {
  TempDir dir;
  Harness h(LabOptions());
  // Having no offer is a normal answer that decodes to an empty UpdateInfo, not an error.
  auto none = proto::DecodeUpdateInfo(h.Do("GET", "/api/v1/update?platform=windows").body);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, proto::UpdateInfo{});

  // The space in the file name is deliberate: it has to appear as %20 in the download address.
  std::string pkg = JoinPath(dir.path(), "orvmesh-setup 1.0.78.exe");
  ASSERT_FALSE(WriteFile(pkg, "MZ package bytes", 0644));
  // The signature is found by its name, the package path plus ".sig". The newline at its end must
  // be gone from the offer, as the comparison below shows.
  ASSERT_FALSE(WriteFile(pkg + ".sig", "c2lnbmF0dXJl\n", 0644));
  // Names no platform, yet the offer shows up for windows, which is therefore the default.
  auto r = h.Admin("PUT", "/admin/v1/update",
                   "{\"version\": \"1.0.78\", \"package\": " + json::Quote(pkg) + "}");
  ASSERT_EQ(r.status, 200) << r.body;

  auto info = proto::DecodeUpdateInfo(h.Do("GET", "/api/v1/update?platform=windows").body);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Version, "1.0.78");
  EXPECT_TRUE(info->Available);
  // The length in bytes of "MZ package bytes".
  EXPECT_EQ(info->Size, 16);
  EXPECT_EQ(info->Signature, "c2lnbmF0dXJl");
  EXPECT_EQ(info->URL, h.url() + "/downloads/windows/orvmesh-setup%201.0.78.exe");
  // The offer holds a full address while Do takes a path, so the server's part is cut off first.
  auto pkgResp = h.Do("GET", info->URL.substr(h.url().size()));
  EXPECT_EQ(pkgResp.status, 200);
  EXPECT_EQ(pkgResp.body, "MZ package bytes");
  // Only the offered file can be fetched, and only under its own platform; the next line asks for
  // the right name under the wrong one.
  EXPECT_EQ(h.Do("GET", "/downloads/windows/other.exe").status, 404);
  EXPECT_EQ(h.Do("GET", "/downloads/linux/orvmesh-setup%201.0.78.exe").status, 404);
  // Another platform is not offered this package.
  EXPECT_FALSE(
      proto::DecodeUpdateInfo(h.Do("GET", "/api/v1/update?platform=linux").body)->Available);

  ASSERT_EQ(h.Admin("DELETE", "/admin/v1/update?platform=windows").status, 204);
  EXPECT_FALSE(
      proto::DecodeUpdateInfo(h.Do("GET", "/api/v1/update?platform=windows").body)->Available);
  // Withdrawing the offer also ends the download, even for a client that kept the address.
  EXPECT_EQ(h.Do("GET", info->URL.substr(h.url().size())).status, 404);
}

TEST(ServerTest, ServesTlsFromCertificateFiles) {
  TempDir dir;
  // Writes a certificate and its key into the temporary directory, which must exist for as long as
  // the server may read them.
  auto certs = net::testing::WriteTestCerts(dir.path(), "server");
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  Options o = LabOptions();
  o.tlsCert = certs->certFile;
  o.tlsKey = certs->keyFile;
  Harness h(o);
  // The port differs from run to run, so only the scheme and the host are compared.
  EXPECT_EQ(h.url().rfind("https://127.0.0.1:", 0), 0u);
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  EXPECT_EQ(h.Config(a.NodeToken).Address, "10.77.0.1");
  // The relay is tried as well as the plain requests, because the WebSocket connection has to work
  // over TLS too.
  auto ws = h.Relay(a.NodeToken);
  ASSERT_NE(ws, nullptr);
  EXPECT_TRUE(testing::ReadControl(*ws, "peers").has_value());
}

}  // namespace
}  // namespace orv::devserver
