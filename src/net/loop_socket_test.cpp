#include "net/loop_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "net/server.h"
#include "net/testing/direct_client.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// Answers every message on the loop by appending it back, with one flush per turn, and records
// how its calls arrived.
struct Echo : LoopSocket::Handler {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error endErr;
  std::atomic<int> offLoop{0};  // calls made elsewhere than on the connection's loop
  std::atomic<int> calls{0};
  std::shared_ptr<LoopSocket> sock;  // set before the handler is attached

  void OnMessage(bool text, std::string_view data) override {
    ++calls;
    if (!sock->OnLoop()) ++offLoop;
    EXPECT_TRUE(sock->Append(!text, data));
    sock->Flush();
  }
  void OnReadEnded(Error err) override {
    ++calls;
    std::lock_guard lk(mu);
    ended = true;
    endErr = std::move(err);
    cv.notify_all();
  }
  void OnFlushed(bool) override { ++calls; }
};

// A server whose one connection is driven by a handler of type H (which has a `sock`), and a
// client connected to it.
template <class H = Echo>
struct Fixture {
  std::shared_ptr<H> echo = std::make_shared<H>();
  std::shared_ptr<WebSocket> serverWs;  // set before the handler is attached
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<WebSocket> client;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // the handler may detach and return

  explicit Fixture(bool dropBeforeAttach = false) {
    auto s = HttpServer::Start({}, [this, dropBeforeAttach](ServerRequest& r) {
      auto ws = r.AcceptWebSocket({});
      if (!ws) return ServerResponse{500};
      serverWs = *ws;
      echo->sock = LoopSocket::Open(*ws);
      if (dropBeforeAttach) echo->sock->Drop();
      echo->sock->Attach(echo);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      echo->sock->Detach();
      return ServerResponse{};
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    std::string url = "ws" + server->BaseUrl().substr(4) + "/";
    auto ws = testing::DirectClient()->DialWebSocket(Context::Background(), url, {}, {});
    EXPECT_TRUE(ws) << ws.error().Message();
    client = *ws;
  }
  ~Fixture() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    server->Close();
  }
};

TEST(LoopSocketTest, MessagesReachTheHandlerOnTheLoopAndAppendsGoOutInOrder) {
  Fixture<> f;
  ASSERT_TRUE(f.client);
  constexpr int kCount = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      std::string m = "message " + std::to_string(i) + std::string(i % 700, 'x');
      Error e = i % 10 == 0 ? f.client->WriteText(Context::Background(), m)
                            : f.client->WriteBinary(Context::Background(), m);
      ASSERT_FALSE(e) << e.Message();
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = f.client->Read(Context::Background());
    ASSERT_TRUE(m) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data, "message " + std::to_string(i) + std::string(i % 700, 'x'));
    EXPECT_EQ(m->type, i % 10 == 0 ? WsMessageType::Text : WsMessageType::Binary) << i;
  }
  writer.join();
  EXPECT_EQ(f.echo->offLoop.load(), 0);
  (void)f.client->Close(kCloseNormal, "bye");
  std::unique_lock lk(f.echo->mu);
  ASSERT_TRUE(f.echo->cv.wait_for(lk, 5s, [&] { return f.echo->ended; }));
  EXPECT_EQ(CloseStatus(f.echo->endErr), kCloseNormal) << f.echo->endErr.Message();
}

#ifdef ORV_LOOP_CHECKS
// A loop-only call made from another thread (here the test's) stops the program at once, naming
// the call, rather than racing the loop for the connection's state.
TEST(LoopSocketDeathTest, ALoopOnlyCallOffTheLoopStopsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture<> f;
  ASSERT_TRUE(f.client);
  // An answer shows the handler attached.
  ASSERT_FALSE(f.client->WriteBinary(Context::Background(), std::string_view("ping")));
  ASSERT_TRUE(f.client->Read(Context::Background()));
  EXPECT_DEATH((void)f.echo->sock->Append(true, "x"),
               "Append is for the connection's event loop only");
  EXPECT_DEATH(f.echo->sock->ResumeRead(), "ResumeRead is for the connection's event loop only");
}
#endif

