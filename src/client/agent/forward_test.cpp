#include "client/agent/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fileio.h"
#include "client/agent/agent.h"
#include "client/agent/background.h"
#include "client/agent/session.h"
#include "client/agent/timing.h"
#include "net/server.h"
#include "net/tcp.h"
#include "test_support/memory_sink.h"
#include "test_support/tempdir.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBanner = "SSH-2.0-fake\r\n";

// A stand-in for the machine's SSH server: it greets the first connection with a banner and
// echoes what it receives until the stream ends or the test hangs up.
class FakeSSH {
 public:
  FakeSSH() : listener_(net::ListenTCP("127.0.0.1:0").value()) {
    thread_ = std::thread([this] {
      auto c = listener_->Accept(Context::Background());
      if (!c) return;
      {
        std::lock_guard lk(mu_);
        conn_ = std::move(*c);
      }
      cv_.notify_all();
      Error end = conn_->Write(Context::Background(), kBanner);
      uint8_t buf[4096];
      while (!end) {
        auto n = conn_->Read(Context::Background(), buf);
        if (!n) {
          end = n.error();
          break;
        }
        end = conn_->Write(Context::Background(), std::span<const uint8_t>(buf, *n));
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      end_ = end;
      cv_.notify_all();
    });
  }
  ~FakeSSH() {
    listener_->Close();
    Hangup();
    thread_.join();
  }

  std::string Address() const { return listener_->Address(); }
  void Hangup() {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
  }
  // Waits for the connection to end; its error (ErrEOF when the forward closed it).
  std::optional<Error> WaitEnded() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return ended_; })) return std::nullopt;
    return end_;
  }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::TcpConn> conn_;
  bool ended_ = false;
  Error end_;
  std::thread thread_;
};

// The control server's forward endpoint: it records each request and accepts the socket, or
// answers with a fixed status.
class ForwardServer {
 public:
  ForwardServer() {
    server_ =
        net::HttpServer::Start({}, [this](net::ServerRequest& r) { return handle(r); }).value();
  }
  ~ForwardServer() { server_->Close(); }

  std::string Base() const { return server_->BaseUrl(); }

  std::shared_ptr<net::WebSocket> WaitSocket() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return !sockets_.empty(); });
    return sockets_.empty() ? nullptr : sockets_.front();
  }
  // The first n sockets, once they are there (fewer after the limit).
  std::vector<std::shared_ptr<net::WebSocket>> WaitSockets(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return sockets_.size() >= n; });
    return sockets_;
  }
  std::vector<net::ServerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  std::atomic<int> refuseWith{0};  // a status to answer instead of accepting

 private:
  net::ServerResponse handle(net::ServerRequest& r) {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    if (refuseWith != 0) return {refuseWith, {}, "no"};
    auto ws = r.AcceptWebSocket({});
    if (!ws) return {500, {}, ""};
    {
      std::lock_guard lk(mu_);
      sockets_.push_back(*ws);
    }
    cv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::ServerRequest> requests_;
  std::vector<std::shared_ptr<net::WebSocket>> sockets_;
  std::unique_ptr<net::HttpServer> server_;
};

// Reads binary messages from ws until `want` bytes of stream have arrived.
std::string readStream(net::WebSocket& ws, size_t want) {
  std::string out;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  net::WsMessage msg;
  while (out.size() < want) {
    if (ws.Read(ctx, msg) || msg.type != net::WsMessageType::Binary) break;
    out += msg.data;
  }
  cancel();
  return out;
}

