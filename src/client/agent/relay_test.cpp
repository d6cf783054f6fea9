#include <gtest/gtest.h>

#include <thread>

#include "base/fileio.h"
#include "client/agent/agent.h"
#include "client/agent/hooks.h"
#include "client/agent/session.h"
#include "client/agent/testing/fake_device.h"
#include "client/agent/testing/peers.h"
#include "client/agent/timing.h"
#include "net/server.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;

TEST(RelayTest, LinkMtu) {
  const std::pair<int, int> cases[] = {{0, 1400},    {575, 1400}, {576, 576},  {1500, 1500},
                                       {1501, 1400}, {-5, 1400},  {1280, 1280}};
  for (auto [in, want] : cases) EXPECT_EQ(linkMTU(in), want) << in;
}

// A control server with a relay endpoint: it accepts the relay socket, records what the client
// sends, and lets the test send messages or stop answering.
class RelayServer {
 public:
  RelayServer() {
    server_ =
        net::HttpServer::Start({}, [this](net::ServerRequest& r) { return handle(r); }).value();
  }
  ~RelayServer() { server_->Close(); }

  std::string Base() const { return server_->BaseUrl(); }

  net::ServerResponse handle(net::ServerRequest& r) {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    if (r.target == "/api/v1/adapter") {
      if (adapterRefused_) {
        return {500, {{"Content-Type", "application/json"}}, R"({"error":"no such node"})"};
      }
      return {204, {}, ""};
    }
    if (r.target == "/api/v1/stream") {
      if (refuse_) return {403, {}, "go away"};
      auto ws = r.AcceptWebSocket({});
      if (!ws) return {500, {}, ""};
      {
        std::lock_guard lk(mu_);
        ws_ = *ws;
      }
      cv_.notify_all();
      if (read_) {
        net::WsMessage msg;
        Error end;
        while (!(end = (*ws)->Read(Context::Background(), msg))) {
          std::lock_guard lk(mu_);
          got_.push_back(msg);
          cv_.notify_all();
        }
        std::lock_guard lk(mu_);
        ended_ = end;
        cv_.notify_all();
      }
      return {};
    }
    return {404, {}, ""};
  }

  std::shared_ptr<net::WebSocket> WaitSocket() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return ws_ != nullptr; });
    return ws_;
  }
  bool WaitGot(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<net::WsMessage> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<net::ServerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The error that ended the server's reading of the relay socket (the client's close, for one).
  Error WaitEnded() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return static_cast<bool>(ended_); });
    return ended_;
  }

  bool refuse_ = false;
  bool adapterRefused_ = false;
  bool read_ = true;  // a server that does not read never answers pings

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::ServerRequest> requests_;
  std::vector<net::WsMessage> got_;
  std::shared_ptr<net::WebSocket> ws_;
  Error ended_;
  std::unique_ptr<net::HttpServer> server_;
};

class RelayLinkTest : public ::testing::Test {
 protected:
  // The adapter every test opens; a test that refuses one write in memory takes the task pump.
  static std::shared_ptr<FakeDevice> newDevice(FakeDevice::Pump pump) {
    return std::make_shared<FakeDevice>("Ethernet 3", *ParseMAC("02:00:00:aa:bb:cc"), pump);
  }
  void SetUp() override {
    options_.timing = Timing::Scaled(100);
    savedVersion_ = version::ReportedVersion();
    version::SetReportedVersion("9.8.7");
    device_ = newDevice(FakeDevice::Pump::Loop);
    options_.hooks.openDevice =
        [this](const tuntap::OpenOptions& o) -> Result<std::unique_ptr<tuntap::Device>> {
      std::lock_guard lk(mu_);
      opens_.push_back(o);
      if (busy_ > 0) {
        --busy_;
        return Fail(Wrap(tuntap::ErrAllAdaptersBusy, "listing"));
      }
      return testing::SharedDevice(device_);
    };
    options_.hooks.installAdapter = [this](const Context&) -> Result<tuntap::Adapter> {
      ++installs_;
      return tuntap::Adapter{"{NEW}", "Ethernet 4"};
    };
    options_.hooks.configureHost = [this](const Context&, const Logger&,
                                          const netcfg::ApplyOptions& o) {
      std::lock_guard lk(mu_);
      applies_.push_back(o);
      return o.NewName;
    };
    options_.hooks.clearHosts = [] { return Error(); };
    cfgPath_ = JoinPath(dir_.path(), "config.json");
  }
  void TearDown() override {
    Stop();
    version::SetReportedVersion(savedVersion_);
  }

