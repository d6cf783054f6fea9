#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/scope.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testing/connect_proxy.h"
#include "net/testing/direct_client.h"
#include "net/testing/raw_server.h"
#include "net/testing/test_certs.h"
#include "test_support/tempdir.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::DirectClient;
using testing::DirectOptions;
using testing::RawConn;
using testing::RawServer;

// A WebSocket server built on the library's server side. /echo echoes every message back;
// /close/N reads one message and closes with code N and reason "bye"; /sink counts what it reads.
class WsServer {
 public:
  explicit WsServer(ServerOptions opts = {}) {
    auto s = HttpServer::Start(std::move(opts), [this](ServerRequest& r) { return handle(r); });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  std::string Url(const std::string& path) const {
    std::string base = server_->BaseUrl();
    return "ws" + base.substr(4) + path;
  }
  Headers LastHeaders() {
    std::lock_guard lk(mu_);
    return lastHeaders_;
  }
  std::vector<WsMessage> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  Error LastReadError() {
    std::lock_guard lk(mu_);
    return lastError_;
  }
  void Close() { server_->Close(); }

 private:
  ServerResponse handle(ServerRequest& r) {
    {
      std::lock_guard lk(mu_);
      lastHeaders_ = r.headers;
    }
    if (r.target == "/forbidden") return {403, {{"Content-Type", "text/plain"}}, "go away"};
    if (r.target == "/html") return {200, {{"Content-Type", "text/html"}}, "<html>hello</html>"};
    auto ws = r.AcceptWebSocket({.readLimit = 1u << 20});
    if (!ws) return {500, {}, ws.error().Message()};
    auto conn = *ws;
    WsMessage m;
    for (;;) {
      Error e = conn->Read(Context::Background(), m);
      if (e) {
        std::lock_guard lk(mu_);
        lastError_ = e;
        break;
      }
      {
        std::lock_guard lk(mu_);
        received_.push_back(m);
      }
      if (r.target.rfind("/close/", 0) == 0) {
        (void)conn->Close(std::stoi(r.target.substr(7)), "bye");
        break;
      }
      if (r.target == "/echo") {
        Error we = m.type == WsMessageType::Text ? conn->WriteText(Context::Background(), m.data)
                                                 : conn->WriteBinary(Context::Background(), m.data);
        if (we) break;
      }
    }
    return {};
  }

  std::mutex mu_;
  Headers lastHeaders_;
  std::vector<WsMessage> received_;
  Error lastError_;
  std::unique_ptr<HttpServer> server_;
};

TEST(WebSocketTest, EchoesTextAndBinaryWithTheCallersHeaders) {
  WsServer server;
  auto client = DirectClient();
  Headers headers = {{"Authorization", "Bearer tok"},
                     {"User-Agent", "Mozilla/5.0 test"},
                     {"Origin", "http://example.test"},
                     {"Accept-Language", "en-US,en;q=0.9"}};
  auto ws = client->DialWebSocket(Context::Background(), server.Url("/echo"), headers, {});
  ASSERT_TRUE(ws) << ws.error().Message();

  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "hello"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, WsMessageType::Text);
  EXPECT_EQ(m->data, "hello");

  std::vector<std::uint8_t> frame(1400);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  ASSERT_FALSE((*ws)->WriteBinary(Context::Background(), frame));
  m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, WsMessageType::Binary);
  EXPECT_EQ(m->data, std::string(frame.begin(), frame.end()));

  // The caller's headers follow the handshake's own, in the caller's order; no subprotocol or
  // compression is asked for.
  Headers seen = server.LastHeaders();
  std::vector<std::string> names;
  for (const auto& [k, v] : seen) names.push_back(k);
  std::vector<std::string> want = {
      "Host",          "Upgrade",    "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
      "Authorization", "User-Agent", "Origin",     "Accept-Language"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(HeaderValue(seen, "Authorization"), "Bearer tok");
  EXPECT_FALSE(HeaderValue(seen, "Sec-WebSocket-Extensions"));
  EXPECT_FALSE(HeaderValue(seen, "Sec-WebSocket-Protocol"));
  EXPECT_FALSE((*ws)->Close(kCloseNormal, ""));
}