// An SSH stand-in for many connections at once: it greets each with the banner and then holds it
// open without reading, until it goes away.
class ManySSH {
 public:
  ManySSH() : listener_(net::ListenTCP("127.0.0.1:0").value()) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(Context::Background());
        if (!c) return;
        (void)(*c)->Write(Context::Background(), kBanner);
        std::lock_guard lk(mu_);
        conns_.push_back(std::move(*c));
      }
    });
  }
  ~ManySSH() {
    listener_->Close();
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
  }
  std::string Address() const { return listener_->Address(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<net::TcpConn>> conns_;
  std::thread thread_;
};

// Waits until no background task runs (forwards end a moment after their sockets close).
bool WaitNoBackground() {
  for (int i = 0; i < 1000 && backgroundTasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  return backgroundTasks() == 0;
}

// A port on which nothing listens.
std::string deadAddress() {
  auto l = net::ListenTCP("127.0.0.1:0").value();
  std::string addr = l->Address();
  l->Close();
  return addr;
}

class ForwardTest : public ::testing::Test {
 protected:
  forwardEnv env(std::string target) {
    forwardEnv e{server_.Base(), "TOKEN-1", Logger(Level::Debug, sink_),
                 net::HttpClient::New({}).value(), std::move(target)};
    e.timing = timing_;
    return e;
  }
  // Runs forward on a thread of its own; Result() joins it.
  void Start(forwardEnv e, std::string id = "abc") {
    finished_ = false;
    runner_ = std::thread([this, e = std::move(e), id] {
      result_ = forward(e, id);
      finished_ = true;
    });
  }
  Error Result() {
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
  }
  // The result when forward ends within the limit; nullopt while it still runs.
  std::optional<Error> ResultWithin(std::chrono::milliseconds limit) {
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < limit;) {
      if (finished_) return Result();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  ForwardServer server_;
  // The durations of the forwards a test starts: the real client's unless the test changes them.
  Timing timing_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::thread runner_;
  Error result_;
  std::atomic<bool> finished_{false};
};

TEST_F(ForwardTest, CarriesTheStreamBothWaysAndClosesNormallyWhenSSHEnds) {
  FakeSSH ssh;
  Start(env(ssh.Address()), "s-1");
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/forward?session=s-1");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "Authorization" || k == "User-Agent" || k == "Origin" || k == "Accept-Language") {
      names.push_back(k);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "User-Agent", "Origin"}));
  EXPECT_EQ(net::HeaderValue(reqs[0].headers, "Authorization"), "Bearer TOKEN-1");
  EXPECT_EQ(net::HeaderValue(reqs[0].headers, "User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(net::HeaderValue(reqs[0].headers, "Origin"), server_.Base());

  // The SSH server speaks first; then what the operator types comes back, whatever the message
  // boundaries.
  EXPECT_EQ(readStream(*ws, kBanner.size()), kBanner);
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string_view("ls -")));
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string_view("l\n")));
  std::string big(kForwardReadLimit, 'z');  // the longest message the socket takes
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string_view(big)));
  EXPECT_EQ(readStream(*ws, 6 + big.size()), "ls -l\n" + big);

  ssh.Hangup();
  net::WsMessage msg;
  Error closed = ws->Read(Context::Background(), msg);
  EXPECT_EQ(net::CloseStatus(closed), net::kCloseNormal) << closed.Message();
  EXPECT_FALSE(Result()) << Result().Message();
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(ForwardTest, ServerClosingTheSocketEndsTheForwardAndTheSSHConnection) {
  struct Case {
    int code;
    std::string wantErr;  // empty: a normal end
  };
  const Case cases[] = {
      {net::kCloseNormal, ""},
      {net::kCloseGoingAway, ""},
      {net::kCloseInternalError, "websocket: close 1011 (internal server error): broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ForwardServer server;
    FakeSSH ssh;
    forwardEnv e = env(ssh.Address());
    e.server = server.Base();
    Start(e);
    auto ws = server.WaitSocket();
    ASSERT_TRUE(ws);
    EXPECT_EQ(readStream(*ws, kBanner.size()), kBanner);
    (void)ws->Close(c.code, c.code == net::kCloseInternalError ? "broken" : "");
    Error got = Result();
    EXPECT_EQ(got.Message(), c.wantErr);
    auto end = ssh.WaitEnded();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->SameAs(net::ErrEOF)) << end->Message();
  }
}

TEST_F(ForwardTest, WithoutAnSSHServerTheServerIsToldWhy) {
  std::string dead = deadAddress();
  Start(env(dead));
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  net::WsMessage msg;
  ASSERT_FALSE(ws->Read(Context::Background(), msg));
  EXPECT_EQ(msg.type, net::WsMessageType::Text);
  EXPECT_EQ(msg.data, "refused: dial tcp " + dead + ": connect: connection refused");
  Error closed = ws->Read(Context::Background(), msg);
  EXPECT_EQ(net::CloseStatus(closed), net::kCloseNormal) << closed.Message();
  EXPECT_FALSE(Result());
  EXPECT_NE(
      sink_->Text().find("level=WARN msg=\"no SSH server answered on this machine\" err=\"dial "
                         "tcp " +
                         dead + ": connect: connection refused\""),
      std::string::npos)
      << sink_->Text();
}