  std::shared_ptr<Agent> make(int memberships = 1) {
    config::Config cfg;
    for (int i = 0; i < memberships; ++i) {
      config::Membership m;
      m.Server = server_.Base();
      m.NodeToken = "TOKEN-" + std::to_string(i);
      m.SegmentID = "seg-" + std::to_string(i);
      m.Adapter = config::AdapterName(i);
      cfg.Memberships.push_back(m);
    }
    return Agent::New(cfgPath_, Logger(Level::Debug, sink_), cfg, options_).value();
  }

  static proto::NodeConfig nodeConfig(std::string address = "10.20.0.2", int prefix = 24,
                                      std::string mac = "02:00:00:aa:bb:cc", int mtu = 1300) {
    proto::NodeConfig c;
    c.State = "approved";
    c.Name = "pc-1";
    c.Segment = {"seg-0", "Office", "10.20.0.0/24", prefix};
    c.Address = std::move(address);
    c.MAC = std::move(mac);
    c.MTU = mtu;
    return c;
  }

  // Runs connectRelay of one session on its own thread.
  void Connect(proto::NodeConfig cfg, int memberships = 1, size_t index = 0) {
    if (!agent_) agent_ = make(memberships);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx, cfg, index] {
      auto r = agent_->sessions()[index]->connectRelay(ctx, cfg);
      std::lock_guard lk(mu_);
      result_ = r;
      done_ = true;
    });
  }
  Attempt Finish() {
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // The status says "connected" a moment before the link logs it.
  bool WaitConnected() {
    for (int i = 0; i < 1000; ++i) {
      if (agent_->Status().Overall.State == "connected" &&
          sink_->Text().find(" msg=connected ") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir dir_;
  std::string cfgPath_;
  RelayServer server_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<FakeDevice> device_;
  std::shared_ptr<Agent> agent_;
  // What the Agents of a test are made with: the fixture's fakes and scaled table.
  AgentOptions options_;
  std::string savedVersion_;
  std::mutex mu_;
  std::vector<tuntap::OpenOptions> opens_;
  std::vector<netcfg::ApplyOptions> applies_;
  int busy_ = 0;
  std::atomic<int> installs_{0};
  CancelFunc cancel_;
  std::thread runner_;
  Attempt result_;
  bool done_ = false;
};

TEST_F(RelayLinkTest, ConnectsConfiguresReportsAndCarriesFrames) {
  Connect(nodeConfig());
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(WaitConnected());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/adapter");
  EXPECT_EQ(reqs[0].body, R"({"mac":"02:00:00:aa:bb:cc","mtu":1300,"version":"9.8.7"})");
  EXPECT_EQ(net::HeaderValue(reqs[0].headers, "Authorization"), "Bearer TOKEN-0");
  // The relay handshake carries our headers in order after the handshake's own.
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[1].headers) names.push_back(k);
  auto pos = [&](const char* n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(pos("Authorization"), pos("User-Agent"));
  EXPECT_LT(pos("User-Agent"), pos("Origin"));
  EXPECT_LT(pos("Origin"), pos("Accept-Language"));
  EXPECT_EQ(net::HeaderValue(reqs[1].headers, "Origin"), server_.Base());
  EXPECT_EQ(net::HeaderValue(reqs[1].headers, "Accept-Language"), "en-US,en;q=0.9");

  ASSERT_EQ(applies_.size(), 1u);
  EXPECT_EQ(applies_[0].Name, "Ethernet 3");
  EXPECT_EQ(applies_[0].NewName, "ORV-Meshway");
  EXPECT_EQ(applies_[0].GUID, "{FAKE-GUID}");
  EXPECT_EQ(applies_[0].Prefix.String(), "10.20.0.2/24");
  EXPECT_EQ(applies_[0].MTU, 1300);
  EXPECT_TRUE(applies_[0].Discovery);
  ASSERT_EQ(opens_.size(), 1u);
  EXPECT_EQ(opens_[0].Name, "ORV-Meshway");
  EXPECT_EQ(FormatMAC(opens_[0].MAC), "02:00:00:aa:bb:cc");

  auto st = agent_->Status().Overall;
  EXPECT_EQ(st.Name, "pc-1");
  EXPECT_EQ(st.Segment, "Office");
  EXPECT_EQ(st.Address, "10.20.0.2");
  EXPECT_EQ(st.MAC, "02:00:00:aa:bb:cc");
  EXPECT_EQ(st.Adapter, "ORV-Meshway");
  EXPECT_FALSE(st.ConnectedAt.IsZero());
  EXPECT_NE(sink_->Text().find("msg=connected card=ORV-Meshway segment=Office address=10.20.0.2 "
                               "adapter=ORV-Meshway mac=02:00:00:aa:bb:cc mtu=1300"),
            std::string::npos)
      << sink_->Text();
  EXPECT_EQ(sink_->Text().find("kept its own MAC"), std::string::npos);

  // A runt is dropped; a frame of exactly an Ethernet header goes through as one message.
  device_->Inject(std::string(13, 'a'));
  device_->Inject(std::string(14, 'b'));
  device_->Inject(std::string(1518, 'c'));
  ASSERT_TRUE(server_.WaitGot(2));
  auto got = server_.Got();
  EXPECT_EQ(got[0].type, net::WsMessageType::Binary);
  EXPECT_EQ(got[0].data, std::string(14, 'b'));
  EXPECT_EQ(got[1].data, std::string(1518, 'c'));

  // Frames from the relay reach the adapter unchanged; messages no adapter takes (empty, longer
  // than a frame) are dropped and counted, and the link stays; control messages update the status.
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string()));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(1519, 'y')));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'x')));
  ASSERT_TRUE(device_->WaitWritten(1));
  EXPECT_EQ(device_->Written(), std::vector<std::string>{std::string(60, 'x')});
  EXPECT_EQ(agent_->sessions()[0]->droppedFrames(), 2u);
  ASSERT_FALSE(ws->WriteText(Context::Background(), "not json"));
  ASSERT_FALSE(ws->WriteText(Context::Background(), R"({"t":"whatever"})"));
  ASSERT_FALSE(ws->WriteText(
      Context::Background(),
      R"({"t":"peers","peers":[{"name":"pc-2","address":"10.20.0.3","online":true}]})"));
  for (int i = 0; i < 500 && agent_->Status().Overall.Peers.empty(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(agent_->Status().Overall.Peers, (std::vector<Peer>{{"pc-2", "10.20.0.3", true}}));

  // The machine's facts go out as a text message while the link is up.
  agent_->sessions()[0]->sendSysInfo(Context::Background(), proto::SysInfo{"Linux", 1, 0, 0, 5});
  ASSERT_TRUE(server_.WaitGot(3));
  EXPECT_EQ(
      server_.Got()[2].data,
      R"({"t":"sysinfo","segment":{"id":"","name":"","cidr":"","prefix":0},"sys":{"osName":"Linux","memTotal":1,"at":5}})");

  ASSERT_FALSE(ws->WriteText(Context::Background(), R"({"t":"bye","reason":"maintenance"})"));
  auto [connected, err] = Finish();
  EXPECT_TRUE(connected);
  EXPECT_EQ(err.Message(), "the server closed the connection: maintenance");
  EXPECT_TRUE(device_->Closed());
  EXPECT_FALSE(agent_->sessions()[0]->conn());
  EXPECT_FALSE(agent_->sessions()[0]->subnet().has_value());
}

// Nothing a peer sends ends the link: messages the adapter cannot take (shorter than a header,
// longer than its MTU allows) are dropped before the write, a frame the adapter refuses when it is
// written is dropped after it, each is counted, and the next good frame goes through.
TEST_F(RelayLinkTest, WhatTheAdapterCannotTakeNeverEndsTheLink) {
  // The refusal of one write is injected in memory, on the task pump; the frame link's own tests
  // refuse writes on the loop.
  device_ = newDevice(FakeDevice::Pump::Threaded);
  Connect(nodeConfig());
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(WaitConnected());
  ASSERT_EQ(device_->MTU(), 1400);
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(5, 's')));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(1419, 'l')));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(1418, 'm')));
  ASSERT_TRUE(device_->WaitWritten(1));
  device_->RefuseWrites(1);
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'r')));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'g')));
  ASSERT_TRUE(device_->WaitWritten(2));
  EXPECT_EQ(device_->Written(),
            (std::vector<std::string>{std::string(1418, 'm'), std::string(60, 'g')}));
  EXPECT_EQ(agent_->sessions()[0]->droppedFrames(), 3u);
  EXPECT_TRUE(agent_->sessions()[0]->conn());
  {
    std::lock_guard lk(mu_);
    EXPECT_FALSE(done_) << result_.err.Message();
  }
  EXPECT_NE(sink_->Text().find("dropped a relay message the adapter cannot take"),
            std::string::npos);
}