TEST(WebSocketTest, RefusedHandshakeKeepsTheServersAnswer) {
  WsServer server;
  auto client = DirectClient();
  struct Case {
    const char* path;
    int status;
    const char* statusText;
    const char* body;
  } cases[] = {
      {"/forbidden", 403, "403 Forbidden", "go away"},
      {"/html", 200, "200 OK", "<html>hello</html>"},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    auto ws = client->DialWebSocket(Context::Background(), server.Url(c.path), {}, {}, &answer);
    ASSERT_FALSE(ws) << c.path;
    EXPECT_EQ(ws.error().Message(), "websocket: bad handshake");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.statusText, c.statusText);
    EXPECT_EQ(answer.body, c.body);
  }
  // No answer at all: the response stays empty.
  HttpResponse answer;
  answer.status = 99;
  auto ws = client->DialWebSocket(Context::Background(), "ws://127.0.0.1:1/x", {}, {}, &answer);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(answer.status, 0);
}

TEST(WebSocketTest, CloseStatusReachesTheOtherSide) {
  WsServer server;
  auto client = DirectClient();
  auto ws = client->DialWebSocket(Context::Background(), server.Url("/close/4001"), {}, {});
  ASSERT_TRUE(ws);
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "go"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: close 4001: bye");
  EXPECT_EQ(CloseStatus(m.error()), 4001);
  EXPECT_EQ(CloseStatus(Wrap(m.error(), "reading from the relay")), 4001);
  EXPECT_EQ((*ws)->CloseCode(), 4001);
  EXPECT_EQ((*ws)->CloseReason(), "bye");
  // Every later read gives the same error.
  EXPECT_EQ((*ws)->Read(Context::Background()).error().Message(), "websocket: close 4001: bye");

  auto ws2 = client->DialWebSocket(Context::Background(), server.Url("/sink"), {}, {});
  ASSERT_TRUE(ws2);
  EXPECT_FALSE((*ws2)->Close(kCloseGoingAway, "leaving"));
  EXPECT_FALSE((*ws2)->Close(kCloseGoingAway, "again"));  // harmless
  for (int i = 0; i < 100 && !server.LastReadError(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.LastReadError().Message(), "websocket: close 1001 (going away): leaving");
  EXPECT_EQ(CloseStatus(server.LastReadError()), 1001);
  EXPECT_EQ(CloseStatus(Error::New("websocket: close 1000 (normal closure)")), -1);
}

TEST(WebSocketTest, BadMessagesBecomeErrors) {
  struct Case {
    const char* name;
    int opcode;
    std::string payload;
    size_t readLimit;
    std::string want;
    int peerCode;  // the close status the client sends
  } cases[] = {
      {"over the read limit", 2, std::string(2000, 'x'), 1000,
       "websocket: read limit exceeded: a message is over 1000 bytes", 1009},
      {"invalid UTF-8", 1, "ok \xff\xfe", 1000, "websocket: invalid UTF-8 in text message", 1007},
      {"reserved opcode", 3, "x", 1000,
       "websocket: protocol error: the WebSocket frame contained an illegal opcode", 1002},
  };
  // A sound peer answers the client's close frame and ends the connection; a silent one is ended
  // by the client's close limit. On Windows ending it that way fails the pending receive, and the
  // failure is reported instead of the reason: there only the sound peer is checked.
#ifdef _WIN32
  const bool silentPeers[] = {false};
#else
  const bool silentPeers[] = {false, true};
#endif
  for (bool silent : silentPeers)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (silent ? ", silent peer" : ""));
      int opcode = c.opcode;
      std::string payload = c.payload;
      std::atomic<int> peerClose{0};
      RawServer raw([&, opcode, payload, silent](RawConn& conn) {
        std::string head = conn.ReadHead();
        conn.AcceptWebSocket(head);
        conn.WriteFrame(opcode, payload);
        if (auto f = conn.ReadFrame(); f && f->opcode == 8 && f->payload.size() >= 2) {
          peerClose = (static_cast<unsigned char>(f->payload[0]) << 8) |
                      static_cast<unsigned char>(f->payload[1]);
          if (!silent) {
            conn.WriteFrame(8, f->payload.substr(0, 2));
            conn.Close();
            return;
          }
        }
        conn.Sleep(2s);
      });
      auto client = DirectClient();
      auto ws = client->DialWebSocket(Context::Background(), "ws://" + raw.Address() + "/", {},
                                      {.readLimit = c.readLimit, .closeTimeout = 200ms});
      ASSERT_TRUE(ws) << ws.error().Message();
      auto m = (*ws)->Read(Context::Background());
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.want);
      EXPECT_EQ(CloseStatus(m.error()), -1);
      for (int i = 0; i < 100 && peerClose == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(peerClose.load(), c.peerCode);
      (*ws)->Close(kCloseNormal, "");
    }
}

