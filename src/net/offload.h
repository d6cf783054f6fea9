// Internal to net: the TCP offloads of a Linux TAP opened with a virtio-net header in front of each
// frame (IFF_VNET_HDR), done in our code so that the wire still carries ordinary Ethernet frames
// and one system call moves up to 64 KiB.
//   - From the adapter, a frame may be a TCP super-frame the kernel left for the "hardware" to cut
//     (GSO), or a frame whose checksum it left to complete. Segmenter cuts a super-frame into the
//     frames the kernel would have sent (sequence numbers, IPv4 identifiers, lengths and checksums
//     as its own segmentation makes them; CWR on the first frame only, FIN and PSH on the last
//     only); CompleteChecksum completes a checksum.
//   - To the adapter, Coalescer merges frames that continue one TCP flow in order, as the kernel's
//     receive offload (GRO) would, into one super-frame for one write.
// The frames to the adapter come from the relay and are outside input: every length a header gives
// is checked against the buffer, a frame that does not add up is left as it is (or, for a
// super-frame, not cut), and the buffers never grow. Pure functions over byte buffers; an object
// is for one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orv::net {

// The virtio-net header the TAP puts in front of each frame (struct virtio_net_hdr), in the host's
// byte order as the kernel of a little-endian host reads and writes it.
struct VnetHeader {
  static constexpr std::size_t kSize = 10;
  // flags
  static constexpr std::uint8_t kNeedsCsum = 1;  // complete the checksum at csumStart+csumOffset
  static constexpr std::uint8_t kDataValid = 2;  // the checksum was verified
  // gsoType
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoEcn = 0x80;  // with kGsoTcpV4/V6: the first segment has CWR

  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;   // the headers' length, up to the TCP payload
  std::uint16_t gsoSize = 0;  // the payload of one segment
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  // At least kSize bytes.
  static VnetHeader Parse(std::span<const std::uint8_t> b);
  void Put(std::span<std::uint8_t> b) const;
};

// The longest frame a super-frame may be: an Ethernet header with a VLAN tag, an IPv6 header and
// the largest payload its length field gives (an IPv4 packet is shorter).
inline constexpr std::size_t kMaxSuperFrame = 18 + 40 + 65535;

// Completes a checksum left to the hardware: the one's complement sum of the frame from csumStart
// to its end, with what the field at csumStart+csumOffset holds (the pseudo-header's sum), is
// stored in that field (0 as 0xffff, as for UDP). False when the field does not fit the frame.
bool CompleteChecksum(std::span<std::uint8_t> frame, std::size_t csumStart, std::size_t csumOffset);

// Cuts one TCP super-frame (the frame after its virtio-net header) into ordinary frames.
class Segmenter {
 public:
  // Takes `frame` (kept by reference until Next returns 0) to cut into frames of at most
  // maxSegment bytes: h.gsoSize bytes of payload each, fewer when maxSegment calls for it. False
  // when it cannot be cut: not TCP over IPv4 (kGsoTcpV4) or IPv6 without extension headers
  // (kGsoTcpV6) in an Ethernet frame with at most one VLAN tag, a fragment, lengths that do not
  // fit the frame, a gsoSize of 0, headers that leave no room for payload in maxSegment.
  bool Start(const VnetHeader& h, std::span<const std::uint8_t> frame, std::size_t maxSegment);
  // Writes the next frame into out (at least maxSegment bytes) and returns its length; 0 once
  // every frame is out (or after a failed Start).
  std::size_t Next(std::span<std::uint8_t> out);
  bool Done() const { return done_; }

 private:
  std::span<const std::uint8_t> frame_;
  std::size_t l3_ = 0, l4_ = 0, payload_ = 0, end_ = 0, pos_ = 0, mss_ = 0;
  std::uint32_t seq_ = 0;
  std::uint16_t id_ = 0;
  bool v6_ = false;
  bool done_ = true;
  bool first_ = true;
};

// Merges frames that continue one TCP flow into one super-frame behind a virtio-net header of
// headerSize bytes (at least VnetHeader::kSize), in a buffer allocated once, here. The rules are
// GRO's: an untagged Ethernet frame with TCP over IPv4 (no options, not a fragment, the same TOS,
// TTL, DF and addresses, the next identifier) or IPv6 (no extension headers, the same traffic
// class, flow label, hop limit and addresses); the same ports, acknowledgement, window, header
// length and options, the next sequence number, checksums that verify; payload, at most as much
// as the first frame's, and a shorter one is the last; no SYN, RST, URG or CWR, and a frame with
// PSH or FIN is the last; at most 64 KiB of IP packet in all.
class Coalescer {
 public:
  explicit Coalescer(std::size_t headerSize);

  bool Empty() const { return count_ == 0; }
  // Appends `frame` when it continues what is held; false (and nothing changes) otherwise.
  bool Merge(std::span<const std::uint8_t> frame);
  // Holds `frame` as the start of a super-frame; false when it cannot start one (the caller
  // writes it as it is). Only when Empty.
  bool Start(std::span<const std::uint8_t> frame);
  // Holds any frame as it is, nothing to be merged with it; false when it is longer than
  // kMaxSuperFrame. Only when Empty.
  bool Hold(std::span<const std::uint8_t> frame);
  // What is held, as one write: the header (all zero for a single frame) and the frame. Not
  // Empty. Clear once written.
  std::span<const std::uint8_t> Finish();
  void Clear();

 private:
  const std::size_t hs_;
  std::vector<std::uint8_t> buf_;  // header, then the held frame
  std::size_t len_ = 0;            // of the frame
  std::size_t count_ = 0;          // frames held
  std::size_t l4_ = 0, payload_ = 0, mss_ = 0;
  std::uint32_t nextSeq_ = 0;
  std::uint16_t nextId_ = 0;
  std::uint8_t lateFlags_ = 0;  // PSH and FIN of the last frame merged
  bool v6_ = false;
  bool closed_ = false;  // nothing more merges
};

}  // namespace orv::net
