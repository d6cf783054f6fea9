// The relay over real sockets: switching between members, peer lists, goodbyes, a slow member,
// garbage frames and the machine facts.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "devserver/testing/harness.h"

namespace orv::devserver {
namespace {

using testing::EthFrame;
using testing::Harness;
using testing::kBroadcast;
using testing::LabOptions;
using testing::ReadControl;
using testing::ReadFrame;

const std::string kMacA = "02:aa:00:00:00:01";
const std::string kMacB = "02:bb:00:00:00:02";
const std::string kMacC = "02:cc:00:00:00:03";

Error send(net::WebSocket& ws, const std::string& frame) {
  return ws.WriteBinary(Context::Background(), frame);
}

// A frame counter of the node once it reaches `want` (counters of frames written move just after
// the peer has the frame), or its value after two seconds.
uint64_t counter(Harness& h, const std::string& node, const char* key, uint64_t want) {
  uint64_t v = 0;
  for (int i = 0; i < 200; ++i) {
    v = h.AdminNode(node)["frames"][key].get<uint64_t>();
    if (v == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return v;
}

// Reads peer lists until one shows the node online (or offline); peer lists may come more than
// once for one change.
bool waitForPeer(net::WebSocket& ws, const std::string& node, bool online) {
  for (;;) {
    auto peers = ReadControl(ws, "peers");
    if (!peers) return false;
    for (const auto& p : peers->Peers) {
      if (p.NodeID == node && p.Online == online) return true;
    }
  }
}

// Enrolled and connected members; each has seen a peer list naming all the others online.
struct Members {
  std::vector<proto::EnrollResponse> nodes;
  std::vector<std::shared_ptr<net::WebSocket>> ws;
};

Members connect(Harness& h, int n) {
  Members m;
  for (int i = 0; i < n; ++i) {
    std::string name(1, static_cast<char>('a' + i));
    m.nodes.push_back(h.Enroll("lab-code", name, "win-" + name));
  }
  for (int i = 0; i < n; ++i) m.ws.push_back(h.Relay(m.nodes[i].NodeToken));
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(m.ws[i], nullptr);
    if (!m.ws[i]) continue;
    // Peer lists arrive as members come; wait for one that shows everybody online.
    for (;;) {
      auto peers = ReadControl(*m.ws[i], "peers");
      if (!peers) {
        ADD_FAILURE() << "no complete peer list for member " << i;
        break;
      }
      size_t online = 0;
      for (const auto& p : peers->Peers) online += p.Online ? 1 : 0;
      if (online == static_cast<size_t>(n - 1)) break;
    }
  }
  return m;
}

TEST(RelayTest, SwitchesFramesLikeALearningSwitch) {
  Harness h(LabOptions());
  auto m = connect(h, 3);
  ASSERT_EQ(m.ws.size(), 3u);
  auto& a = *m.ws[0];
  auto& b = *m.ws[1];
  auto& c = *m.ws[2];

  // A broadcast reaches everyone else; the relay learns A's address from it.
  auto f1 = EthFrame(kBroadcast, kMacA, "f1 broadcast from a");
  ASSERT_FALSE(send(a, f1));
  EXPECT_EQ(ReadFrame(b), f1);
  EXPECT_EQ(ReadFrame(c), f1);
  // A unicast to a learned address reaches only its owner. A's first frame is B's, so A did not
  // get its own broadcast back.
  auto f2 = EthFrame(kMacA, kMacB, "f2 b to a");
  ASSERT_FALSE(send(b, f2));
  EXPECT_EQ(ReadFrame(a), f2);
  auto f3 = EthFrame(kMacB, kMacC, "f3 c to b");
  ASSERT_FALSE(send(c, f3));
  EXPECT_EQ(ReadFrame(b), f3);  // B did not get its own f2 back either
  // An unknown destination is flooded, but not back to the sender.
  auto f4 = EthFrame("02:dd:00:00:00:09", kMacA, "f4 a to nobody");
  ASSERT_FALSE(send(a, f4));
  EXPECT_EQ(ReadFrame(b), f4);
  EXPECT_EQ(ReadFrame(c), f4);  // C saw neither f2 (for A) nor its own f3
  // Multicast floods as well.
  auto f5 = EthFrame("01:00:5e:00:00:fb", kMacB, "f5 multicast from b");
  ASSERT_FALSE(send(b, f5));
  EXPECT_EQ(ReadFrame(a), f5);  // after f2: f4 did not come back to A
  EXPECT_EQ(ReadFrame(c), f5);
  // A frame for an address behind its own sender goes nowhere.
  auto f6 = EthFrame(kMacA, kMacA, "f6 a to itself");
  ASSERT_FALSE(send(a, f6));
  auto f7 = EthFrame(kMacC, kMacB, "f7 b to c");
  ASSERT_FALSE(send(b, f7));
  EXPECT_EQ(ReadFrame(c), f7);

  const std::string& ida = m.nodes[0].NodeID;
  const std::string& idc = m.nodes[2].NodeID;
  EXPECT_EQ(counter(h, ida, "in", 3), 3u);   // f1, f4, f6
  EXPECT_EQ(counter(h, ida, "out", 2), 2u);  // f2, f5
  EXPECT_EQ(counter(h, ida, "bytesIn", f1.size() + f4.size() + f6.size()),
            f1.size() + f4.size() + f6.size());
  EXPECT_EQ(counter(h, idc, "out", 4), 4u);  // f1, f4, f5, f7
  EXPECT_EQ(counter(h, idc, "dropped", 0), 0u);
}

TEST(RelayTest, AnAddressMovesToTheMemberThatSentItLast) {
  Harness h(LabOptions());
  auto m = connect(h, 3);
  ASSERT_EQ(m.ws.size(), 3u);
  ASSERT_FALSE(send(*m.ws[0], EthFrame(kBroadcast, kMacA, "a")));
  ASSERT_TRUE(ReadFrame(*m.ws[1]) && ReadFrame(*m.ws[2]));
  // The same source address now comes from C (a moved virtual machine, say).
  ASSERT_FALSE(send(*m.ws[2], EthFrame(kBroadcast, kMacA, "moved")));
  ASSERT_TRUE(ReadFrame(*m.ws[0]) && ReadFrame(*m.ws[1]));
  auto f = EthFrame(kMacA, kMacB, "to the new owner");
  ASSERT_FALSE(send(*m.ws[1], f));
  EXPECT_EQ(ReadFrame(*m.ws[2]), f);
}

TEST(RelayTest, PeerListsFollowMembersComingAndGoing) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto b = h.Enroll("lab-code", "beta", "win-b");
  auto c = h.Enroll("lab-code", "gamma", "win-c");
  auto wa = h.Relay(a.NodeToken);
  ASSERT_NE(wa, nullptr);
  auto first = ReadControl(*wa, "peers");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Peers, (std::vector<proto::PeerInfo>{
                              {"node-2", "beta", "10.77.0.2", "02:00:0a:4d:00:02", false},
                              {"node-3", "gamma", "10.77.0.3", "02:00:0a:4d:00:03", false}}));
  auto wb = h.Relay(b.NodeToken);
  ASSERT_NE(wb, nullptr);
  auto seenByB = ReadControl(*wb, "peers");
  ASSERT_TRUE(seenByB.has_value());
  EXPECT_EQ(seenByB->Peers[0].NodeID, "node-1");
  EXPECT_TRUE(seenByB->Peers[0].Online);
  auto seenByA = ReadControl(*wa, "peers");
  ASSERT_TRUE(seenByA.has_value());
  EXPECT_TRUE(seenByA->Peers[0].Online);  // beta
  EXPECT_FALSE(seenByA->Peers[1].Online);

