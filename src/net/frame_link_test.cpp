#include "net/frame_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testing/adapter_pair.h"
#include "net/testing/direct_client.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::AdapterPair;

// An Ethernet-sized frame that carries its sequence number, so that order and loss show.
std::string frame(size_t seq, size_t size = 60) {
  std::string f(size, '\0');
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<char>((seq * 31 + i) & 0xff);
  f.replace(0, 8, std::to_string(100000000 + seq).substr(1));
  return f;
}

// A relay server with one connection: the test gets the server's side of the socket.
class OneConnection {
 public:
  OneConnection() {
    auto s = HttpServer::Start({}, [this](ServerRequest& r) {
      auto ws = r.AcceptWebSocket({.readLimit = 1u << 20});
      if (!ws) return ServerResponse{500, {}, ""};
      {
        std::lock_guard lk(mu_);
        server_ = *ws;
      }
      cv_.notify_all();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done_; });
      return ServerResponse{};
    });
    EXPECT_TRUE(s) << s.error().Message();
    http_ = std::move(*s);
    client_ = testing::DirectClient();
    auto ws = client_->DialWebSocket(Context::Background(),
                                     "ws" + http_->BaseUrl().substr(4) + "/relay", {}, {});
    EXPECT_TRUE(ws) << ws.error().Message();
    clientWs_ = *ws;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return server_ != nullptr; });
  }
  ~OneConnection() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Both at once: each side's close waits for the other's answer.
    std::thread serverClose([&] {
      if (server_) (void)server_->Close(kCloseNormal, "");
    });
    if (clientWs_) (void)clientWs_->Close(kCloseNormal, "");
    serverClose.join();
    http_->Close();
  }

  WebSocket& Client() { return *clientWs_; }
  WebSocket& Server() { return *server_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::unique_ptr<HttpServer> http_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<WebSocket> clientWs_;
  std::shared_ptr<WebSocket> server_;
};

// Runs RunFrameLink on a thread of its own over the pair and the connection.
class FrameLinkTest : public ::testing::Test {
 protected:
  void Start(FrameLinkOptions opts = {}) {
    events_.text = [this](std::string_view t) -> Error {
      std::unique_lock lk(mu_);
      texts_.emplace_back(t);
      cv_.notify_all();
      if (t == "fail") return Error::New("the control task said stop");
      if (t == "slow") cv_.wait_for(lk, 5s, [&] { return released_; });
      return Error();
    };
    events_.alive = [this] { ++alive_; };
    events_.dropped = [this](size_t size, uint64_t n) {
      std::lock_guard lk(mu_);
      dropped_.emplace_back(size, n);
    };
    events_.adapterError = [](bool reading, int code) {
      return Error::New(std::string(reading ? "read" : "write") + " code " + std::to_string(code));
    };
    opts.dropCount = &dropCount_;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx, opts] {
      Error e = RunFrameLink(ctx, conn_.Client(), pair_.LinkEnd(), opts, events_);
      std::lock_guard lk(mu_);
      result_ = e;
      finished_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the link to end by itself; its error.
  Error Ended(std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, limit, [&] { return finished_; })) << "the link did not end";
    return result_;
  }
  Error Stop() {
    cancel_();
    return Ended();
  }
  void TearDown() override {
    cancel_();
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (runner_.joinable()) runner_.join();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  OneConnection conn_;
  AdapterPair pair_;
  FrameLinkEvents events_;
  std::atomic<uint64_t> dropCount_{0};
  std::atomic<int> alive_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::pair<size_t, uint64_t>> dropped_;
  bool released_ = false;
  bool finished_ = false;
  Error result_;
  CancelFunc cancel_;
  std::thread runner_;
};

// A burst written by the server in one go reaches the adapter whole and in order, with the
// messages no adapter takes dropped and counted; frames from the adapter reach the server in
// order, the runts among them dropped.
// A nudge reaches the attached link at once; one made while no link was attached (a session is
// connected a moment before its link runs) reaches the next link as it attaches, once.
TEST(KeepAliveNudgeTest, ANudgeWithoutALinkWaitsForTheNext) {
  struct Case {
    const char* name;
    std::string steps;  // n: Now, a: Attach, d: Detach
    int pings;
  };
  const Case cases[] = {
      {"attached", "an", 1},
      {"before the link", "na", 1},
      {"several before the link make one ping", "nnna", 1},
      {"kept once only", "nadan", 2},
      {"after the link ended, for the next one", "adna", 1},
      {"none", "ada", 0},
  };
  for (const auto& c : cases) {
    KeepAliveNudge nudge;
    int pings = 0;
    for (char step : c.steps) {
      if (step == 'n') nudge.Now();
      if (step == 'a') nudge.Attach([&pings] { ++pings; });
      if (step == 'd') nudge.Detach();
    }
    EXPECT_EQ(pings, c.pings) << c.name;
  }
}

