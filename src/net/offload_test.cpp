// The TAP offloads' segmentation and coalescing over frames built here, with checksums computed by
// the plain RFC 1071 loop below rather than the code under test.
#include "net/offload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                       kCwr = 0x80;

// The one's complement sum of big-endian 16-bit words, an odd last byte padded with zero.
std::uint32_t refSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

struct Tcp {
  bool v6 = false;
  bool vlan = false;
  int ipOptions = 0;  // 4-byte words of IPv4 options
  Bytes options;      // TCP options, a multiple of 4 bytes
  std::uint8_t flags = kAck;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;
  std::uint16_t id = 7;
  std::uint16_t window = 512;
  std::uint16_t srcPort = 40000;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint8_t lastAddr = 2;        // the destination's last byte
  std::uint16_t fragment = 0x4000;  // IPv4 flags and fragment offset: DF
  Bytes payload;
};

Bytes payload(std::size_t n, std::uint8_t seed = 1) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(seed + i * 7 + (i >> 8));
  return p;
}

std::size_t l3Of(const Tcp& t) { return t.vlan ? 18 : 14; }
std::size_t l4Of(const Tcp& t) { return l3Of(t) + (t.v6 ? 40 : 20 + 4 * t.ipOptions); }

// The pseudo-header's sum for a TCP segment of len bytes.
std::uint32_t refPseudo(const Bytes& f, const Tcp& t, std::size_t len) {
  const std::uint8_t* ip = f.data() + l3Of(t);
  std::uint32_t s = t.v6 ? refSum(ip + 8, 32) : refSum(ip + 12, 8);
  return refSum(nullptr, 0, s + 6 + std::uint32_t(len >> 16) + std::uint32_t(len & 0xffff));
}

// An Ethernet frame with TCP, every checksum right.
Bytes build(const Tcp& t) {
  std::size_t l3 = l3Of(t), l4 = l4Of(t);
  std::size_t thlen = 20 + t.options.size();
  Bytes f(l4 + thlen + t.payload.size());
  const std::uint8_t macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::copy(macs, macs + 12, f.begin());
  std::uint8_t* p = f.data() + 12;
  if (t.vlan) {
    put16(p, 0x8100);
    put16(p + 2, 42);
    p += 4;
  }
  put16(p, t.v6 ? 0x86dd : 0x0800);
  std::uint8_t* ip = f.data() + l3;
  if (t.v6) {
    ip[0] = std::uint8_t(0x60 | t.tos >> 4);
    ip[1] = std::uint8_t(t.tos << 4 | 0x0a);
    put16(ip + 4, std::uint32_t(thlen + t.payload.size()));
    ip[6] = 6;
    ip[7] = t.ttl;
    ip[8] = 0xfd;
    ip[23] = 1;
    ip[24] = 0xfd;
    ip[39] = t.lastAddr;
  } else {
    std::size_t ihl = 20 + 4 * t.ipOptions;
    ip[0] = std::uint8_t(0x40 | ihl / 4);
    ip[1] = t.tos;
    put16(ip + 2, std::uint32_t(f.size() - l3));
    put16(ip + 4, t.id);
    put16(ip + 6, t.fragment);
    ip[8] = t.ttl;
    ip[9] = 6;
    for (std::size_t i = 20; i < ihl; ++i) ip[i] = 1;  // no-operation options
    const std::uint8_t addrs[8] = {10, 250, 0, 1, 10, 250, 0, t.lastAddr};
    std::copy(addrs, addrs + 8, ip + 12);
    put16(ip + 10, ~refSum(ip, ihl) & 0xffff);
  }
  std::uint8_t* th = f.data() + l4;
  put16(th, t.srcPort);
  put16(th + 2, 5201);
  put32(th + 4, t.seq);
  put32(th + 8, t.ack);
  th[12] = std::uint8_t(thlen / 4 << 4);
  th[13] = t.flags;
  put16(th + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), th + 20);
  std::copy(t.payload.begin(), t.payload.end(), th + thlen);
  std::size_t len = f.size() - l4;
  put16(th + 16, ~refSum(th, len, refPseudo(f, t, len)) & 0xffff);
  return f;
}