TEST_F(RelayLinkTest, PrefixOutOfRangeAndBadMacStillConnect) {
  Connect(nodeConfig("10.20.0.2", 33, "not-a-mac", 0));
  ASSERT_TRUE(WaitConnected());
  EXPECT_FALSE(applies_[0].Prefix.Valid());
  EXPECT_EQ(applies_[0].MTU, 1400);
  EXPECT_TRUE(opens_[0].MAC.empty());
  std::string log = sink_->Text();
  EXPECT_NE(log.find("level=WARN msg=\"the server gave an unusable MAC address\" card=ORV-Meshway "
                     "mac=not-a-mac err=\"address not-a-mac: invalid MAC address\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"the adapter kept its own MAC address; telling the server\" "
                     "card=ORV-Meshway mac=02:00:00:aa:bb:cc"),
            std::string::npos);
  EXPECT_FALSE(agent_->sessions()[0]->subnet().has_value());
}

TEST_F(RelayLinkTest, InstallsOneMoreAdapterWhenAllAreBusy) {
  busy_ = 1;
  Connect(nodeConfig());
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(installs_.load(), 1);
  EXPECT_EQ(opens_.size(), 2u);
  EXPECT_NE(sink_->Text().find("this segment needs a virtual card of its own; installing one"),
            std::string::npos);
}