  // B goes away: A hears of it.
  (void)wb->Close(net::kCloseNormal, "");
  auto after = ReadControl(*wa, "peers");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->Peers[0].Online);
  // Blocking gamma takes it off the list; a changed adapter shows its new address.
  ASSERT_EQ(h.Admin("POST", "/admin/v1/nodes/node-3/block").status, 200);
  after = ReadControl(*wa, "peers");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->Peers.size(), 1u);
  EXPECT_EQ(after->Peers[0].NodeID, "node-2");
  ASSERT_EQ(h.Do("POST", "/api/v1/adapter", R"({"mac": "0a:00:00:00:00:02"})", b.NodeToken).status,
            204);
  after = ReadControl(*wa, "peers");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Peers[0].MAC, "0a:00:00:00:00:02");
}

TEST(RelayTest, SaysGoodbyeWithAReason) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    const char* reason;
  } cases[] = {
      {"blocked",
       [](Harness& h) {
         h.Admin("POST", "/admin/v1/nodes/node-1/block", R"({"reason": "stolen"})");
       },
       "this node has been blocked: stolen"},
      {"forgotten", [](Harness& h) { h.Admin("POST", "/admin/v1/nodes/node-1/forget"); },
       "this node has been removed from the segment"},
      {"administrator's goodbye",
       [](Harness& h) {
         h.Admin("POST", "/admin/v1/nodes/node-1/bye", R"({"reason": "maintenance"})");
       },
       "maintenance"},
      {"server stopping", [](Harness& h) { h.Stop(); }, "the server is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(LabOptions());
    auto a = h.Enroll("lab-code", "alpha", "win-a");
    auto ws = h.RelayReady(a.NodeToken);
    ASSERT_NE(ws, nullptr);
    // The action may wait for the goodbye to be delivered; read meanwhile, as a client does.
    std::thread act([&] { c.act(h); });
    auto bye = ReadControl(*ws, "bye");
    // The server closes the connection after its goodbye.
    auto rest = ws->Read(Context::Background());
    act.join();
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->Reason, c.reason);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(net::CloseStatus(rest.error()), net::kCloseNormal) << rest.error().Message();
  }
}