TEST_F(ForwardTest, SocketThatCannotBeOpened) {
  std::string dead = deadAddress();
  struct Case {
    std::string name;
    std::string server;
    int refuseWith;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"the server answers 404", server_.Base(), 404,
       "opening the terminal socket: websocket: bad handshake (server said 404 Not Found)"},
      {"nothing listens", "http://" + dead, 0, "opening the terminal socket: "},
      {"no server address", "", 0, "no server address is configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.refuseWith = c.refuseWith;
    FakeSSH ssh;
    forwardEnv e = env(ssh.Address());
    e.server = c.server;
    Error err = forward(e, "abc");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    if (c.refuseWith == 0) {
      EXPECT_EQ(err.Message().find("server said"), std::string::npos);
    }
    // The SSH connection made first is closed again.
    auto end = ssh.WaitEnded();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->SameAs(net::ErrEOF)) << end->Message();
  }
  // A refusal that cannot be delivered fails the same way.
  server_.refuseWith = 404;
  Error err = refuseForward(env(dead), "abc", Error::New("why"));
  EXPECT_EQ(err.Message(),
            "opening the terminal socket: websocket: bad handshake (server said 404 Not Found)");
}

TEST_F(ForwardTest, StartForwardFiltersRequestsAndLogsFailures) {
  FakeSSH ssh;
  // Neither of these opens anything; the forward started after them is the first the server sees.
  startForward(env(ssh.Address()), "", 22);
  startForward(env(ssh.Address()), "rdp", 3389);
  startForward(env(ssh.Address()), "no-port", 0);
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  EXPECT_EQ(readStream(*ws, kBanner.size()), kBanner);
  (void)ws->Close(net::kCloseNormal, "");
  ASSERT_TRUE(ssh.WaitEnded().has_value());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/forward?session=no-port");
  EXPECT_NE(sink_->Text().find("level=WARN msg=\"refusing a forward to an unexpected port\" "
                               "port=3389"),
            std::string::npos)
      << sink_->Text();

  // A failing forward is logged by its task; a normal end was not.
  server_.refuseWith = 403;
  startForward(env(deadAddress()), "s-22", 22);
  std::string want =
      "level=WARN msg=\"terminal session ended\" err=\"opening the terminal socket: "
      "websocket: bad handshake (server said 403 Forbidden)\"";
  for (int i = 0; i < 1000 && sink_->Text().find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string log = sink_->Text();
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find("terminal session ended"), log.rfind("terminal session ended")) << log;
}

TEST_F(ForwardTest, OutlivesTheSessionAndTheAgentThatAskedForIt) {
  TempDir dir;
  config::Config cfg;
  config::Membership m;
  m.Server = server_.Base();
  m.NodeToken = "TOKEN-9";
  m.SegmentID = "seg";
  m.Adapter = "ORV-Meshway";
  cfg.Memberships.push_back(m);
  auto agent = Agent::New(JoinPath(dir.path(), "config.json"), Logger(Level::Debug, sink_), cfg);
  ASSERT_TRUE(agent);
  forwardEnv e = forwardEnvFor(*(*agent)->sessions()[0]);
  EXPECT_EQ(e.target, "127.0.0.1:22");
  agent->reset();

  FakeSSH ssh;
  e.target = ssh.Address();
  Start(e);
  auto ws = server_.WaitSocket();
  ASSERT_TRUE(ws);
  EXPECT_EQ(net::HeaderValue(server_.Requests()[0].headers, "Authorization"), "Bearer TOKEN-9");
  EXPECT_EQ(readStream(*ws, kBanner.size()), kBanner);
  ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string_view("exit\n")));
  EXPECT_EQ(readStream(*ws, 5), "exit\n");
  ssh.Hangup();
  net::WsMessage msg;
  Error closed = ws->Read(Context::Background(), msg);
  EXPECT_EQ(net::CloseStatus(closed), net::kCloseNormal) << closed.Message();
  EXPECT_FALSE(Result());
}