// Every answered keep-alive is a sign of life for the watchdog; without it a healthy link would
// be judged dead once the limit has passed since it came up. On both pumps: the event loop's (the
// adapters the client ships offer a loop handle) and the tasks' (devices without one).
class RelayLinkPumpTest : public RelayLinkTest,
                          public ::testing::WithParamInterface<FakeDevice::Pump> {};

INSTANTIATE_TEST_SUITE_P(Pumps, RelayLinkPumpTest,
                         ::testing::Values(FakeDevice::Pump::Loop, FakeDevice::Pump::Threaded),
                         [](const auto& info) {
                           return info.param == FakeDevice::Pump::Loop ? "Loop" : "Threaded";
                         });

TEST_P(RelayLinkPumpTest, AnsweredKeepAlivesAreSignsOfLife) {
  device_ = std::make_shared<FakeDevice>("Ethernet 3", *ParseMAC("02:00:00:aa:bb:cc"), GetParam());
  Timing t = options_.timing;
  t.pongWait = Timing::Scaled(10).pongWait;  // a busy machine must not miss a pong here
  options_.timing = t;
  Connect(nodeConfig());
  ASSERT_TRUE(WaitConnected());
  session& s = *agent_->sessions()[0];
  // Twice: the first fresh sign may still be the one the link gave as it came up.
  for (int round = 0; round < 2; ++round) {
    s.alive(std::chrono::system_clock::now() - 1h);
    bool fresh = false;
    for (int i = 0; i < 100 && !fresh; ++i) {
      fresh = s.verdict(std::chrono::system_clock::now()).empty();
      if (!fresh) std::this_thread::sleep_for(options_.timing.keepAlive / 2);
    }
    EXPECT_TRUE(fresh) << "round " << round << ": " << s.verdict(std::chrono::system_clock::now());
  }
  std::lock_guard lk(mu_);
  EXPECT_FALSE(done_) << result_.err.Message();
}