TEST(WebSocketTest, ReadLimitCanBeSetAfterTheDial) {
  RawServer raw([](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    conn.WriteFrame(2, std::string(600, 'a'));
    conn.WriteFrame(2, std::string(300, 'b'));
    if (auto f = conn.ReadFrame(); f && f->opcode == 8) {
      conn.WriteFrame(8, f->payload.substr(0, 2));
      conn.Close();
    }
  });
  auto ws = DirectClient()->DialWebSocket(Context::Background(), "ws://" + raw.Address() + "/", {},
                                          {.closeTimeout = 200ms});
  ASSERT_TRUE(ws);
  (*ws)->SetReadLimit(500);
  auto m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded: a message is over 500 bytes");
}

TEST(WebSocketTest, PingWaitsForItsPong) {
  WsServer server;
  auto client = DirectClient();
  auto ws = client->DialWebSocket(Context::Background(), server.Url("/echo"), {}, {});
  ASSERT_TRUE(ws);
  // Pongs are seen by the reader.
  std::thread reader([&] {
    WsMessage m;
    while (!(*ws)->Read(Context::Background(), m)) {
    }
  });
  EXPECT_FALSE((*ws)->Ping(Context::Background(), 2s));
  EXPECT_FALSE((*ws)->Ping(Context::Background(), 2s));
  (*ws)->Close(kCloseNormal, "");
  reader.join();

  // A peer that never answers.
  RawServer silent([](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    conn.Sleep(5s);
  });
  auto quiet =
      client->DialWebSocket(Context::Background(), "ws://" + silent.Address() + "/", {}, {});
  ASSERT_TRUE(quiet);
  std::thread quietReader([&] {
    WsMessage m;
    while (!(*quiet)->Read(Context::Background(), m)) {
    }
  });
  auto start = Clock::now();
  Error e = (*quiet)->Ping(Context::Background(), 200ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(e.Message(), "websocket: no pong within 200ms");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1s);
  (*quiet)->Close(kCloseNormal, "");
  quietReader.join();
}