// At most eight forwards at once: the ninth request is refused the normal way (one text message on
// its own socket), and once the others have ended a new one is served again. Stopping the program's
// background tasks ends every forward with "going away" and leaves none running.
TEST_F(ForwardTest, AtMostEightAtOnceAndAllEndWhenTheClientStops) {
  ASSERT_TRUE(WaitNoBackground()) << "tasks of an earlier test still run";
  ManySSH ssh;
  for (int i = 0; i < kMaxForwards; ++i)
    startForward(env(ssh.Address()), "s" + std::to_string(i), 22);
  auto open = server_.WaitSockets(kMaxForwards);
  ASSERT_EQ(open.size(), static_cast<size_t>(kMaxForwards));
  for (auto& ws : open) EXPECT_EQ(readStream(*ws, kBanner.size()), kBanner);
  EXPECT_EQ(backgroundTasks(), static_cast<size_t>(kMaxForwards));

  startForward(env(ssh.Address()), "one-too-many", 22);
  auto all = server_.WaitSockets(kMaxForwards + 1);
  ASSERT_EQ(all.size(), static_cast<size_t>(kMaxForwards + 1));
  net::WsMessage msg;
  ASSERT_FALSE(all.back()->Read(Context::Background(), msg));
  EXPECT_EQ(msg.type, net::WsMessageType::Text);
  EXPECT_EQ(msg.data, "refused: this machine has 8 terminal sessions open already");
  EXPECT_EQ(server_.Requests().back().target, "/api/v1/forward?session=one-too-many");

  EXPECT_EQ(StopBackground(10s), 0u);
  for (size_t i = 0; i < open.size(); ++i) {
    Error closed = open[i]->Read(Context::Background(), msg);
    EXPECT_EQ(net::CloseStatus(closed), net::kCloseGoingAway) << i << ": " << closed.Message();
  }
  EXPECT_EQ(backgroundTasks(), 0u);

  startForward(env(ssh.Address()), "again", 22);
  all = server_.WaitSockets(kMaxForwards + 2);
  ASSERT_EQ(all.size(), static_cast<size_t>(kMaxForwards + 2));
  EXPECT_EQ(readStream(*all.back(), kBanner.size()), kBanner);
  (void)all.back()->Close(net::kCloseNormal, "");
  EXPECT_TRUE(WaitNoBackground());
}

// The forward socket takes messages of at most 64 KiB, pings the server as the relay link does,
// and ends a session that carries nothing for too long.
TEST_F(ForwardTest, ReadLimitKeepAliveAndIdleLimit) {
  Timing t = Timing::Scaled(100);  // pings every 150 ms, 100 ms for the pong
  t.forwardIdle = 600ms;
  Timing noPings = t;
  noPings.keepAlive = 1h;
  timing_ = noPings;
  auto socket = [&](size_t n) -> std::shared_ptr<net::WebSocket> {
    auto all = server_.WaitSockets(n);
    return all.size() == n ? all.back() : nullptr;
  };

  {
    SCOPED_TRACE("a message over the limit");
    FakeSSH ssh;
    Start(env(ssh.Address()));
    auto ws = socket(1);
    ASSERT_TRUE(ws);
    ASSERT_FALSE(ws->WriteBinary(Context::Background(), std::string(kForwardReadLimit + 1, 'x')));
    auto r = ResultWithin(10s);
    ASSERT_TRUE(r.has_value()) << "the forward took a message over its limit";
    EXPECT_NE(r->Message().find("read limit"), std::string::npos) << r->Message();
  }
  {
    SCOPED_TRACE("a server that stops answering");
    timing_ = t;
    FakeSSH ssh;
    Start(env(ssh.Address()));
    auto ws = socket(2);
    ASSERT_TRUE(ws);
    // Nothing reads on the server's side, so its pongs never go out.
    auto r = ResultWithin(10s);
    ASSERT_TRUE(r.has_value()) << "a silent server kept the forward";
    EXPECT_TRUE(r->Message().starts_with("the server stopped answering: ")) << r->Message();
  }
  {
    SCOPED_TRACE("nothing typed or shown");
    FakeSSH ssh;
    Start(env(ssh.Address()));
    auto ws = socket(3);
    ASSERT_TRUE(ws);
    std::thread answering([ws] {  // reads, and so answers pings, until the socket closes
      net::WsMessage m;
      while (!ws->Read(Context::Background(), m)) {
      }
    });
    auto r = ResultWithin(10s);
    answering.join();
    ASSERT_TRUE(r.has_value()) << "an idle forward went on";
    EXPECT_TRUE(r->Message().starts_with("nothing was typed or shown for ")) << r->Message();
  }
}

TEST(ForwardCloseTest, ExpectedCloses) {
  const std::pair<Error, bool> cases[] = {
      {Error(), true},
      {net::ErrEOF, true},
      {Error::New("read tcp 127.0.0.1:5->127.0.0.1:22: read: connection reset by peer"), true},
      {Error::New("websocket: use of closed network connection"), true},
      {Error::New("websocket: close 1006 (abnormal closure): unexpected EOF"), true},
      {Error::New("websocket: write: broken pipe"), false},
      {Error::New("websocket: read: context canceled"), false},
      // Only a close the peer really sent counts, not a text that looks like one.
      {Error::New("websocket: close 1000 (normal closure)"), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(isExpectedClose(err), want) << err.Message();
}

}  // namespace
}  // namespace orv::agent