// The traffic counters: both directions, and each cause of a drop on its own.
TEST_F(RelayLinkTest, TrafficIsCountedByDirectionAndCause) {
  // The refusal of one write is injected in memory, on the task pump; the loop pump's counting is
  // checked end to end (tests/e2e/netchange.sh).
  device_ = newDevice(FakeDevice::Pump::Threaded);
  Connect(nodeConfig());
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(WaitConnected());
  session& s = *agent_->sessions()[0];
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(5, 's')));     // too short
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(1419, 'l')));  // too long
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(1418, 'm')));
  ASSERT_TRUE(device_->WaitWritten(1));
  device_->RefuseWrites(1);
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'r')));  // refused
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'g')));
  ASSERT_TRUE(device_->WaitWritten(2));
  device_->Inject(std::string(10, 'x'));  // too short to send
  device_->Inject(std::string(100, 'a'));
  device_->Inject(std::string(200, 'b'));
  ASSERT_TRUE(server_.WaitGot(2));

  // Each frame is counted just after it has passed: a moment after the far side has it.
  auto t = s.snapshot().Traffic;
  for (int i = 0; i < 500 && t && (t->FramesIn < 2 || t->FramesOut < 2); ++i) {
    std::this_thread::sleep_for(10ms);
    t = s.snapshot().Traffic;
  }
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->FramesIn, 2u);
  EXPECT_EQ(t->BytesIn, 1418u + 60u);
  EXPECT_EQ(t->FramesOut, 2u);
  EXPECT_EQ(t->BytesOut, 300u);
  EXPECT_EQ(t->DroppedShort, 2u);
  EXPECT_EQ(t->DroppedLong, 1u);
  EXPECT_EQ(t->DroppedRefused, 1u);
  EXPECT_EQ(t->DroppedBacklog, 0u);
  EXPECT_EQ(t->Reconnects, 0u);
  // The report carries them.
  EXPECT_EQ(agent_->Status().Segments[0].Traffic, t);
}

// A kick (the network changed) has a live link ping at once rather than at the end of its period.
TEST_F(RelayLinkTest, AKickSendsTheKeepAliveAtOnce) {
  Timing t = options_.timing;
  t.keepAlive = 1h;
  t.pongWait = 10s;
  // A first connection under a slow emulator must not run out of time.
  t.apiCall = 30s;
  t.relayDial = 30s;
  options_.timing = t;
  Connect(nodeConfig());
  ASSERT_TRUE(WaitConnected());
  session& s = *agent_->sessions()[0];
  for (int round = 0; round < 2; ++round) {
    s.alive(std::chrono::system_clock::now() - 1h);
    s.kick();
    bool fresh = false;
    for (int i = 0; i < 500 && !fresh; ++i) {
      fresh = s.verdict(std::chrono::system_clock::now()).empty();
      if (!fresh) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fresh) << "round " << round << ": " << s.verdict(std::chrono::system_clock::now());
  }
  std::lock_guard lk(mu_);
  EXPECT_FALSE(done_) << result_.err.Message();
}

// How a link fails, before or after it came up. Whatever the way out, the link leaves nothing
// behind: the adapter it opened is closed, the relay socket is closed and forgotten, the subnet
// claim and the adapter lock are released.
enum class During {
  Nothing,
  Bye,
  ByeWithoutReason,
  Oversized,
  ServerCloses,
  AdapterReadFails,
  AdapterWriteFails,
  ClientStops
};

struct LinkFailure {
  const char* name;
  proto::NodeConfig cfg;
  int busy = 0;  // adapters reported busy before one opens
  bool installFails = false;
  bool anotherClaim = false;  // another membership holds 10.20.0.7/24 as "Home"
  bool adapterRefused = false;
  bool handshakeRefused = false;
  bool serverReads = true;
  During during = During::Nothing;
  bool connected = false;
  std::string want;  // the error's text, or its beginning when wantEnd is set
  std::string wantEnd;
  bool exact = true;
  size_t opens = 1;
  bool opened = true;   // an adapter was opened (and must be closed again)
  int closeStatus = 0;  // what the server read as the end of the socket; 0: not checked
};

void PrintTo(const LinkFailure& f, std::ostream* os) { *os << f.name; }