TEST(LoopSocketTest, WhenSentRunsOnceTheAppendedBytesAreWrittenAndDetachSilencesTheHandler) {
  Fixture<> f;
  ASSERT_TRUE(f.client);
  // Wait until the socket is attached.
  ASSERT_FALSE(f.client->WriteBinary(Context::Background(), std::string_view("ping")));
  ASSERT_TRUE(f.client->Read(Context::Background()));

  std::promise<bool> sent;
  auto sock = f.echo->sock;
  sock->Post([&] {
    EXPECT_TRUE(sock->OnLoop());
    EXPECT_TRUE(sock->Append(false, "goodbye"));
    sock->Flush();
    sock->WhenSent([&](bool ok) { sent.set_value(ok); });
  });
  auto fut = sent.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(sock->OnLoop());
  auto m = f.client->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "goodbye");

  sock->Detach();
  int before = f.echo->calls.load();
  ASSERT_FALSE(f.client->WriteBinary(Context::Background(), std::string_view("unheard")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.echo->calls.load(), before);
}

// Takes messages without answering; on the first one it pauses reading or drops the connection.
struct Stopper : LoopSocket::Handler {
  enum class Mode { Pause, DropInHandler };
  std::atomic<Mode> mode{Mode::Pause};  // set by the test before its first message
  std::shared_ptr<LoopSocket> sock;
  std::mutex mu;
  std::condition_variable cv;
  int messages = 0;
  int ends = 0;
  Error endErr;

  void OnMessage(bool, std::string_view) override {
    std::lock_guard lk(mu);
    ++messages;
    cv.notify_all();
    if (mode == Mode::DropInHandler) {
      // The connection goes while this message is being handled: no read follows it.
      sock->Drop();
      return;
    }
    sock->PauseRead();
  }
  void OnReadEnded(Error err) override {
    std::lock_guard lk(mu);
    ++ends;
    endErr = std::move(err);
    cv.notify_all();
  }
  void OnFlushed(bool) override {}
};

// However the connection is closed or cut, a handler with no read in flight (it paused, or the
// end came between two reads) hears once that reading has ended: a handler that waits for that
// to let go of the connection is not left waiting.
TEST(LoopSocketTest, ReadingEndsForAHandlerWithNoReadInFlight) {
  struct Case {
    const char* name;
    Stopper::Mode mode;
    bool close;                 // the server closes (with the handshake) rather than drops
    bool beforeAttach = false;  // ... before the handler is attached
  };
  const Case cases[] = {
      {"paused, then closed", Stopper::Mode::Pause, true},
      {"paused, then dropped", Stopper::Mode::Pause, false},
      {"dropped while a message is handled", Stopper::Mode::DropInHandler, false},
      {"dropped before the handler is attached", Stopper::Mode::Pause, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<Stopper> f(c.beforeAttach);
    ASSERT_TRUE(f.client);
    f.echo->mode = c.mode;
    if (!c.beforeAttach) {
      ASSERT_FALSE(f.client->WriteBinary(Context::Background(), std::string_view("one")));
      std::unique_lock lk(f.echo->mu);
      ASSERT_TRUE(f.echo->cv.wait_for(lk, 5s, [&] { return f.echo->messages > 0; }));
    }
    if (c.mode == Stopper::Mode::Pause && !c.beforeAttach) {
      if (c.close) {
        // The client answers the close; Close then lets go of the connection.
        std::thread answer([&] { (void)f.client->Read(Context::Background()); });
        (void)f.serverWs->Close(kCloseNormal, "");
        answer.join();
      } else {
        f.echo->sock->Drop();
      }
    }
    std::unique_lock lk(f.echo->mu);
    if (!f.echo->cv.wait_for(lk, 5s, [&] { return f.echo->ends > 0; })) {
      ADD_FAILURE() << "the handler never heard that reading ended";
      continue;
    }
    EXPECT_EQ(f.echo->endErr.Message(), "websocket: use of closed network connection");
    lk.unlock();
    std::this_thread::sleep_for(50ms);
    lk.lock();
    EXPECT_EQ(f.echo->ends, 1);
    EXPECT_EQ(f.echo->messages, c.beforeAttach ? 0 : 1);
  }
}

}  // namespace
}  // namespace orv::net