TEST_F(FrameLinkTest, BurstsBothWaysArriveInOrder) {
  Start();
  constexpr size_t kFrames = 300;
  std::thread burst([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), frame(i, 60 + i % 1400)));
      if (i == 10) {
        ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), ""));
      }
      if (i == 20) {
        ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), std::string(1519, 'x')));
      }
    }
  });
  for (size_t i = 0; i < kFrames; ++i) {
    auto got = pair_.Receive(5s);
    ASSERT_TRUE(got) << "frame " << i << " did not arrive";
    ASSERT_EQ(*got, frame(i, 60 + i % 1400)) << "frame " << i;
  }
  burst.join();
  EXPECT_EQ(dropCount_.load(), 2u);

  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(pair_.Send(frame(i, 14 + i % 1000)));
    if (i % 50 == 0) {
      ASSERT_TRUE(pair_.Send("runt-13-bytes"));
    }
  }
  WsMessage msg;
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(conn_.Server().Read(Context::WithTimeout(Context::Background(), 5s).first, msg))
        << "frame " << i;
    ASSERT_EQ(msg.type, WsMessageType::Binary);
    ASSERT_EQ(msg.data, frame(i, 14 + i % 1000)) << "frame " << i;
  }
  EXPECT_FALSE(Stop());
  std::lock_guard lk(mu_);
  EXPECT_EQ(dropped_, (std::vector<std::pair<size_t, uint64_t>>{{0, 1}, {1519, 2}}));
}

// What a peer sends that the adapter cannot take (shorter than a header, longer than the adapter's
// MTU allows) is dropped and counted; the link stays, and the frames around it arrive in order.
TEST_F(FrameLinkTest, MessagesTheAdapterCannotTakeAreDroppedAndTheLinkStays) {
  FrameLinkOptions o;
  o.maxWrite = MaxAdapterFrame(582, o.maxFrame);
  ASSERT_EQ(o.maxWrite, 600u);
  Start(o);
  struct Message {
    std::string data;
    bool taken;
  } sent[] = {{std::string(1, 'a'), false}, {frame(1, 14), true},   {std::string(13, 'b'), false},
              {frame(2, 600), true},        {frame(3, 601), false}, {frame(4, 60), true},
              {frame(5, 1518), false},      {frame(6, 599), true}};
  for (const auto& m : sent) {
    ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), m.data));
  }
  for (const auto& m : sent) {
    if (!m.taken) continue;
    auto got = pair_.Receive(5s);
    ASSERT_TRUE(got) << "a frame of " << m.data.size() << " bytes did not arrive";
    EXPECT_EQ(*got, m.data);
  }
  EXPECT_FALSE(pair_.Receive(200ms)) << "a message the adapter cannot take reached it";
  EXPECT_EQ(dropCount_.load(), 4u);
  EXPECT_FALSE(Stop());
  std::lock_guard lk(mu_);
  EXPECT_EQ(dropped_, (std::vector<std::pair<size_t, uint64_t>>{{1, 1}, {13, 2}, {1518, 4}}));
}

TEST(FrameLinkLimitTest, MaxAdapterFrame) {
  struct Case {
    int mtu;
    size_t want;
  } cases[] = {{0, 1518}, {-5, 1518}, {576, 594}, {1400, 1418}, {1500, 1518}, {9000, 1518}};
  for (const auto& c : cases) EXPECT_EQ(MaxAdapterFrame(c.mtu, 1518), c.want) << c.mtu;
}

// Counts what a thread managed to push until it finished or was told to give up.
struct Pusher {
  std::atomic<size_t> done{0};
  std::atomic<bool> give_up{false};
  std::thread t;
  // Whether the count stopped moving for a while before reaching `total`.
  bool Stalls(size_t total) {
    size_t last = done.load();
    auto quietSince = std::chrono::steady_clock::now();
    auto end = quietSince + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      size_t now = done.load();
      if (now >= total) return false;
      if (now != last) {
        last = now;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince > 700ms) {
        return true;
      }
    }
    return false;
  }
};

