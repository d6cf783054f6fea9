#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "net/http.h"
#include "net/testing/direct_client.h"
#include "net/testing/raw_server.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and returns everything the server answers before closing.
std::string rawExchange(int port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(HttpServerTest, RefusesOversizeAndMalformedRequests) {
  auto server =
      HttpServer::Start({.maxBodyBytes = 100, .maxHeaderBytes = 1024}, [](ServerRequest&) {
        return ServerResponse{200, {}, "ok"};
      });
  ASSERT_TRUE(server) << server.error().Message();
  int port = (*server)->Port();
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"fine", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(port, c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.name;
  }
}

TEST(HttpServerTest, HandlersRunConcurrently) {
  std::atomic<int> inside{0}, most{0};
  auto server = HttpServer::Start({}, [&](ServerRequest&) {
    int now = ++inside;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(100ms);
    --inside;
    return ServerResponse{200, {}, "ok"};
  });
  ASSERT_TRUE(server);
  auto client = testing::DirectClient();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = client->Do(Context::Background(), {"GET", (*server)->BaseUrl() + "/"});
      EXPECT_TRUE(r && r->status == 200);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 4);
}

TEST(HttpServerTest, HeadAnswersCarryNoBody) {
  auto server = HttpServer::Start({}, [](ServerRequest&) {
    return ServerResponse{200, {{"Content-Type", "text/plain"}}, "twelve bytes"};
  });
  ASSERT_TRUE(server);
  std::string answer =
      rawExchange((*server)->Port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("Content-Length: 12\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
}

TEST(HttpServerTest, CloseEndsWebSocketsAndWaitsForHandlers) {
  std::atomic<bool> handlerDone{false};
  std::atomic<bool> readFailed{false};
  auto server = HttpServer::Start({}, [&](ServerRequest& r) {
    auto ws = r.AcceptWebSocket({});
    if (ws) {
      WsMessage m;
      readFailed = static_cast<bool>((*ws)->Read(Context::Background(), m));
    }
    handlerDone = true;
    return ServerResponse{};
  });
  ASSERT_TRUE(server);
  auto client = testing::DirectClient();
  std::string url = "ws" + (*server)->BaseUrl().substr(4) + "/";
  auto ws = client->DialWebSocket(Context::Background(), url, {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  auto start = Clock::now();
  (*server)->Close();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(handlerDone);
  EXPECT_TRUE(readFailed);
  auto m = (*ws)->Read(Context::Background());
  EXPECT_FALSE(m);
}

TEST(HttpServerTest, ListenFailuresAreErrors) {
  auto first = HttpServer::Start({}, [](ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(first);
  auto second = HttpServer::Start({.address = (*first)->Address()},
                                  [](ServerRequest&) { return ServerResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "listen tcp " + (*first)->Address() + ": bind: address already in use");
  auto bad = HttpServer::Start({.certFile = "/nonexistent.pem", .keyFile = "/nonexistent.key"},
                               [](ServerRequest&) { return ServerResponse{}; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("loading the certificate /nonexistent.pem: ", 0), 0u);
}

}  // namespace
}  // namespace orv::net
