// Frames between two engines through the development server's relay, the server's goodbyes, and
// recovery from a server restart.
#include "base/json.h"
#include "client/agent/platform.h"
#include "client/agent/session.h"
#include "integration/engine_fixture.h"

namespace orv::integration {
namespace {

using devserver::testing::EthFrame;
using devserver::testing::kBroadcast;

class RelayTest : public IntegrationTest {
 protected:
  // Two engines on one segment. A joins with the invitation. B cannot: engines in one process
  // share the host-name machine identifier, which the server takes for the same machine, so B
  // pins an identifier of its own and asks in with the segment identifier instead, and the
  // administrator approves it.
  void StartPair() {
    server_ = &StartServer({MakeSegment("lab", "Lab", "10.77.0.0/24", "lab-code", Approval::Auto)});
    config::Config a;
    a.Memberships = {Member(server_->url(), "lab-code")};
    a.Memberships[0].Adapter = "Net A";
    a_ = &StartEngine(a);
    ASSERT_TRUE(WaitState(*a_, 0, "connected"));

    config::Config b;
    b.HWID = "hwid-b";
    b.Memberships = {Member(server_->url(), "", "lab")};
    b.Memberships[0].Adapter = "Net B";
    b_ = &StartEngine(b);
    ASSERT_TRUE(WaitState(*b_, 0, "waiting for approval"));
    nodeB_ = b_->agent->settings().Memberships.at(0).NodeID;
    nodeA_ = a_->agent->settings().Memberships.at(0).NodeID;
    ASSERT_NE(nodeA_, nodeB_);
    ASSERT_EQ(server_->Admin("POST", "/admin/v1/nodes/" + nodeB_ + "/approve").status, 200);
    ASSERT_TRUE(WaitState(*b_, 0, "connected"));

    statusA_ = a_->agent->Status().Segments[0];
    statusB_ = b_->agent->Status().Segments[0];
    // Each lists the other online only once the server has both relay connections.
    ASSERT_TRUE(WaitPeer(*a_, 0, statusB_.Address));
    ASSERT_TRUE(WaitPeer(*b_, 0, statusA_.Address));
  }

  std::shared_ptr<agent::testing::FakeDevice> Device(const std::string& adapter, size_t n = 1) {
    auto o = adapters_.WaitOpened(adapter, n);
    return o ? o->device : nullptr;
  }

  // Waits for the next frame written to the device after the first `seen` ones.
  static std::optional<std::string> NextFrame(agent::testing::FakeDevice& d, size_t seen) {
    if (!Eventually([&] { return d.Written().size() > seen; })) return std::nullopt;
    return d.Written()[seen];
  }

  // Frames flow both ways between A's and B's adapters of the given generations (the n-th
  // adapter each opened).
  void ExpectFramesFlow(size_t generationA, size_t generationB) {
    auto devA = Device("Net A", generationA), devB = Device("Net B", generationB);
    ASSERT_TRUE(devA && devB);
    std::string round = std::to_string(generationA) + "/" + std::to_string(generationB);
    std::string ab = EthFrame(statusB_.MAC, statusA_.MAC, "from a " + round);
    std::string ba = EthFrame(statusA_.MAC, statusB_.MAC, "from b " + round);
    size_t seenA = devA->Written().size(), seenB = devB->Written().size();
    devA->Inject(ab);
    EXPECT_EQ(NextFrame(*devB, seenB), ab);
    devB->Inject(ba);
    EXPECT_EQ(NextFrame(*devA, seenA), ba);
  }

  Harness* server_ = nullptr;
  Engine* a_ = nullptr;
  Engine* b_ = nullptr;
  std::string nodeA_, nodeB_;
  agent::SegmentStatus statusA_, statusB_;
};

TEST_F(RelayTest, FramesFlowBetweenMembersAndBroadcastsAreFlooded) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  EXPECT_EQ(statusA_.Address, "10.77.0.1");
  EXPECT_EQ(statusB_.Address, "10.77.0.2");
  EXPECT_EQ(server_->AdminNode(nodeB_).value("hwid", ""), "hwid-b");
  EXPECT_EQ(a_->agent->Status().Segments[0].Peers,
            (std::vector<agent::Peer>{{agent::hostName(), "10.77.0.2", true}}));
  EXPECT_EQ(b_->agent->Status().Segments[0].Peers,
            (std::vector<agent::Peer>{{agent::hostName(), "10.77.0.1", true}}));

  ExpectFramesFlow(1, 1);

  // A third member, a bare relay socket, sees broadcasts but not unicasts between A and B (the
  // switch has learnt both addresses by now).
  auto c = server_->Enroll("lab-code", "c", "hwid-c");
  AddSecret(c.NodeToken);
  auto sockC = server_->RelayReady(c.NodeToken);
  ASSERT_TRUE(sockC);
  ASSERT_TRUE(WaitPeer(*a_, 0, "10.77.0.3"));
  ASSERT_TRUE(WaitPeer(*b_, 0, "10.77.0.3"));
  auto devA = Device("Net A"), devB = Device("Net B");
  ASSERT_TRUE(devA && devB);
  size_t seenB = devB->Written().size();
  std::string unicast = EthFrame(statusB_.MAC, statusA_.MAC, "for b only");
  std::string broadcast = EthFrame(kBroadcast, statusA_.MAC, "for everyone");
  devA->Inject(unicast);
  devA->Inject(broadcast);
  EXPECT_EQ(NextFrame(*devB, seenB), unicast);
  EXPECT_EQ(NextFrame(*devB, seenB + 1), broadcast);
  EXPECT_EQ(devserver::testing::ReadFrame(*sockC), broadcast);