// Writes are queued and reads run ahead: neither may reorder or lose a message, and a close goes
// out only after everything written before it.
TEST(WebSocketTest, OrderIsKeptAndTheCloseComesLast) {
  WsServer server;
  auto client = DirectClient();
  constexpr int kCount = 500;  // several times the queues' depth
  auto message = [](int i) { return std::to_string(i) + ":" + std::string(i % 1500, 'm'); };

  auto echo = client->DialWebSocket(Context::Background(), server.Url("/echo"), {}, {});
  ASSERT_TRUE(echo);
  // The writer ends on every way out of the reading below, a failed assertion included: its
  // context ends the write it waits in, and it is joined before anything it uses goes.
  auto [writing, stopWriting] = Context::WithCancel(Context::Background());
  std::thread writer([&, writing] {
    for (int i = 0; i < kCount; ++i) {
      if (Error e = (*echo)->WriteBinary(writing, message(i))) {
        ADD_FAILURE() << "write " << i << ": " << e.Message();
        return;
      }
    }
  });
  ScopeExit joinWriter([&] {
    stopWriting();
    writer.join();
  });
  WsMessage m;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE((*echo)->Read(Context::Background(), m)) << i;
    ASSERT_EQ(m.data, message(i));
  }

  auto sink = client->DialWebSocket(Context::Background(), server.Url("/sink"), {}, {});
  ASSERT_TRUE(sink);
  for (int i = 0; i < kCount; ++i)
    ASSERT_FALSE((*sink)->WriteText(Context::Background(), message(i)));
  EXPECT_FALSE((*sink)->Close(kCloseNormal, "done"));
  for (int i = 0; i < 300 && !server.LastReadError(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.LastReadError().Message(), "websocket: close 1000 (normal closure): done");
  auto got = server.Received();
  ASSERT_EQ(got.size(), static_cast<size_t>(2 * kCount));  // the echoed ones, then the sunk ones
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[kCount + i].data, message(i)) << i;
}

// Lengths on both sides of each length encoding (7-bit, 16-bit, 64-bit), masked from the client
// and unmasked back from the server, in one batch.
TEST(WebSocketTest, EveryLengthEncodingRoundTrips) {
  WsServer server;
  auto ws = DirectClient()->DialWebSocket(Context::Background(), server.Url("/echo"), {}, {});
  ASSERT_TRUE(ws);
  const size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 300001};
  auto message = [](size_t n) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    return m;
  };
  for (size_t n : sizes) {
    ASSERT_FALSE((*ws)->WriteBinary(Context::Background(), message(n)));
    ASSERT_FALSE((*ws)->WriteText(Context::Background(), message(n)));
  }
  for (size_t n : sizes) {
    for (auto type : {WsMessageType::Binary, WsMessageType::Text}) {
      WsMessage m;
      ASSERT_FALSE((*ws)->Read(Context::Background(), m)) << n;
      EXPECT_EQ(m.type, type) << n;
      EXPECT_EQ(m.data, message(n)) << n;
    }
  }
}

// Messages that arrive together reach a waiting reader at once, even while the one after them is
// still incomplete: the server sends its rest only after the reader has answered.
TEST(WebSocketTest, ABurstReachesTheReaderBeforeWhatFollowsIt) {
  // Larger than the protocol reader's own buffer, so that the tail of the burst stays in ours.
  auto message = [](char c) { return std::string(3000, c); };
  RawServer server([&](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    auto frame = [](const std::string& p) {  // binary, unmasked, 16-bit length
      return std::string{'\x82', 126, static_cast<char>(p.size() >> 8),
                         static_cast<char>(p.size() & 0xff)} +
             p;
    };
    std::string burst = frame(message('a')) + frame(message('b')) + frame(message('c'));
    std::string last = frame(message('d'));
    conn.Sleep(100ms);  // the reader is asleep by now, not just checking again
    conn.Write(burst + last.substr(0, 500));
    if (!conn.ReadFrame()) return;  // the reader's answer
    conn.Write(last.substr(500));
    conn.Sleep(2s);
  });
  auto ws = DirectClient()->DialWebSocket(Context::Background(), "ws://" + server.Address() + "/",
                                          {}, {});
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  WsMessage m;
  for (char c : {'a', 'b', 'c'}) {
    ASSERT_FALSE((*ws)->Read(ctx, m)) << c;
    EXPECT_EQ(m.data, message(c));
  }
  ASSERT_FALSE((*ws)->WriteText(ctx, "got them"));
  ASSERT_FALSE((*ws)->Read(ctx, m));
  EXPECT_EQ(m.data, message('d'));
}

