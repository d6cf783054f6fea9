// The frame link over a real TAP interface, inside the private network namespace the root tests'
// main made: what the kernel refuses to take as a frame costs that frame only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "client/netcfg/root_test_support.h"
#include "net/frame_link.h"
#include "net/server.h"
#include "net/testing/direct_client.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDev = "orvfl0";

// A TAP interface of our own, up, its descriptor non-blocking as a loop wants it.
int openTap() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kDev, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  // The namespace's loopback carries the relay's connection.
  for (const char* dev : {kDev, "lo"}) {
    auto up = RunProcess(Context::Background(), Command{"ip", {"link", "set", dev, "up"}}, 10s);
    if (up && up->exitCode == 0) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Frames of the test's EtherType that the kernel received on the interface.
std::string receiveTestFrame(int sock) {
  for (int i = 0; i < 50; ++i) {
    char buf[2048];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0) return "";
    if (n >= 14 && static_cast<unsigned char>(buf[12]) == 0x88 &&
        static_cast<unsigned char>(buf[13]) == 0xb5) {
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  return "";
}

TEST(FrameLinkRootTest, AFrameTheKernelRefusesIsDroppedAndTheLinkStays) {
  ORV_REQUIRE_ROOT();
  int tap = openTap();
  ASSERT_GE(tap, 0) << std::strerror(errno);
  int sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(sock, 0);
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(if_nametoindex(kDev));
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{3, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WebSocket> server;
  bool done = false;
  auto http = HttpServer::Start({}, [&](ServerRequest& r) {
    auto ws = r.AcceptWebSocket({});
    if (!ws) return ServerResponse{500, {}, ""};
    std::unique_lock lk(mu);
    server = *ws;
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
    return ServerResponse{};
  });
  ASSERT_TRUE(http) << http.error().Message();
  auto client = testing::DirectClient();
  auto ws = client->DialWebSocket(Context::Background(),
                                  "ws" + (*http)->BaseUrl().substr(4) + "/relay", {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return server != nullptr; }));
  }

  // No length check before the write: the kernel itself judges the frame.
  FrameLinkOptions opts;
  opts.minFrame = 1;
  std::atomic<uint64_t> dropped{0};
  opts.dropCount = &dropped;
  FrameLinkEvents events;
  events.adapterError = [](bool, int code) { return FromErrno(code); };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error result;
  std::atomic<bool> ended{false};
  std::thread link([&, c = ctx] {
    result = RunFrameLink(c, **ws, tap, opts, events);
    ended = true;
  });

  std::string good(60, '\x5a');
  good.replace(0, 14, "\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x01\x88\xb5", 14);
  ASSERT_FALSE(server->WriteBinary(Context::Background(), std::string(5, 'x')));
  ASSERT_FALSE(server->WriteBinary(Context::Background(), good));
  EXPECT_EQ(receiveTestFrame(sock), good);
  EXPECT_EQ(dropped.load(), 1u);
  EXPECT_FALSE(ended.load()) << result.Message();

  cancel();
  link.join();
  EXPECT_FALSE(result) << result.Message();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  std::thread serverClose([&] { (void)server->Close(kCloseNormal, ""); });
  (void)(*ws)->Close(kCloseNormal, "");
  serverClose.join();
  (*http)->Close();
  ::close(sock);
  ::close(tap);
}

}  // namespace
}  // namespace orv::net