TEST(RelayTest, ANewerConnectionReplacesTheOlderOne) {
  Harness h(LabOptions());
  auto a = h.Enroll("lab-code", "alpha", "win-a");
  auto b = h.Enroll("lab-code", "beta", "win-b");
  auto old = h.RelayReady(a.NodeToken);
  ASSERT_NE(old, nullptr);
  auto wb = h.RelayReady(b.NodeToken);
  ASSERT_NE(wb, nullptr);
  auto fresh = h.RelayReady(a.NodeToken);
  ASSERT_NE(fresh, nullptr);
  auto bye = ReadControl(*old, "bye");
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->Reason, "this node connected again from elsewhere");
  auto f = EthFrame(kBroadcast, kMacB, "to the newer one");
  ASSERT_FALSE(send(*wb, f));
  EXPECT_EQ(ReadFrame(*fresh), f);
  EXPECT_TRUE(h.AdminNode("node-1")["online"]);
}

TEST(RelayTest, ASlowMemberLosesFramesWithoutStallingTheOthers) {
  Harness h(LabOptions());
  auto m = connect(h, 3);
  ASSERT_EQ(m.ws.size(), 3u);
  auto& a = *m.ws[0];
  auto& b = *m.ws[1];
  // C never reads again. A floods broadcast frames in bursts that B's queue can hold; every one
  // must reach B while C's queue overflows.
  constexpr int kBursts = 250, kBurst = 128;
  std::string payload(1400, 'x');
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kBurst; ++i) {
      std::string p = std::to_string(burst * kBurst + i) + ":" + payload;
      ASSERT_FALSE(send(a, EthFrame(kBroadcast, kMacA, p)));
    }
    for (int i = 0; i < kBurst; ++i) {
      auto f = ReadFrame(b);
      ASSERT_TRUE(f.has_value()) << "frame " << burst * kBurst + i;
      ASSERT_EQ(f->substr(14, f->find(':') - 14), std::to_string(burst * kBurst + i));
    }
  }
  EXPECT_EQ(counter(h, m.nodes[1].NodeID, "out", kBursts * kBurst), uint64_t{kBursts * kBurst});
  auto nb = h.AdminNode(m.nodes[1].NodeID);
  auto nc = h.AdminNode(m.nodes[2].NodeID);
  EXPECT_EQ(nb["frames"]["dropped"], 0);
  EXPECT_GT(nc["frames"]["dropped"].get<int>(), 0);
  EXPECT_LT(nc["frames"]["out"].get<int>(), kBursts * kBurst);
  // Every frame for C was written, dropped, or is still waiting (a full queue and one write).
  EXPECT_GE(nc["frames"]["out"].get<int>() + nc["frames"]["dropped"].get<int>(),
            kBursts * kBurst - 256 - 1);
}