// An adapter that takes nothing pauses the connection's reading: the server's sending stalls
// instead of the link buffering without bound, and once the adapter reads again every frame
// arrives, in order.
TEST_F(FrameLinkTest, ASlowAdapterPausesTheConnection) {
  Start();
  constexpr size_t kFrames = 12000;  // 17 MB: more than every buffer between the two
  Pusher server;
  server.t = std::thread([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (conn_.Server().WriteBinary(Context::Background(), frame(i, 1400))) return;
      ++server.done;
    }
  });
  // On a failed assertion the server's writes are ended, so the thread can be joined.
  ScopeExit joinServer{[&] {
    if (!server.t.joinable()) return;
    (void)conn_.Server().Close(kCloseGoingAway, "");
    server.t.join();
  }};
  EXPECT_TRUE(server.Stalls(kFrames))
      << "the server sent all " << server.done.load() << " frames to an adapter that took none";
  for (size_t i = 0; i < kFrames; ++i) {
    auto got = pair_.Receive(10s);
    ASSERT_TRUE(got) << "frame " << i << " did not arrive";
    ASSERT_EQ(*got, frame(i, 1400)) << "frame " << i;
  }
  server.t.join();
  EXPECT_EQ(server.done.load(), kFrames);
  EXPECT_FALSE(Stop());
}

// A connection that takes nothing pauses reading the adapter: "the system" cannot hand over more
// once the adapter's own queue is full, and once the server reads again every frame arrives.
TEST_F(FrameLinkTest, ASlowConnectionPausesTheAdapter) {
  Start();
  constexpr size_t kFrames = 12000;
  Pusher system;
  system.t = std::thread([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (!pair_.Send(frame(i, 1400))) return;
      ++system.done;
    }
  });
  ScopeExit joinSystem{[&] {
    if (!system.t.joinable()) return;
    pair_.CloseLinkEnd();
    system.t.join();
  }};
  EXPECT_TRUE(system.Stalls(kFrames)) << "the adapter handed over all " << system.done.load()
                                      << " frames to a connection that took none";
  WsMessage msg;
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(conn_.Server().Read(Context::WithTimeout(Context::Background(), 10s).first, msg))
        << "frame " << i;
    ASSERT_EQ(msg.data, frame(i, 1400)) << "frame " << i;
  }
  system.t.join();
  EXPECT_FALSE(Stop());
}

// Past the send limit, a connection that takes nothing fails the link as a stuck write does.
TEST_F(FrameLinkTest, AConnectionStuckPastTheSendLimitFailsTheLink) {
  FrameLinkOptions o;
  o.sendLimit = 300ms;
  Start(o);
  std::thread system([&] {
    for (size_t i = 0; i < 24000 && pair_.Send(frame(i, 1400)); ++i) {
    }
  });
  Error e = Ended(20s);
  pair_.CloseLinkEnd();
  system.join();
  EXPECT_EQ(e.Message(), "sending to the relay: websocket: write: context deadline exceeded");
}

// Text messages go to the control task in order; one that takes its time holds up no frame.
TEST_F(FrameLinkTest, ControlMessagesRunBesideTheFrames) {
  Start();
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "slow"));
  for (size_t i = 0; i < 50; ++i) {
    ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), frame(i)));
  }
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "second"));
  for (size_t i = 0; i < 50; ++i) {
    auto got = pair_.Receive(5s);
    ASSERT_TRUE(got) << "frame " << i << " waited for the control task";
    ASSERT_EQ(*got, frame(i));
  }
  // The control task is held in "slow" (or about to be): "second" waits behind it.
  for (int i = 0; i < 250 && Texts().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Texts(), std::vector<std::string>{"slow"});
  Release();
  for (int i = 0; i < 100 && Texts().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"slow", "second"}));
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "fail"));
  EXPECT_EQ(Ended().Message(), "the control task said stop");
}

// More texts than the control backlog while the control task is busy: reading pauses (a frame
// behind them waits), and once the task has caught up it resumes, and everything arrives in order.
TEST_F(FrameLinkTest, TheControlBacklogPausesReadingUntilItDrains) {
  FrameLinkOptions o;
  o.controlBacklog = 4;
  Start(o);
  std::vector<std::string> sent{"slow"};
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "slow"));
  for (int i = 0; i < 3 * 4; ++i) {
    sent.push_back("text " + std::to_string(i));
    ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), sent.back()));
  }
  ASSERT_FALSE(conn_.Server().WriteBinary(Context::Background(), frame(1)));
  for (int i = 0; i < 250 && Texts().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Texts(), std::vector<std::string>{"slow"});
  EXPECT_FALSE(pair_.Receive(300ms)) << "reading went on past a full backlog";
  Release();
  auto got = pair_.Receive(5s);
  ASSERT_TRUE(got) << "reading never resumed";
  EXPECT_EQ(*got, frame(1));
  for (int i = 0; i < 250 && Texts().size() < sent.size(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Texts(), sent);
  std::lock_guard lk(mu_);
  EXPECT_FALSE(finished_) << result_.Message();
}