TEST(WebSocketTest, WritersFromManyThreadsAreSerialised) {
  WsServer server;
  auto client = DirectClient();
  auto ws = client->DialWebSocket(Context::Background(), server.Url("/sink"), {}, {});
  ASSERT_TRUE(ws);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string msg(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) {
        Error e = t % 2 ? (*ws)->WriteBinary(Context::Background(), msg)
                        : (*ws)->WriteText(Context::Background(), msg);
        ASSERT_FALSE(e) << e.Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 200 && server.Received().size() < kThreads * kEach; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto got = server.Received();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::map<char, int> counts;
  for (const auto& m : got) {
    char c = m.data[0];
    int t = c - 'a';
    EXPECT_EQ(m.data, std::string(100 + t * 50, c));
    EXPECT_EQ(m.type, t % 2 ? WsMessageType::Binary : WsMessageType::Text);
    ++counts[c];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<char>('a' + t)], kEach);
}

TEST(WebSocketTest, AWriteLimitEndsAWriteThePeerNeverTakes) {
#ifdef _WIN32
  // Under Wine a send blocked on a peer that stops reading is not released when the socket is
  // closed, so the connection's network thread never finishes.
  GTEST_SKIP() << "a write blocked on a peer that stops reading is not released under Wine";
#endif
  RawServer stuck([](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    conn.Sleep(10s);  // reads nothing: the socket buffers fill up
  });
  auto ws = DirectClient()->DialWebSocket(Context::Background(), "ws://" + stuck.Address() + "/",
                                          {}, {.closeTimeout = 200ms});
  ASSERT_TRUE(ws);
  std::vector<std::uint8_t> frame(60000, 0xab);
  Error err;
  auto start = Clock::now();
  for (int i = 0; i < 2000 && !err; ++i) {
    err = (*ws)->WriteBinary(Context::Background(), frame, 200ms);
  }
  ASSERT_TRUE(err) << "the writes never blocked";
  EXPECT_EQ(err.Message(), "websocket: write: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 8s);
  // The interrupted connection cannot be used any more: later writes fail the same way.
  EXPECT_EQ((*ws)->WriteText(Context::Background(), "x").Message(), err.Message());
}

// A peer that sends pings and never reads must not make the client hold its pongs without bound:
// once the unsent backlog is full the client stops receiving, and the peer's sends stall.
TEST(WebSocketTest, APingFloodFromAPeerThatNeverReadsStalls) {
#ifdef _WIN32
  GTEST_SKIP() << "a write blocked on a peer that stops reading is not released under Wine";
#endif
  constexpr size_t kFlood = 48u << 20;
  std::atomic<size_t> sent{0};
  RawServer flood([&](RawConn& conn) {
    if (!conn.AcceptWebSocket(conn.ReadHead())) return;
    const std::string payload(125, 'p');
    while (sent.load() < kFlood && conn.WriteFrame(0x9, payload)) sent += 2 + payload.size();
  });
  auto ws = DirectClient()->DialWebSocket(Context::Background(), "ws://" + flood.Address() + "/",
                                          {}, {.closeTimeout = 200ms});
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread reader([&ws, c = ctx] {
    WsMessage m;
    (void)(*ws)->Read(c, m);
  });
  // Until the flood is all sent or has stopped moving for a second.
  size_t last = 0;
  for (auto still = 0ms, waited = 0ms; still < 1s && waited < 30s && sent.load() < kFlood;
       waited += 100ms) {
    std::this_thread::sleep_for(100ms);
    size_t now = sent.load();
    still = now == last ? still + 100ms : 0ms;
    last = now;
  }
  // What stalls is the socket buffers' worth (a few MiB on loopback), not the flood.
  EXPECT_LT(sent.load(), kFlood / 2);
  cancel();
  reader.join();
  (void)(*ws)->Close(kCloseNormal, "");
}

TEST(WebSocketTest, CancellingOrClosingEndsABlockedRead) {
  // The peer says nothing for this long; a read that ends sooner was ended by our side.
  constexpr auto kSilence = 5s;
  RawServer silent([&](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    conn.Sleep(kSilence);
  });
  auto client = DirectClient();
  std::string url = "ws://" + silent.Address() + "/";

  auto ws = client->DialWebSocket(Context::Background(), url, {}, {});
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<Clock::time_point> cancelledAt{};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    cancel();
  });
  auto m = (*ws)->Read(ctx);
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrCanceled));
  EXPECT_EQ(m.error().Message(), "websocket: read: context canceled");
  EXPECT_LT(returnedAt - cancelledAt.load(), kSilence / 2);
  // The interrupted connection cannot be used any more.
  EXPECT_EQ((*ws)->WriteText(Context::Background(), "x").Message(),
            "websocket: use of closed network connection");

  auto ws2 = client->DialWebSocket(Context::Background(), url, {}, {.closeTimeout = 200ms});
  ASSERT_TRUE(ws2);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*ws2)->Close(kCloseNormal, "");
  });
  auto start = Clock::now();
  m = (*ws2)->Read(Context::Background());
  closer.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: use of closed network connection");
  EXPECT_LT(Clock::now() - start, kSilence / 2);
}