TEST(RelayTest, GarbageFramesDoNotDisturbTheOthers) {
  Options o = LabOptions();
  o.maxMessageBytes = 4096;
  Harness h(o);
  auto m = connect(h, 2);
  ASSERT_EQ(m.ws.size(), 2u);
  auto& a = *m.ws[0];
  auto& b = *m.ws[1];
  for (size_t size : {0u, 1u, 13u, 1519u, 4000u}) {
    ASSERT_FALSE(send(a, std::string(size, '\xff')));
  }
  ASSERT_FALSE(a.WriteText(Context::Background(), "not json"));
  ASSERT_FALSE(a.WriteText(Context::Background(), R"({"t": "launch"})"));
  auto good = EthFrame(kBroadcast, kMacA, "");  // 14 bytes: the smallest frame that passes
  ASSERT_EQ(good.size(), 14u);
  ASSERT_FALSE(send(a, good));
  EXPECT_EQ(ReadFrame(b), good);
  EXPECT_EQ(counter(h, m.nodes[0].NodeID, "bad", 5), 5u);
  EXPECT_EQ(counter(h, m.nodes[0].NodeID, "in", 1), 1u);

  // A message over the server's limit ends the sender's connection, and only that.
  ASSERT_FALSE(send(a, std::string(5000, 'x')));
  // The server closes with "message too big"; a client reads on until then, as clients do.
  Result<net::WsMessage> got;
  while ((got = a.Read(Context::Background()))) {
  }
  EXPECT_EQ(net::CloseStatus(got.error()), net::kCloseMessageTooBig) << got.error().Message();
  EXPECT_TRUE(waitForPeer(b, m.nodes[0].NodeID, false));
  auto again = h.RelayReady(m.nodes[0].NodeToken);
  ASSERT_NE(again, nullptr);
  auto f = EthFrame(kBroadcast, kMacB, "still switching");
  ASSERT_FALSE(send(b, f));
  EXPECT_EQ(ReadFrame(*again), f);
}

TEST(RelayTest, KeepsTheLastMachineFactsAndAnswersPings) {
  Harness h(LabOptions());
  auto m = connect(h, 1);
  ASSERT_EQ(m.ws.size(), 1u);
  auto& a = *m.ws[0];
  proto::Control msg;
  msg.Type = "sysinfo";
  msg.Sys = proto::SysInfo{"Windows 11 Pro 23H2", 16000000000ull, 8000000000ull, 12.5f, 1700000000};
  ASSERT_FALSE(a.WriteText(Context::Background(), proto::Encode(msg)));

  // Pongs are read by a reader; keep one running while pinging.
  std::thread reader([&] {
    net::WsMessage in;
    while (!a.Read(Context::Background(), in)) {
    }
  });
  EXPECT_FALSE(a.Ping(Context::Background(), std::chrono::seconds(5)));
  nlohmann::ordered_json sys;
  for (int i = 0; i < 200; ++i) {
    sys = h.AdminNode(m.nodes[0].NodeID)["sysinfo"];
    if (!sys.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sys["osName"], "Windows 11 Pro 23H2");
  EXPECT_EQ(sys["memTotal"], 16000000000ull);
  EXPECT_EQ(sys["cpuPct"], 12.5);
  (void)a.Close(net::kCloseNormal, "");
  reader.join();
}

}  // namespace
}  // namespace orv::devserver