  // From the bare member to both engines.
  size_t seenA = devA->Written().size();
  seenB = devB->Written().size();
  std::string fromC = EthFrame(kBroadcast, "02:00:0a:4d:00:03", "from c");
  ASSERT_FALSE(sockC->WriteBinary(
      Context::Background(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fromC.data()), fromC.size())));
  EXPECT_EQ(NextFrame(*devA, seenA), fromC);
  EXPECT_EQ(NextFrame(*devB, seenB), fromC);
}

TEST_F(RelayTest, FramesShorterThanAnEthernetHeaderAreNotSent) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  auto devA = Device("Net A"), devB = Device("Net B");
  ASSERT_TRUE(devA && devB);
  // 1418 bytes: the longest frame the members' adapters (their MTU is 1400) take.
  const struct {
    size_t size;
    bool relayed;
  } frames[] = {
      {13, false},  {14, true},  {0, false}, {64, true}, {1, false},
      {1418, true}, {13, false}, {60, true}};  // the last relayed frame closes the sequence
  std::vector<std::string> want;
  for (const auto& f : frames) {
    std::string frame = FrameOfSize(statusB_.MAC, statusA_.MAC, f.size);
    if (f.relayed) want.push_back(frame);
    devA->Inject(frame);
  }
  ASSERT_TRUE(Eventually([&] { return devB->Written().size() >= want.size(); }));
  EXPECT_EQ(devB->Written(), want);
  // The server received exactly the relayed frames and nothing it had to drop for its size.
  EXPECT_EQ(FrameCounter(*server_, nodeA_, "in"), static_cast<int64_t>(want.size()));
  EXPECT_EQ(FrameCounter(*server_, nodeA_, "bad"), 0);
}

TEST_F(RelayTest, MachineFactsReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  ASSERT_TRUE(Eventually([&] {
    auto n = server_->AdminNode(nodeA_);
    return n.contains("sysinfo") && n["sysinfo"].is_object();
  }));
  auto sys = server_->AdminNode(nodeA_)["sysinfo"];
  EXPECT_EQ(sys.value("osName", ""), "Integration Linux");
  EXPECT_EQ(sys.value("memTotal", uint64_t{0}), 8ull << 30);
}

TEST_F(RelayTest, AdministratorsGoodbyeEndsTheLinkAndTheEngineReconnects) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  const struct {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"reason":"maintenance"})", "the server closed the connection: maintenance"},
      {"", "the server closed the connection: the administrator closed the connection"},
  };
  size_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    ASSERT_TRUE(Eventually([&] { return server_->AdminNode(nodeA_).value("online", false); }));
    ASSERT_EQ(server_->Admin("POST", "/admin/v1/nodes/" + nodeA_ + "/bye", c.body).status, 200);
    EXPECT_TRUE(WaitSeen(*a_, 0, "error", c.detail));
    EXPECT_TRUE(Eventually([&] {
      return a_->log->Count({"msg=\"connection ended\"", c.detail}) == 1;
    }));
    auto ended = Device("Net A", generation);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->Closed());
    ++generation;
    ASSERT_TRUE(Device("Net A", generation));
    ASSERT_TRUE(WaitState(*a_, 0, "connected"));
  }
  // B was never disturbed.
  EXPECT_EQ(adapters_.Opens("Net B"), 1u);
  ASSERT_TRUE(WaitPeer(*b_, 0, statusA_.Address));
  ExpectFramesFlow(generation, 1);
}

TEST_F(RelayTest, ServerRestartOnTheSameStateIsSurvived) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  std::string tokenA = a_->Settings().Memberships.at(0).NodeToken;
  std::string tokenB = b_->Settings().Memberships.at(0).NodeToken;

  server_->Stop();
  for (Engine* e : {a_, b_}) {
    EXPECT_TRUE(
        WaitSeen(*e, 0, "error", "the server closed the connection: the server is stopping"));
    // Later attempts find nobody listening; the last connection's facts stay on show.
    std::string failedCall = "Get \"" + server_->url() + "/api/v1/config\": ";
    ASSERT_TRUE(WaitStatus(*e, 0, [&](const agent::SegmentStatus& s) {
      return s.State == "error" && s.Detail.starts_with(failedCall);
    })) << e->agent->Status().Segments[0].Detail;
  }
  agent::SegmentStatus down = a_->agent->Status().Segments[0];
  EXPECT_EQ(down.Address, statusA_.Address);
  EXPECT_EQ(down.MAC, statusA_.MAC);
  EXPECT_EQ(down.ConnectedAt, statusA_.ConnectedAt);

  server_ = &RestartServer(*server_);
  ASSERT_TRUE(Device("Net A", 2));
  ASSERT_TRUE(Device("Net B", 2));
  ASSERT_TRUE(WaitState(*a_, 0, "connected"));
  ASSERT_TRUE(WaitState(*b_, 0, "connected"));
  EXPECT_GT(a_->agent->Status().Segments[0].ConnectedAt, statusA_.ConnectedAt);
  ASSERT_TRUE(WaitPeer(*a_, 0, statusB_.Address));
  ASSERT_TRUE(WaitPeer(*b_, 0, statusA_.Address));
  ExpectFramesFlow(2, 2);
  // The server kept the nodes and their tokens; nobody enrolled again.
  EXPECT_EQ(a_->Settings().Memberships.at(0).NodeToken, tokenA);
  EXPECT_EQ(b_->Settings().Memberships.at(0).NodeToken, tokenB);
}

}  // namespace
}  // namespace orv::integration