bool ipv4HeaderOK(const Bytes& f, std::size_t l3) {
  std::size_t ihl = (f[l3] & 0x0f) * 4u;
  return refSum(f.data() + l3, ihl) == 0xffff;
}
bool tcpChecksumOK(const Bytes& f, const Tcp& t) {
  std::size_t l4 = l4Of(t);
  return refSum(f.data() + l4, f.size() - l4, refPseudo(f, t, f.size() - l4)) == 0xffff;
}

const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

VnetHeader gso(const Tcp& t, std::uint16_t size) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = t.v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
  h.gsoSize = size;
  h.csumStart = std::uint16_t(l4Of(t));
  h.csumOffset = 16;
  h.hdrLen = std::uint16_t(l4Of(t) + 20 + t.options.size());
  return h;
}

// A super-frame as the kernel hands it over: the checksum field holds the pseudo-header's sum.
Bytes superFrame(const Tcp& t) {
  Bytes f = build(t);
  std::size_t l4 = l4Of(t);
  put16(f.data() + l4 + 16, refPseudo(f, t, f.size() - l4));
  return f;
}

std::vector<Bytes> cut(const VnetHeader& h, const Bytes& f, std::size_t maxSegment) {
  Segmenter s;
  std::vector<Bytes> out;
  if (!s.Start(h, f, maxSegment)) return out;
  Bytes buf(maxSegment);
  while (std::size_t n = s.Next(buf)) {
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (out.size() > 70000) break;
  }
  return out;
}

struct SegmentCase {
  std::string name;
  Tcp t;
  std::uint16_t gsoSize;
  std::size_t maxSegment;
  std::vector<std::size_t> sizes;  // the segments' payloads
};

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, CutsAsTheKernelWould) {
  const SegmentCase& c = GetParam();
  Bytes f = superFrame(c.t);
  std::vector<Bytes> got = cut(gso(c.t, c.gsoSize), f, c.maxSegment);
  ASSERT_EQ(got.size(), c.sizes.size());
  std::size_t off = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    Tcp want = c.t;
    want.seq = c.t.seq + std::uint32_t(off);
    want.id = std::uint16_t(c.t.id + i);
    want.payload.assign(c.t.payload.begin() + std::ptrdiff_t(off),
                        c.t.payload.begin() + std::ptrdiff_t(off + c.sizes[i]));
    if (i + 1 < got.size()) want.flags &= std::uint8_t(~(kFin | kPsh));
    if (i > 0) want.flags &= std::uint8_t(~kCwr);
    off += c.sizes[i];
    EXPECT_EQ(got[i], build(want)) << "segment " << i;
    EXPECT_LE(got[i].size(), c.maxSegment);
    EXPECT_TRUE(tcpChecksumOK(got[i], want)) << "segment " << i;
    if (!c.t.v6) {
      EXPECT_TRUE(ipv4HeaderOK(got[i], l3Of(c.t))) << "segment " << i;
    }
  }
  EXPECT_EQ(off, c.t.payload.size());
}

Tcp with(Tcp t, auto change) {
  change(t);
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SegmentTest,
    ::testing::Values(SegmentCase{"IPv4PshOnTheLastOnly",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.flags = kAck | kPsh;
                                         t.payload = payload(4000);
                                       }),
                                  1000,
                                  1518,
                                  {1000, 1000, 1000, 1000}},
                      SegmentCase{"IPv4OptionsFinAndAShortLast",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.options = kTimestamps;
                                         t.flags = kAck | kPsh | kFin;
                                         t.payload = payload(3000);
                                       }),
                                  1348,
                                  1518,
                                  {1348, 1348, 304}},
                      SegmentCase{"CwrOnTheFirstOnly",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.flags = kAck | kCwr;
                                         t.payload = payload(2000);
                                       }),
                                  1000,
                                  1518,
                                  {1000, 1000}},
                      SegmentCase{"IPv6WithOptions",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.v6 = true;
                                         t.options = kTimestamps;
                                         t.flags = kAck | kPsh;
                                         t.payload = payload(3001);
                                       }),
                                  1328,
                                  1518,
                                  {1328, 1328, 345}},
                      SegmentCase{"VlanTagged",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.vlan = true;
                                         t.payload = payload(2500);
                                       }),
                                  1400,
                                  1518,
                                  {1400, 1100}},
                      SegmentCase{"IPv4HeaderOptions",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.ipOptions = 2;
                                         t.payload = payload(1500);
                                       }),
                                  1000,
                                  1518,
                                  {1000, 500}},
                      SegmentCase{"MaxSegmentBelowGsoSize",
                                  with(Tcp{}, [](Tcp& t) { t.payload = payload(1000); }),
                                  1400,
                                  14 + 20 + 20 + 400,
                                  {400, 400, 200}},
                      SegmentCase{"SequenceAndIdentifierWrap",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.seq = 0xfffffc00;
                                         t.id = 0xffff;
                                         t.payload = payload(2048);
                                       }),
                                  1024,
                                  1518,
                                  {1024, 1024}},
                      SegmentCase{"OneSegmentOnly",
                                  with(Tcp{},
                                       [](Tcp& t) {
                                         t.flags = kAck | kPsh;
                                         t.payload = payload(700);
                                       }),
                                  1400,
                                  1518,
                                  {700}},
                      SegmentCase{"GsoSizeOfOne",
                                  with(Tcp{}, [](Tcp& t) { t.payload = payload(9); }),
                                  1,
                                  1518,
                                  {1, 1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(OffloadSegmentTest, TrailingPaddingIsNotPayload) {
  Tcp t = with(Tcp{}, [](Tcp& t) { t.payload = payload(1500); });
  Bytes f = superFrame(t);
  f.insert(f.end(), 6, 0xee);
  auto got = cut(gso(t, 1000), f, 1518);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), l4Of(t) + 20 + 500);
}

