/*
 * Exercises TcpConn and TcpListener over real loopback sockets, with port 0 so that the system
 * picks a free port. The tests cover data in both directions, the exact text of dial errors, and
 * blocked calls ended by Close or a cancelled context. A blocked call stays on the test's own
 * thread while a helper thread ends it after a short sleep. Result is true on success while Error
 * is true on failure, so the checks on Write read the opposite way round from those on ListenTCP
 * and DialTCP.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::net {
namespace {

using namespace std::chrono_literals;

// Gathers at least `want` bytes, since one Read may return any part of what was sent. An error
// ends the loop and the shorter string is returned, so the caller's comparison fails and shows how
// much arrived.
std::string readAll(TcpConn& c, size_t want) {
  std::string out;
  uint8_t buf[64];
  while (out.size() < want) {
    auto n = c.Read(Context::Background(), buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(TcpConnTest, CarriesBytesBothWaysAndReportsTheEndOfStream) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  std::unique_ptr<TcpConn> server;
  std::thread acceptor([&] { server = std::move((*l)->Accept(Context::Background()).value()); });
  auto c = DialTCP(Context::Background(), (*l)->Address(), 5s);
  ASSERT_TRUE(c) << c.error().Message();
  // The acceptor thread assigns `server`, so it may be looked at only after this join.
  acceptor.join();
  ASSERT_TRUE(server);
  EXPECT_EQ((*c)->RemoteAddress(), (*l)->Address());
  EXPECT_EQ(server->RemoteAddress(), (*c)->LocalAddress());

  ASSERT_FALSE((*c)->Write(Context::Background(), "hello"));
  EXPECT_EQ(readAll(*server, 5), "hello");
  std::string big(200000, 'x');  // more than one socket buffer's worth
  // The write needs a thread of its own: it cannot finish until the other end drains the socket,
  // which readAll does below in pieces of at most 64 bytes, so 3125 reads or more.
  std::thread writer([&] { EXPECT_FALSE(server->Write(Context::Background(), big)); });
  EXPECT_EQ(readAll(**c, big.size()), big);
  writer.join();

  server->Close();
  uint8_t buf[8];
  auto n = (*c)->Read(Context::Background(), buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(ErrEOF)) << n.error().Message();
}

TEST(TcpConnTest, DialErrorsNameTheAddress) {
  // Binding and then closing yields an address where nothing listens, which makes the refusal
  // predictable.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Address();
  (*l)->Close();
  auto refused = DialTCP(Context::Background(), addr, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp " + addr + ": connect: connection refused");

  // Each entry fails while the address is parsed. 65536 is one past the largest port, and the
  // double colon in the last message is the address's own colon followed by the separator.
  const std::pair<const char*, const char*> bad[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"localhost:22", "dial tcp: address localhost:22: not a numeric IP address"},
      {"127.0.0.1:65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:", "dial tcp: address 127.0.0.1:: invalid port"},
  };
  for (auto [in, want] : bad) {
    auto r = DialTCP(Context::Background(), in, 5s);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A connected pair on loopback.
struct Pair {
  // Members are initialised in this order, which the later ones depend on. Dialling before Accept
  // works because the system completes the connection in the listener's queue.
  std::unique_ptr<TcpListener> l = ListenTCP("127.0.0.1:0").value();
  std::unique_ptr<TcpConn> client = DialTCP(Context::Background(), l->Address(), 5s).value();
  std::unique_ptr<TcpConn> server = l->Accept(Context::Background()).value();
};

TEST(TcpConnTest, CloseAndContextEndABlockedRead) {
  {
    Pair p;
    // The pause gives the Read below time to block before Close arrives.
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      p.client->Close();
    });
    uint8_t buf[8];
    auto n = p.client->Read(Context::Background(), buf);
    // Join before the assertions: ASSERT_FALSE returns from the test on failure, and destroying a
    // thread still joinable would terminate the process.
    closer.join();
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find("use of closed network connection"), std::string::npos)
        << n.error().Message();
    // The peer sees the end of the stream, and writing on the closed end fails.
    auto m = p.server->Read(Context::Background(), buf);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().SameAs(ErrEOF));
    EXPECT_TRUE(p.client->Write(Context::Background(), "x"));
    p.client->Close();  // harmless twice
  }
  {
    Pair p;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // `cancel` is a structured binding, so the thread takes its own copy through an init-capture.
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    uint8_t buf[8];
    auto n = p.client->Read(ctx, buf);
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().Message();
  }
}

TEST(TcpConnTest, CloseEndsABlockedAccept) {
  auto l = ListenTCP("127.0.0.1:0").value();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    l->Close();
  });
  auto c = l->Accept(Context::Background());
  closer.join();
  ASSERT_FALSE(c);
  // Address is called after Close here, so a closed listener must still report where it was bound.
  EXPECT_EQ(c.error().Message(),
            "accept tcp " + l->Address() + ": use of closed network connection");
}

}  // namespace
}  // namespace orv::net