TEST_F(FrameLinkTest, TheServersCloseEndsTheLink) {
  Start();
  ASSERT_FALSE(conn_.Server().Close(kCloseNormal, "bye"));
  EXPECT_EQ(Ended().Message(),
            "reading from the relay: websocket: close 1000 (normal closure): bye");
}

// A goodbye followed at once by the close: the link ends with what the goodbye says, even when
// the control task is still busy with an earlier message as the close arrives.
TEST_F(FrameLinkTest, WhatTheServerSaidBeforeClosingIsActedOnFirst) {
  Start();
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "slow"));
  ASSERT_FALSE(conn_.Server().WriteText(Context::Background(), "fail"));
  for (int i = 0; i < 250 && Texts().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Texts(), std::vector<std::string>{"slow"});
  // The client answers the close as it reads it, so its read has ended once this returns.
  ASSERT_FALSE(conn_.Server().Close(kCloseNormal, "bye"));
  std::this_thread::sleep_for(100ms);
  Release();
  EXPECT_EQ(Ended().Message(), "the control task said stop");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"slow", "fail"}));
}

TEST_F(FrameLinkTest, TheAdapterGoingAwayEndsTheLink) {
  Start();
  ASSERT_TRUE(pair_.Send(frame(1)));
  pair_.CloseTestEnd();
  std::string e = Ended().Message();
  EXPECT_EQ(e.rfind("reading from the adapter: read code ", 0), 0u) << e;
}

TEST_F(FrameLinkTest, KeepAlive) {
  FrameLinkOptions o;
  o.keepAlive = 30ms;
  o.pongWait = 100ms;
  Start(o);
  // The server answers pings while it reads.
  std::thread reader([&] {
    WsMessage m;
    while (!conn_.Server().Read(Context::Background(), m)) {
    }
  });
  for (int i = 0; i < 200 && alive_.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(alive_.load(), 3);
  EXPECT_FALSE(Stop());
  (void)conn_.Server().Close(kCloseNormal, "");
  reader.join();
}

TEST_F(FrameLinkTest, AServerThatStopsAnsweringFailsTheKeepAlive) {
  FrameLinkOptions o;
  o.keepAlive = 30ms;
  o.pongWait = 100ms;
  Start(o);  // the server never reads, so it never answers a ping
  EXPECT_EQ(Ended().Message(), "the server stopped answering: websocket: no pong within 100ms");
}

// Stopping while frames flow both ways returns promptly; afterwards nothing more reaches the
// adapter and the link holds no handle of its own any more.
TEST_F(FrameLinkTest, StoppingWithFramesInFlight) {
  Start();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (size_t i = 0; !stop; ++i) {
      if (conn_.Server().WriteBinary(Context::Background(), frame(i, 1000))) return;
    }
  });
  std::thread system([&] {
    for (size_t i = 0; !stop; ++i) {
      if (!pair_.Send(frame(i, 1000))) return;
    }
  });
  std::thread serverReader([&] {
    WsMessage m;
    while (!stop && !conn_.Server().Read(Context::Background(), m)) {
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair_.Receive(5s));
  size_t handlesRunning = AdapterPair::OpenHandles();
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  // What was written before the stop may still be waiting; after it drains, nothing new comes.
  while (pair_.Receive(200ms)) {
  }
  EXPECT_FALSE(pair_.Receive(300ms)) << "a frame reached the adapter after the link stopped";
  if (AdapterPair::kExactHandleCount) {
    EXPECT_EQ(AdapterPair::OpenHandles(), handlesRunning - 1) << "the link's own handle is open";
  }
  stop = true;
  std::thread clientClose([&] { (void)conn_.Client().Close(kCloseNormal, ""); });
  (void)conn_.Server().Close(kCloseNormal, "");
  clientClose.join();
  pair_.CloseLinkEnd();
  server.join();
  system.join();
  serverReader.join();
}

}  // namespace
}  // namespace orv::net