struct RefusedCase {
  std::string name;
  VnetHeader h;
  Bytes frame;
  std::size_t maxSegment = 1518;
};

class SegmentRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SegmentRefusedTest, LeavesNothingToSend) {
  const RefusedCase& c = GetParam();
  Segmenter s;
  EXPECT_FALSE(s.Start(c.h, c.frame, c.maxSegment));
  Bytes out(2048);
  EXPECT_EQ(s.Next(out), 0u);
}

Tcp bulk() {
  return with(Tcp{}, [](Tcp& t) { t.payload = payload(3000); });
}
Bytes bulkFrame() { return superFrame(bulk()); }
Bytes changed(Bytes f, std::size_t at, std::uint8_t v) {
  f[at] = v;
  return f;
}
Bytes cutTo(Bytes f, std::size_t n) {
  f.resize(n);
  return f;
}
VnetHeader gsoType(std::uint8_t type, std::uint16_t size = 1000) {
  VnetHeader h = gso(bulk(), size);
  h.gsoType = type;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SegmentRefusedTest,
    ::testing::Values(
        RefusedCase{"UdpGso", gsoType(3), bulkFrame()},
        RefusedCase{"TcpV6ForAnIPv4Frame", gsoType(VnetHeader::kGsoTcpV6), bulkFrame()},
        RefusedCase{"GsoSizeZero", gsoType(VnetHeader::kGsoTcpV4, 0), bulkFrame()},
        RefusedCase{"NotTcp", gso(bulk(), 1000), changed(bulkFrame(), 14 + 9, 17)},
        RefusedCase{"Arp", gso(bulk(), 1000), changed(bulkFrame(), 13, 0x06)},
        RefusedCase{"IPv4Fragment", gso(bulk(), 1000), changed(bulkFrame(), 14 + 6, 0x20)},
        RefusedCase{"IPv6ExtensionHeader", gsoType(VnetHeader::kGsoTcpV6),
                    changed(superFrame(with(bulk(), [](Tcp& t) { t.v6 = true; })), 14 + 6, 0)},
        RefusedCase{"IPv4LengthBeyondTheFrame", gso(bulk(), 1000), cutTo(bulkFrame(), 3000)},
        RefusedCase{"IPv6LengthBeyondTheFrame", gsoType(VnetHeader::kGsoTcpV6),
                    cutTo(superFrame(with(bulk(), [](Tcp& t) { t.v6 = true; })), 1000)},
        RefusedCase{"CutInTheIPHeader", gso(bulk(), 1000), cutTo(bulkFrame(), 20)},
        RefusedCase{"CutInTheVlanTag", gso(bulk(), 1000),
                    cutTo(superFrame(with(bulk(), [](Tcp& t) { t.vlan = true; })), 15)},
        RefusedCase{"ShorterThanEthernet", gso(bulk(), 1000), Bytes(13, 0)},
        RefusedCase{"IPv4HeaderLengthTooSmall", gso(bulk(), 1000), changed(bulkFrame(), 14, 0x44)},
        RefusedCase{"TcpHeaderLengthTooSmall", gso(bulk(), 1000),
                    changed(bulkFrame(), 34 + 12, 0x40)},
        RefusedCase{"IPv4LengthBelowItsHeaders", gso(bulk(), 1000),
                    changed(changed(bulkFrame(), 14 + 2, 0), 14 + 3, 39)},
        RefusedCase{"TcpHeaderBeyondThePacket", gso(bulk(), 1000),
                    changed(changed(changed(bulkFrame(), 14 + 2, 0), 14 + 3, 44), 34 + 12, 0xf0)},
        RefusedCase{"NoRoomForPayload", gso(bulk(), 1000), bulkFrame(), 54}),
    [](const auto& info) { return info.param.name; });

