// Real TAP interfaces, inside the private network namespace the root tests' main made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "client/netcfg/root_test_support.h"
#include "client/tuntap/links_linux.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {
namespace {

using namespace std::chrono_literals;

std::string sh(const std::vector<std::string>& args) {
  auto r = RunProcess(Context::Background(), Command{args[0], {args.begin() + 1, args.end()}}, 10s);
  EXPECT_TRUE(r) << args[0];
  if (!r) return "";
  EXPECT_EQ(r->exitCode, 0) << r->output;
  return r->output;
}

void deleteOurLinks() {
  auto links = ListLinks();
  if (!links) return;
  for (const auto& l : *links) {
    // Deleting one end of a veth pair takes the other with it, so failures are expected here.
    if (l.name.starts_with("orv")) {
      (void)RunProcess(Context::Background(), Command{"ip", {"link", "delete", l.name}}, 10s);
    }
  }
}

class TapRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_ROOT();
    deleteOurLinks();
  }
  void TearDown() override {
    if (::orv::testing::rootSkipReason().empty()) deleteOurLinks();
  }
};

// A raw socket on the interface: what the device writes arrives here, what this sends the device
// reads.
class peer {
 public:
  explicit peer(const std::string& dev) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    EXPECT_GE(fd_, 0);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~peer() { ::close(fd_); }
  void send(const std::vector<std::uint8_t>& f) {
    EXPECT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // The next frame of our test EtherType, skipping whatever the kernel sends on its own.
  std::vector<std::uint8_t> receive() {
    for (int i = 0; i < 50; ++i) {
      std::vector<std::uint8_t> buf(2048);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return {};
      buf.resize(static_cast<size_t>(n));
      if (n >= 14 && buf[12] == 0x88 && buf[13] == 0xb5) return buf;
    }
    return {};
  }

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> frame(std::uint8_t tag, size_t size) {
  std::vector<std::uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02,
                                 0,    0,    0,    0,    tag,  0x88, 0xb5};
  while (f.size() < size) f.push_back(static_cast<std::uint8_t>(f.size() ^ tag));
  return f;
}

// Reads until a frame of the test EtherType arrives (the kernel sends its own frames too).
std::vector<std::uint8_t> readTestFrame(Device& d) {
  for (int i = 0; i < 50; ++i) {
    std::vector<std::uint8_t> buf(1518);
    auto n = d.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) return {};
    buf.resize(*n);
    if (buf.size() >= 14 && buf[12] == 0x88 && buf[13] == 0xb5) return buf;
  }
  return {};
}

TEST_F(TapRootTest, InstallThenListOnlyOurs) {
  auto none = ListAdapters();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto dev = Open(OpenOptions{"ORV-Meshway", {}});
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().SameAs(ErrNoAdapter));

  auto first = InstallAdapter();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (Adapter{"orvtap0", "orvtap0"}));
  auto second = InstallAdapter();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->GUID, "orvtap1");

  // Interfaces that are not ours: a TUN, a TAP with another name, a veth pair.
  sh({"ip", "tuntap", "add", "dev", "orvtap7", "mode", "tun"});
  sh({"ip", "tuntap", "add", "dev", "orvtapx", "mode", "tap"});
  sh({"ip", "link", "add", "orvtap8", "type", "veth", "peer", "name", "orvtap9"});
  sh({"ip", "link", "set", "dev", "orvtap1", "alias", "Bob's \"LAN\" Ω"});
  // A gap in the numbers is filled first.
  sh({"ip", "link", "delete", "orvtap0"});
  auto third = InstallAdapter();
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->GUID, "orvtap0");

  auto all = ListAdapters();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<Adapter>{{"orvtap0", "orvtap0"}, {"orvtap1", "Bob's \"LAN\" Ω"}}));
}

TEST_F(TapRootTest, OpenIsExclusiveAndCarriesFrames) {
  ASSERT_TRUE(InstallAdapter());
  ASSERT_TRUE(InstallAdapter());
  sh({"ip", "link", "set", "dev", "orvtap1", "alias", "ORV-Meshway 2"});

  auto a = Open(OpenOptions{"ORV-Meshway 2", {}, {}, 1380});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Name(), "ORV-Meshway 2");
  EXPECT_EQ(AdapterGUID(**a), "orvtap1");
  EXPECT_EQ((*a)->MTU(), 1380);
  ASSERT_EQ((*a)->MAC().size(), 6u);
  std::string link = sh({"ip", "-o", "link", "show", "dev", "orvtap1"});
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find(FormatMAC((*a)->MAC())), std::string::npos) << link;

  // The same wish again: the held adapter is skipped and the other one taken.
  auto b = Open(OpenOptions{"ORV-Meshway 2", {}});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(AdapterGUID(**b), "orvtap0");
  // Nothing free: the held one is named.
  auto c = Open(OpenOptions{"ORV-Meshway 2", {"orvtap0"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "opening the adapter \"ORV-Meshway 2\": device or resource busy (is another program "
            "already using it?)");

  peer p("orvtap1");
  auto out = frame(1, 60);
  auto n = (*a)->Write(out);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(p.receive(), out);

  auto in = frame(2, 1514);
  p.send(in);
  EXPECT_EQ(readTestFrame(**a), in);

  // Closing releases the adapter for the next opener.
  EXPECT_FALSE((*a)->Close());
  auto again = Open(OpenOptions{"ORV-Meshway 2", {"orvtap0"}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(AdapterGUID(**again), "orvtap1");
}

TEST_F(TapRootTest, CloseReleasesABlockedRead) {
  ASSERT_TRUE(InstallAdapter());
  auto dev = Open(OpenOptions{});
  ASSERT_TRUE(dev) << dev.error().Message();
  std::vector<std::uint8_t> buf(1518);
  Result<std::size_t> r = 0;
  // The read waits without a time limit: only the Close can end it.
  std::thread reader([&] {
    for (;;) {  // frames the kernel sends on its own are read past
      r = (*dev)->Read(buf);
      if (!r) break;
    }
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*dev)->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrClosed));
  EXPECT_FALSE((*dev)->Close());
  auto w = (*dev)->Write(frame(3, 60));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
}

}  // namespace
}  // namespace orv::tuntap