LinkFailure failure(const char* name, proto::NodeConfig cfg) {
  LinkFailure f;
  f.name = name;
  f.cfg = std::move(cfg);
  return f;
}

class RelayLinkFailureTest : public RelayLinkTest,
                             public ::testing::WithParamInterface<LinkFailure> {
 public:
  static std::vector<LinkFailure> Cases() {
    auto cfg = [](std::string address = "10.20.0.2", int prefix = 24) {
      return nodeConfig(std::move(address), prefix);
    };
    std::vector<LinkFailure> out;
    auto add = [&](LinkFailure f) { out.push_back(std::move(f)); };
    {
      auto f = failure("UnusableAddress", cfg("10.20.0.300"));
      f.want = "the server gave an unusable address \"10.20.0.300\": ";
      f.exact = false;
      f.opens = 0;
      f.opened = false;
      add(f);
      f.name = "NoAddress";
      f.cfg = cfg("");
      f.want = "the server gave an unusable address \"\": ";
      add(f);
    }
    // A segment wider than /8 would put half the Internet on the adapter's link and let it
    // through the firewall: refused before any adapter is touched.
    for (auto [name, bits] :
         {std::pair{"PrefixOfZero", 0}, {"PrefixOfOne", 1}, {"PrefixOfSeven", 7}}) {
      auto f = failure(name, cfg("10.20.0.2", bits));
      f.want = "the segment's prefix /" + std::to_string(bits) +
               " is wider than /8 and would open too much of the network to it";
      f.opens = 0;
      f.opened = false;
      add(f);
    }
    {
      auto f = failure("SubnetOfAnotherMembership", cfg("10.20.0.9", 16));
      f.anotherClaim = true;
      f.want =
          "this segment uses the subnet 10.20.0.0/16, which is already in use by \"Home\" "
          "(10.20.0.0/24) on this machine \u2014 the two networks must have different subnets";
      f.opens = 0;
      f.opened = false;
      add(f);
    }
    {
      auto f = failure("InstallingAnAdapterFails", cfg());
      f.busy = 1;
      f.installFails = true;
      f.want =
          "this machine needs one more virtual adapter for this segment: tapinstall.exe "
          "failed: driver refused";
      f.opened = false;
      add(f);
      f.name = "StillBusyAfterInstalling";
      f.busy = 2;
      f.installFails = false;
      f.want =
          "opening the virtual adapter: listing: every virtual network adapter is already in use";
      f.opens = 2;
      add(f);
    }
    {
      auto f = failure("AdapterReportRefused", cfg());
      f.adapterRefused = true;
      f.want = "registering the adapter with the server: 500 Internal Server Error: no such node";
      add(f);
    }
    {
      auto f = failure("HandshakeRefused", cfg());
      f.handshakeRefused = true;
      f.want = "connecting to the relay: ";
      f.wantEnd = " (server said 403 Forbidden)";
      f.exact = false;
      add(f);
    }
    // From here on the link came up.
    auto up = [&](const char* name, During during, std::string want, int closeStatus) {
      auto f = failure(name, cfg());
      f.during = during;
      f.connected = true;
      f.want = std::move(want);
      f.closeStatus = closeStatus;
      return f;
    };
    add(up("ServerSaysGoodbye", During::Bye, "the server closed the connection: maintenance",
           net::kCloseNormal));
    add(up("ServerSaysGoodbyeWithoutReason", During::ByeWithoutReason,
           "the server closed the connection: ", net::kCloseNormal));
    {
      auto f = up("SilentServer", During::Nothing, "the server stopped answering: ", 0);
      f.serverReads = false;
      f.exact = false;
      add(f);
    }
    {
      // The socket ends with the read limit's own close, while the server is still writing.
      auto f = up("MessageOverTheLimit", During::Oversized, "reading from the relay: ", 0);
      f.exact = false;
      add(f);
    }
    {
      auto f = up("ServerClosesTheSocket", During::ServerCloses, "reading from the relay: ", 0);
      f.exact = false;
      add(f);
    }
    add(up("AdapterReadFails", During::AdapterReadFails,
           "reading from the adapter: the adapter went away", net::kCloseNormal));
    add(up("AdapterWriteFails", During::AdapterWriteFails,
           "writing to the adapter: the adapter went away", net::kCloseNormal));
    // Stopping the client is no failure, and tears the link down all the same.
    add(up("ClientStops", During::ClientStops, "", net::kCloseNormal));
    return out;
  }
};