TEST(OffloadChecksumTest, CompletesWhatTheKernelLeft) {
  for (bool v6 : {false, true}) {
    Tcp t = with(Tcp{}, [&](Tcp& t) {
      t.v6 = v6;
      t.options = kTimestamps;
      t.payload = payload(777);
    });
    Bytes partial = superFrame(t);
    ASSERT_TRUE(CompleteChecksum(partial, l4Of(t), 16));
    EXPECT_EQ(partial, build(t)) << (v6 ? "IPv6" : "IPv4");
  }
}

TEST(OffloadChecksumTest, AFieldOutsideTheFrameIsRefused) {
  Bytes f = build(bulk());
  Bytes before = f;
  EXPECT_FALSE(CompleteChecksum(f, f.size() + 1, 0));
  EXPECT_FALSE(CompleteChecksum(f, f.size() - 1, 0));
  EXPECT_FALSE(CompleteChecksum(f, 40, f.size() - 41));
  EXPECT_FALSE(CompleteChecksum(f, 40, SIZE_MAX - 20));
  EXPECT_EQ(f, before);
  EXPECT_TRUE(CompleteChecksum(f, 40, f.size() - 42));
}

// --- coalescing ---

constexpr std::size_t kHeader = VnetHeader::kSize;

// A flow's segments from seq, each of n bytes of payload.
std::vector<Tcp> flow(const Tcp& first, std::size_t count, std::size_t n) {
  std::vector<Tcp> out;
  for (std::size_t i = 0; i < count; ++i) {
    Tcp t = first;
    t.seq = first.seq + std::uint32_t(i * n);
    t.id = std::uint16_t(first.id + i);
    t.payload = payload(n, std::uint8_t(i));
    out.push_back(t);
  }
  return out;
}

Bytes finished(Coalescer& c) {
  auto s = c.Finish();
  return Bytes(s.begin(), s.end());
}

TEST(OffloadCoalesceTest, MergesAFlowIntoOneSuperFrameThatCutsBackIntoIt) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Tcp first = with(Tcp{}, [&](Tcp& t) {
      t.v6 = v6;
      t.options = kTimestamps;
    });
    auto segs = flow(first, 5, 1000);
    segs.back().flags = kAck | kPsh;
    segs.back().payload.resize(300);
    Coalescer c(kHeader);
    ASSERT_TRUE(c.Start(build(segs[0])));
    for (std::size_t i = 1; i < segs.size(); ++i) ASSERT_TRUE(c.Merge(build(segs[i]))) << i;
    Bytes out = finished(c);

    VnetHeader h = VnetHeader::Parse(out);
    EXPECT_EQ(h.flags, VnetHeader::kNeedsCsum);
    EXPECT_EQ(h.gsoType, v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4);
    EXPECT_EQ(h.gsoSize, 1000);
    EXPECT_EQ(h.hdrLen, l4Of(first) + 32);
    EXPECT_EQ(h.csumStart, l4Of(first));
    EXPECT_EQ(h.csumOffset, 16);
    // The flow's whole payload behind the first frame's headers, PSH from the last; the checksum
    // field holds the pseudo-header's sum, for the kernel to complete.
    Tcp whole = first;
    whole.flags = kAck | kPsh;
    for (const Tcp& s : segs)
      whole.payload.insert(whole.payload.end(), s.payload.begin(), s.payload.end());
    Bytes frame(out.begin() + kHeader, out.end());
    EXPECT_EQ(frame, superFrame(whole));
    if (!v6) {
      EXPECT_TRUE(ipv4HeaderOK(frame, 14));
    }

    std::vector<Bytes> back = cut(h, frame, 1518);
    ASSERT_EQ(back.size(), segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(back[i], build(segs[i])) << i;
  }
}