TEST(WebSocketTest, DialFailures) {
  constexpr auto kSilence = 5s;  // the server never answers within it
  RawServer silent([&](RawConn& conn) {
    conn.ReadHead();
    conn.Sleep(kSilence);
  });
  HttpOptions o = DirectOptions();
  o.responseHeaderTimeout = 200ms;
  auto client = DirectClient(o);
  auto ws = client->DialWebSocket(Context::Background(), "ws://" + silent.Address() + "/", {}, {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "net/http: timeout awaiting response headers");

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  client = DirectClient();
  auto start = Clock::now();
  ws = client->DialWebSocket(ctx, "ws://" + silent.Address() + "/", {}, {});
  ASSERT_FALSE(ws);
  EXPECT_TRUE(Is(ws.error(), ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, kSilence / 2);

  ws = client->DialWebSocket(Context::Background(), "http://" + silent.Address() + "/", {}, {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "websocket: unsupported scheme \"http\"");
}

TEST(WebSocketTest, SecureSocketsVerifiedAndThroughAProxy) {
  TempDir dir;
  auto files =
      testing::WriteTestCerts(dir.path(), "server", {.dnsNames = {"localhost", "upstream.test"}});
  ASSERT_TRUE(files);
  WsServer server({.certFile = files->certFile, .keyFile = files->keyFile});
  std::string url = server.Url("/echo");
  ASSERT_EQ(url.rfind("wss://", 0), 0u);

  HttpOptions o = DirectOptions();
  o.rootCAFile = files->caFile;
  auto ws = DirectClient(o)->DialWebSocket(Context::Background(), url, {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteBinary(Context::Background(), "secure"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "secure");

  auto unverified = DirectClient()->DialWebSocket(Context::Background(), url, {}, {});
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().Message(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  testing::ConnectProxy proxy;
  o.proxy = ProxyConfig{"", proxy.Url(), ""};
  std::string viaName = "wss://upstream.test:" + url.substr(url.rfind(':') + 1);
  ws = DirectClient(o)->DialWebSocket(Context::Background(), viaName, {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "tunnelled"));
  m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "tunnelled");
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0].rfind("CONNECT upstream.test:", 0), 0u);
  // Ends the tunnel from both sides before the proxy goes away: its threads block in receives
  // that only the ends of the connection can end everywhere.
  (*ws)->Close(kCloseNormal, "");
}

}  // namespace
}  // namespace orv::net
