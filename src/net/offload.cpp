#include "net/offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orv::net {

namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86dd;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::size_t kEthHeader = 14;
constexpr std::size_t kMaxIPPacket = 65535;

// TCP flags (the header's 14th byte).
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                       kCwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void putBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
  putBe16(p, v >> 16);
  putBe16(p + 2, v);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The one's complement sum (RFC 1071) of bytes that start at an even offset of what is summed,
// taken in the host's byte order: its folded result, stored as it is, reads as the sum in network
// byte order, so that no byte is swapped anywhere. Not folded; add pieces with add.
std::uint64_t add(std::uint64_t sum, std::uint64_t v) {
  sum += v;
  return sum + (sum < v ? 1 : 0);
}

std::uint64_t sumBytes(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    sum = add(sum, w[0]);
    sum = add(sum, w[1]);
    sum = add(sum, w[2]);
    sum = add(sum, w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    sum = add(sum, w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // Zero-padded to a whole word: an odd last byte is the high byte of its 16-bit word.
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    sum = add(sum, w);
  }
  return sum;
}

std::uint16_t fold(std::uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Stores a folded sum, as computed above, into a checksum field.
void putSum(std::uint8_t* field, std::uint16_t folded) { std::memcpy(field, &folded, 2); }

// The TCP pseudo-header's sum for a segment of tcpLen bytes.
std::uint64_t pseudoSum(const std::uint8_t* l3, bool v6, std::size_t tcpLen) {
  std::uint8_t tail[8] = {};
  if (v6) {
    // The addresses, a 32-bit length, three zero bytes and the next header.
    putBe32(tail, static_cast<std::uint32_t>(tcpLen));
    tail[7] = kProtoTCP;
    return sumBytes(tail, 8, sumBytes(l3 + 8, 32));
  }
  // The addresses, a zero byte, the protocol and a 16-bit length.
  tail[1] = kProtoTCP;
  putBe16(tail + 2, static_cast<std::uint32_t>(tcpLen));
  return sumBytes(tail, 4, sumBytes(l3 + 12, 8));
}

void setIPv4Checksum(std::uint8_t* ip, std::size_t ihl) {
  ip[10] = ip[11] = 0;
  putSum(ip + 10, static_cast<std::uint16_t>(~fold(sumBytes(ip, ihl))));
}

// A TCP segment in an Ethernet frame, every offset checked against the frame.
struct TcpFrame {
  std::size_t l3 = 0;       // the IP header
  std::size_t l4 = 0;       // the TCP header
  std::size_t payload = 0;  // the TCP payload
  std::size_t end = 0;      // the IP packet's end (padding may follow)
  bool v6 = false;
};

std::optional<TcpFrame> parseTcp(std::span<const std::uint8_t> f, bool allowTag) {
  if (f.size() < kEthHeader) return std::nullopt;
  TcpFrame t;
  t.l3 = kEthHeader;
  std::uint16_t type = be16(&f[12]);
  if (type == kEtherVlan || type == kEtherQinQ) {
    if (!allowTag || f.size() < kEthHeader + 4) return std::nullopt;
    t.l3 += 4;
    type = be16(&f[16]);
  }
  const std::uint8_t* ip = f.data() + t.l3;
  std::size_t room = f.size() - t.l3;
  if (type == kEtherIPv4) {
    if (room < 20 || ip[0] >> 4 != 4) return std::nullopt;
    std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    std::size_t total = be16(ip + 2);
    // A fragment (more fragments, or an offset) is not a whole segment.
    if (ihl < 20 || ip[9] != kProtoTCP || (be16(ip + 6) & 0x3fff) != 0) return std::nullopt;
    if (total < ihl + 20 || total > room) return std::nullopt;
    t.l4 = t.l3 + ihl;
    t.end = t.l3 + total;
  } else if (type == kEtherIPv6) {
    if (room < 40 || ip[0] >> 4 != 6 || ip[6] != kProtoTCP) return std::nullopt;
    std::size_t total = 40 + std::size_t{be16(ip + 4)};
    if (total < 60 || total > room) return std::nullopt;
    t.l4 = t.l3 + 40;
    t.end = t.l3 + total;
    t.v6 = true;
  } else {
    return std::nullopt;
  }
  std::size_t doff = static_cast<std::size_t>(f[t.l4 + 12] >> 4) * 4;
  if (doff < 20 || t.l4 + doff > t.end) return std::nullopt;
  t.payload = t.l4 + doff;
  return t;
}

bool tcpChecksumOK(std::span<const std::uint8_t> f, const TcpFrame& t) {
  std::size_t len = t.end - t.l4;
  return fold(sumBytes(f.data() + t.l4, len, pseudoSum(f.data() + t.l3, t.v6, len))) == 0xffff;
}

}  // namespace

VnetHeader VnetHeader::Parse(std::span<const std::uint8_t> b) {
  VnetHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = le16(&b[2]);
  h.gsoSize = le16(&b[4]);
  h.csumStart = le16(&b[6]);
  h.csumOffset = le16(&b[8]);
  return h;
}

void VnetHeader::Put(std::span<std::uint8_t> b) const {
  b[0] = flags;
  b[1] = gsoType;
  putLe16(&b[2], hdrLen);
  putLe16(&b[4], gsoSize);
  putLe16(&b[6], csumStart);
  putLe16(&b[8], csumOffset);
}

bool CompleteChecksum(std::span<std::uint8_t> frame, std::size_t csumStart,
                      std::size_t csumOffset) {
  if (csumStart > frame.size() || csumOffset > frame.size() - csumStart ||
      frame.size() - csumStart - csumOffset < 2) {
    return false;
  }
  std::uint8_t* field = frame.data() + csumStart + csumOffset;
  std::uint16_t sum = static_cast<std::uint16_t>(
      ~fold(sumBytes(frame.data() + csumStart, frame.size() - csumStart)));
  putSum(field, sum == 0 ? 0xffff : sum);
  return true;
}

bool Segmenter::Start(const VnetHeader& h, std::span<const std::uint8_t> frame,
                      std::size_t maxSegment) {
  done_ = true;
  std::uint8_t type = h.gsoType & static_cast<std::uint8_t>(~VnetHeader::kGsoEcn);
  if (type != VnetHeader::kGsoTcpV4 && type != VnetHeader::kGsoTcpV6) return false;
  auto t = parseTcp(frame, true);
  if (!t || t->v6 != (type == VnetHeader::kGsoTcpV6)) return false;
  if (h.gsoSize == 0 || maxSegment <= t->payload) return false;
  frame_ = frame;
  l3_ = t->l3;
  l4_ = t->l4;
  payload_ = t->payload;
  end_ = t->end;
  v6_ = t->v6;
  pos_ = payload_;
  mss_ = std::min<std::size_t>(h.gsoSize, maxSegment - payload_);
  seq_ = be32(&frame[l4_ + 4]);
  id_ = v6_ ? 0 : be16(&frame[l3_ + 4]);
  first_ = true;
  done_ = false;
  return true;
}

std::size_t Segmenter::Next(std::span<std::uint8_t> out) {
  if (done_) return 0;
  std::size_t chunk = std::min(mss_, end_ - pos_);
  std::size_t len = payload_ + chunk;
  if (out.size() < len) {
    done_ = true;
    return 0;
  }
  std::uint8_t* o = out.data();
  std::memcpy(o, frame_.data(), payload_);
  std::memcpy(o + payload_, frame_.data() + pos_, chunk);
  bool last = pos_ + chunk == end_;
  std::uint8_t* ip = o + l3_;
  if (v6_) {
    putBe16(ip + 4, static_cast<std::uint32_t>(len - l3_ - 40));
  } else {
    putBe16(ip + 2, static_cast<std::uint32_t>(len - l3_));
    putBe16(ip + 4, id_++);
    setIPv4Checksum(ip, l4_ - l3_);
  }
  std::uint8_t* th = o + l4_;
  putBe32(th + 4, seq_ + static_cast<std::uint32_t>(pos_ - payload_));
  if (!last) th[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (!first_) th[13] &= static_cast<std::uint8_t>(~kCwr);
  th[16] = th[17] = 0;
  std::size_t tcpLen = len - l4_;
  putSum(th + 16,
         static_cast<std::uint16_t>(~fold(sumBytes(th, tcpLen, pseudoSum(ip, v6_, tcpLen)))));
  pos_ += chunk;
  first_ = false;
  done_ = last;
  return len;
}

Coalescer::Coalescer(std::size_t headerSize)
    : hs_(std::max(headerSize, VnetHeader::kSize)), buf_(hs_ + kMaxSuperFrame) {}

bool Coalescer::Start(std::span<const std::uint8_t> frame) {
  if (count_ != 0) return false;
  auto t = parseTcp(frame, false);
  if (!t || t->payload == t->end) return false;
  const std::uint8_t* ip = frame.data() + t->l3;
  const std::uint8_t* th = frame.data() + t->l4;
  if ((th[13] & (kSyn | kRst | kUrg | kCwr | kPsh | kFin)) != 0 || (th[13] & kAck) == 0) {
    return false;
  }
  if (!t->v6 && (t->l4 - t->l3 != 20 || fold(sumBytes(ip, 20)) != 0xffff)) return false;
  if (!tcpChecksumOK(frame, *t)) return false;
  std::memcpy(buf_.data() + hs_, frame.data(), t->end);
  len_ = t->end;
  count_ = 1;
  l4_ = t->l4;
  payload_ = t->payload;
  mss_ = t->end - t->payload;
  nextSeq_ = be32(th + 4) + static_cast<std::uint32_t>(mss_);
  nextId_ = static_cast<std::uint16_t>(be16(ip + 4) + 1);
  lateFlags_ = 0;
  v6_ = t->v6;
  closed_ = false;
  return true;
}

bool Coalescer::Hold(std::span<const std::uint8_t> frame) {
  if (count_ != 0 || frame.size() > kMaxSuperFrame) return false;
  std::memcpy(buf_.data() + hs_, frame.data(), frame.size());
  len_ = frame.size();
  count_ = 1;
  closed_ = true;
  return true;
}

bool Coalescer::Merge(std::span<const std::uint8_t> frame) {
  if (count_ == 0 || closed_) return false;
  auto t = parseTcp(frame, false);
  // The same Ethernet header and IP version, the same header lengths.
  if (!t || t->v6 != v6_ || t->l4 != l4_ || t->payload != payload_) return false;
  std::size_t n = t->end - t->payload;
  if (n == 0 || n > mss_ || len_ - kEthHeader + n > kMaxIPPacket) return false;
  const std::uint8_t* head = buf_.data() + hs_;
  const std::uint8_t* f = frame.data();
  if (std::memcmp(head, f, kEthHeader) != 0) return false;
  const std::uint8_t* hip = head + kEthHeader;
  const std::uint8_t* ip = f + kEthHeader;
  if (v6_) {
    // Version, traffic class, flow label; next header and hop limit; the addresses.
    if (std::memcmp(hip, ip, 4) != 0 || std::memcmp(hip + 6, ip + 6, 34) != 0) return false;
  } else {
    // Version and header length, TOS; DF (no fragment, as parsed); protocol and TTL; the
    // addresses; the next identifier; a header checksum that verifies.
    if (std::memcmp(hip, ip, 2) != 0 || ((hip[6] ^ ip[6]) & 0x40) != 0 || hip[8] != ip[8] ||
        hip[9] != ip[9] || std::memcmp(hip + 12, ip + 12, 8) != 0 || be16(ip + 4) != nextId_ ||
        fold(sumBytes(ip, 20)) != 0xffff) {
      return false;
    }
  }
  const std::uint8_t* hth = head + l4_;
  const std::uint8_t* th = f + l4_;
  std::uint8_t flags = th[13];
  // Ports; sequence; acknowledgement; header length; flags but PSH and FIN; window; options.
  if (std::memcmp(hth, th, 4) != 0 || be32(th + 4) != nextSeq_ ||
      std::memcmp(hth + 8, th + 8, 5) != 0 ||
      ((hth[13] ^ flags) & static_cast<std::uint8_t>(~(kPsh | kFin))) != 0 ||
      std::memcmp(hth + 14, th + 14, 2) != 0 ||
      std::memcmp(hth + 20, th + 20, payload_ - l4_ - 20) != 0) {
    return false;
  }
  if (!tcpChecksumOK(frame, *t)) return false;
  std::memcpy(buf_.data() + hs_ + len_, f + t->payload, n);
  len_ += n;
  ++count_;
  nextSeq_ += static_cast<std::uint32_t>(n);
  ++nextId_;
  lateFlags_ = flags & (kPsh | kFin);
  closed_ = lateFlags_ != 0 || n < mss_;
  return true;
}

std::span<const std::uint8_t> Coalescer::Finish() {
  std::uint8_t* hdr = buf_.data();
  std::memset(hdr, 0, hs_);
  if (count_ > 1) {
    std::uint8_t* f = hdr + hs_;
    std::uint8_t* ip = f + kEthHeader;
    if (v6_) {
      putBe16(ip + 4, static_cast<std::uint32_t>(len_ - kEthHeader - 40));
    } else {
      putBe16(ip + 2, static_cast<std::uint32_t>(len_ - kEthHeader));
      setIPv4Checksum(ip, 20);
    }
    std::uint8_t* th = f + l4_;
    th[13] |= lateFlags_;
    // Left for the kernel to complete, as a sender's stack leaves it: the pseudo-header's sum.
    putSum(th + 16, fold(pseudoSum(ip, v6_, len_ - l4_)));
    VnetHeader h;
    h.flags = VnetHeader::kNeedsCsum;
    h.gsoType = v6_ ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
    h.hdrLen = static_cast<std::uint16_t>(payload_);
    h.gsoSize = static_cast<std::uint16_t>(mss_);
    h.csumStart = static_cast<std::uint16_t>(l4_);
    h.csumOffset = 16;
    h.Put(buf_);
  }
  return std::span<const std::uint8_t>(buf_.data(), hs_ + len_);
}

void Coalescer::Clear() {
  count_ = 0;
  len_ = 0;
  closed_ = false;
}

}  // namespace orv::net