TEST(OffloadCoalesceTest, ASingleFrameGoesAsItIsBehindAZeroHeader) {
  Tcp t = with(Tcp{}, [](Tcp& t) { t.payload = payload(100); });
  Bytes f = build(t);
  Bytes padded = f;
  padded.resize(f.size() + 4, 0);
  Coalescer c(12);
  ASSERT_TRUE(c.Start(padded));
  Bytes out = finished(c);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), Bytes(12, 0));
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), f);
  c.Clear();
  EXPECT_TRUE(c.Empty());
  Bytes arp(42, 0x11);
  ASSERT_TRUE(c.Hold(arp));
  EXPECT_FALSE(c.Merge(build(t)));
  out = finished(c);
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), arp);
  c.Clear();
  EXPECT_FALSE(c.Hold(Bytes(kMaxSuperFrame + 1, 0)));
}

struct MergeCase {
  std::string name;
  Tcp next;              // follows Tcp{} with 1000 bytes of payload, unless changed
  bool corrupt = false;  // a byte of the payload changed after the checksum
  int raw = -1;          // when set: this byte of the built frame is changed (xor 1)
};

Tcp head() {
  return with(Tcp{}, [](Tcp& t) {
    t.options = kTimestamps;
    t.payload = payload(1000);
  });
}
Tcp follower() {
  return with(head(), [](Tcp& t) {
    t.seq += 1000;
    t.id += 1;
    t.payload = payload(1000, 9);
  });
}
MergeCase refused(std::string name, auto change) {
  return MergeCase{std::move(name), with(follower(), change)};
}

class MergeRefusedTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeRefusedTest, TheHeldFrameStaysAsItWas) {
  const MergeCase& c = GetParam();
  Coalescer co(kHeader);
  Bytes first = build(head());
  ASSERT_TRUE(co.Start(first));
  Bytes next = build(c.next);
  if (c.corrupt) next[next.size() - 1] ^= 0x40;
  if (c.raw >= 0) next[std::size_t(c.raw)] ^= 1;
  EXPECT_FALSE(co.Merge(next));
  Bytes out = finished(co);
  EXPECT_EQ(Bytes(out.begin() + kHeader, out.end()), first);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + kHeader), Bytes(kHeader, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Offload, MergeRefusedTest,
    ::testing::Values(refused("AGap", [](Tcp& t) { t.seq += 1; }),
                      refused("Overlapping", [](Tcp& t) { t.seq -= 500; }),
                      refused("TheSameSegmentAgain", [](Tcp& t) { t.seq -= 1000; }),
                      refused("AnotherPort", [](Tcp& t) { t.srcPort += 1; }),
                      refused("AnotherAddress", [](Tcp& t) { t.lastAddr = 3; }),
                      refused("AnotherAck", [](Tcp& t) { t.ack += 1; }),
                      refused("AnotherWindow", [](Tcp& t) { t.window += 1; }),
                      refused("OtherOptions", [](Tcp& t) { t.options[11] = 3; }),
                      refused("NoOptions", [](Tcp& t) { t.options.clear(); }),
                      refused("Syn", [](Tcp& t) { t.flags |= kSyn; }),
                      refused("Rst", [](Tcp& t) { t.flags |= kRst; }),
                      refused("Urg", [](Tcp& t) { t.flags |= kUrg; }),
                      refused("Cwr", [](Tcp& t) { t.flags |= kCwr; }),
                      refused("NoAck", [](Tcp& t) { t.flags = kPsh; }),
                      refused("LongerThanTheFirst", [](Tcp& t) { t.payload = payload(1001); }),
                      refused("NoPayload", [](Tcp& t) { t.payload.clear(); }),
                      refused("NotTheNextIdentifier", [](Tcp& t) { t.id += 1; }),
                      refused("AnotherTtl", [](Tcp& t) { t.ttl = 63; }),
                      refused("AnotherTos", [](Tcp& t) { t.tos = 0x10; }),
                      refused("IPv6", [](Tcp& t) { t.v6 = true; }),
                      refused("VlanTagged", [](Tcp& t) { t.vlan = true; }),
                      refused("IPv4Options", [](Tcp& t) { t.ipOptions = 1; }),
                      refused("AFragment", [](Tcp& t) { t.fragment = 0x6000; }),
                      refused("DFCleared", [](Tcp& t) { t.fragment = 0; }),
                      MergeCase{"ABadTcpChecksum", follower(), true},
                      MergeCase{"ABadIPv4Checksum", follower(), false, 14 + 11},
                      MergeCase{"AnotherMac", follower(), false, 3},
                      MergeCase{"NotTcp", follower(), false, 14 + 9}),
    [](const auto& info) { return info.param.name; });