TEST_P(RelayLinkFailureTest, FailsWithItsErrorAndTearsDown) {
  const LinkFailure& c = GetParam();
  busy_ = c.busy;
  if (c.installFails) {
    options_.hooks.installAdapter = [](const Context&) -> Result<tuntap::Adapter> {
      return Fail(Error::New("tapinstall.exe failed: driver refused"));
    };
  }
  server_.adapterRefused_ = c.adapterRefused;
  server_.refuse_ = c.handshakeRefused;
  server_.read_ = c.serverReads;
  if (!net::testing::AdapterPair::kHalfClose &&
      (c.during == During::AdapterReadFails || c.during == During::AdapterWriteFails)) {
    // The pair under a loop handle cannot fail one direction alone here.
    device_ = newDevice(FakeDevice::Pump::Threaded);
  }
  size_t index = 0;
  if (c.anotherClaim) {
    agent_ = make(2);
    auto other = agent_->sessions()[0];
    SegmentStatus st = other->snapshot();
    st.Segment = "Home";
    SessionTestPeer::ReplaceStatus(*other, st);
    SessionTestPeer::Claim(*other, *ParsePrefix("10.20.0.7/24"));
    index = 1;
  }
  Connect(c.cfg, 1, index);
  if (c.connected) {
    auto ws = server_.WaitSocket();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(WaitConnected());
    switch (c.during) {
      case During::Bye:
        ASSERT_FALSE(ws->WriteText(Context::Background(), R"({"t":"bye","reason":"maintenance"})"));
        break;
      case During::ByeWithoutReason:
        ASSERT_FALSE(ws->WriteText(Context::Background(), R"({"t":"bye"})"));
        break;
      case During::Oversized:
        ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string((1 << 20) + 1, 'x')));
        break;
      case During::ServerCloses:
        (void)ws->Close(net::kCloseGoingAway, "restarting");
        break;
      case During::AdapterReadFails:
        ASSERT_TRUE(device_->FailReads(Error::New("the adapter went away")));
        break;
      case During::AdapterWriteFails:
        ASSERT_TRUE(device_->FailWrites(Error::New("the adapter went away")));
        ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(60, 'x')));
        break;
      case During::ClientStops:
        cancel_();
        break;
      case During::Nothing:
        break;
    }
  }
  auto [connected, err] = Finish();
  EXPECT_EQ(connected, c.connected);
  if (c.exact) {
    EXPECT_EQ(err.Message(), c.want);
  } else {
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.wantEnd)) << err.Message();
  }
  if (c.busy > 0 && !c.installFails) {
    EXPECT_TRUE(Is(err, tuntap::ErrAllAdaptersBusy)) << err.Message();
  }

  session& s = *agent_->sessions()[index];
  EXPECT_EQ(opens_.size(), c.opens);
  EXPECT_EQ(device_->Closed(), c.opened);
  EXPECT_FALSE(s.conn());
  EXPECT_FALSE(s.subnet().has_value());
  EXPECT_TRUE(AgentTestPeer::AdapterMu(*agent_).try_lock()) << "the adapter lock is still held";
  AgentTestPeer::AdapterMu(*agent_).unlock();
  if (c.closeStatus != 0) {
    Error ended = server_.WaitEnded();
    EXPECT_EQ(net::CloseStatus(ended), c.closeStatus) << ended.Message();
  }
  if (c.anotherClaim) {
    EXPECT_TRUE(agent_->sessions()[0]->subnet().has_value())
        << "another membership's claim was released";
  }
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLinkFailureTest,
                         ::testing::ValuesIn(RelayLinkFailureTest::Cases()),
                         [](const ::testing::TestParamInfo<LinkFailure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RelayLinkTest, NoRelayNoFactsSent) {
  agent_ = make();
  agent_->sessions()[0]->sendSysInfo(Context::Background(), proto::SysInfo{"Linux", 1, 0, 0, 5});
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(sink_->Text(), "");
}

}  // namespace
}  // namespace orv::agent
