// The TAP offloads over frames as a peer may send them (and super-frames as a kernel may hand them
// over). The input: a virtio-net header (10 bytes), a largest segment (2 bytes), then frames, each
// behind its length (2 bytes). The frames go through the coalescer as the adapter port feeds it;
// every super-frame it makes must cut back, with the segmenter, into as many frames as it merged,
// with the same payload. The first frame is also cut under the input's header, and has a checksum
// completed where the header says; nothing may read or write outside the buffers, and no cut may
// give more frames than its payload has bytes.
#include <algorithm>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "net/offload.h"

using namespace orv;
using net::Coalescer;
using net::Segmenter;
using net::VnetHeader;

namespace {

std::size_t be16(const uint8_t* p) { return std::size_t{p[0]} << 8 | p[1]; }

// The TCP payload's offset and length in a frame the coalescer took (untagged, as it checked).
void payloadOf(const std::vector<uint8_t>& f, std::size_t& at, std::size_t& len) {
  std::size_t l3 = 14;
  bool v6 = f[12] == 0x86;
  std::size_t l4 = v6 ? l3 + 40 : l3 + (f[l3] & 0x0f) * 4u;
  std::size_t end = v6 ? l3 + 40 + be16(&f[l3 + 4]) : l3 + be16(&f[l3 + 2]);
  at = l4 + (f[l4 + 12] >> 4) * 4u;
  len = end - at;
}

// Cuts a super-frame the coalescer made and checks it gives back `frames` frames and `payload`.
void cutBack(std::span<const uint8_t> written, std::size_t frames,
             const std::vector<uint8_t>& payload) {
  VnetHeader h = VnetHeader::Parse(written);
  auto frame = written.subspan(VnetHeader::kSize);
  if (h.gsoType == VnetHeader::kGsoNone) {
    FUZZ_CHECK(frames == 1);
    return;
  }
  FUZZ_CHECK(frames > 1);
  Segmenter s;
  FUZZ_CHECK(s.Start(h, frame, 65535));
  std::vector<uint8_t> out(65535), got;
  std::size_t count = 0;
  while (std::size_t n = s.Next(out)) {
    std::vector<uint8_t> seg(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t at, len;
    payloadOf(seg, at, len);
    FUZZ_CHECK(at + len == n);
    got.insert(got.end(), seg.begin() + static_cast<std::ptrdiff_t>(at), seg.end());
    ++count;
  }
  FUZZ_CHECK(count == frames);
  FUZZ_CHECK(got == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < VnetHeader::kSize + 2) return 0;
  VnetHeader h = VnetHeader::Parse(std::span<const uint8_t>(data, VnetHeader::kSize));
  std::size_t maxSegment = be16(data + VnetHeader::kSize);
  std::vector<std::vector<uint8_t>> frames;
  for (std::size_t at = VnetHeader::kSize + 2; at + 2 <= size;) {
    std::size_t n = std::min(be16(data + at), size - at - 2);
    frames.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  if (frames.empty()) return 0;

  // Cutting and completing, the kernel's side.
  {
    Segmenter s;
    std::vector<uint8_t> out(maxSegment);
    if (s.Start(h, frames[0], maxSegment)) {
      std::size_t count = 0;
      while (std::size_t n = s.Next(out)) {
        FUZZ_CHECK(n <= maxSegment);
        FUZZ_CHECK(++count <= frames[0].size());
      }
    }
    std::vector<uint8_t> f = frames[0];
    if (net::CompleteChecksum(f, h.csumStart, h.csumOffset)) {
      FUZZ_CHECK(h.csumStart + h.csumOffset + 2u <= f.size());
    }
  }

  // Merging, the adapter port's way.
  Coalescer c(VnetHeader::kSize);
  std::size_t held = 0;
  std::vector<uint8_t> payload;
  auto flush = [&] {
    if (c.Empty()) return;
    cutBack(c.Finish(), held, payload);
    c.Clear();
    held = 0;
    payload.clear();
  };
  for (const auto& f : frames) {
    if (c.Merge(f) || c.Start(f)) {
      std::size_t at, len;
      payloadOf(f, at, len);
      payload.insert(payload.end(), f.begin() + static_cast<std::ptrdiff_t>(at),
                     f.begin() + static_cast<std::ptrdiff_t>(at + len));
      ++held;
      continue;
    }
    flush();
    if (c.Start(f)) {
      std::size_t at, len;
      payloadOf(f, at, len);
      payload.assign(f.begin() + static_cast<std::ptrdiff_t>(at),
                     f.begin() + static_cast<std::ptrdiff_t>(at + len));
      held = 1;
    }
  }
  flush();
  return 0;
}