TEST(OffloadCoalesceTest, MalformedFramesNeitherStartNorMerge) {
  Bytes good = build(follower());
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"empty", {}},
      {"shorter than Ethernet", cutTo(good, 13)},
      {"cut in the IP header", cutTo(good, 30)},
      {"cut in the TCP header", cutTo(good, 50)},
      {"cut in the payload", cutTo(good, good.size() - 1)},
      {"IPv4 length below its header", changed(changed(good, 16, 0), 17, 10)},
      {"TCP header beyond the packet", changed(good, 34 + 12, 0xf0)},
      {"IPv6 cut", cutTo(build(with(follower(), [](Tcp& t) { t.v6 = true; })), 60)},
  };
  for (const auto& [name, f] : bad) {
    Coalescer c(kHeader);
    EXPECT_FALSE(c.Start(f)) << name;
    ASSERT_TRUE(c.Start(build(head())));
    EXPECT_FALSE(c.Merge(f)) << name;
  }
}

TEST(OffloadCoalesceTest, WhatCannotStartASuperFrame) {
  std::vector<std::pair<std::string, Tcp>> cases = {
      {"PSH", with(head(), [](Tcp& t) { t.flags |= kPsh; })},
      {"FIN", with(head(), [](Tcp& t) { t.flags |= kFin; })},
      {"SYN", with(head(), [](Tcp& t) { t.flags = kSyn; })},
      {"CWR", with(head(), [](Tcp& t) { t.flags |= kCwr; })},
      {"no payload", with(head(), [](Tcp& t) { t.payload.clear(); })},
      {"VLAN", with(head(), [](Tcp& t) { t.vlan = true; })},
      {"IPv4 options", with(head(), [](Tcp& t) { t.ipOptions = 1; })},
  };
  for (const auto& [name, t] : cases) {
    Coalescer c(kHeader);
    EXPECT_FALSE(c.Start(build(t))) << name;
    EXPECT_TRUE(c.Empty()) << name;
  }
  Coalescer c(kHeader);
  Bytes bad = build(head());
  bad.back() ^= 1;
  EXPECT_FALSE(c.Start(bad)) << "a bad checksum";
  EXPECT_TRUE(c.Start(build(head())));
  EXPECT_FALSE(c.Start(build(head()))) << "only when empty";
}

TEST(OffloadCoalesceTest, AShortOrPushedFrameIsTheLast) {
  for (auto change : {+[](Tcp& t) { t.payload.resize(10); }, +[](Tcp& t) { t.flags |= kPsh; },
                      +[](Tcp& t) { t.flags |= kFin; }}) {
    Coalescer c(kHeader);
    ASSERT_TRUE(c.Start(build(head())));
    Tcp second = with(follower(), change);
    ASSERT_TRUE(c.Merge(build(second)));
    Tcp third = with(follower(), [&](Tcp& t) {
      t.seq = second.seq + std::uint32_t(second.payload.size());
      t.id += 1;
    });
    EXPECT_FALSE(c.Merge(build(third)));
  }
}

TEST(OffloadCoalesceTest, StopsShortOf64KiB) {
  // 1448-byte segments: 45 of them make 65160 bytes of payload; with the headers (52 bytes of IP
  // and TCP) a 46th would pass 65535.
  Tcp first = with(head(), [](Tcp& t) { t.payload = payload(1448); });
  auto segs = flow(first, 47, 1448);
  Coalescer c(kHeader);
  ASSERT_TRUE(c.Start(build(segs[0])));
  std::size_t merged = 1;
  while (merged < segs.size() && c.Merge(build(segs[merged]))) ++merged;
  EXPECT_EQ(merged, 45u);
  Bytes out = finished(c);
  EXPECT_EQ(out.size(), kHeader + 14 + 52 + 45 * 1448);
  EXPECT_LE(out.size() - kHeader - 14, 65535u);
}

}  // namespace
}  // namespace orv::net
