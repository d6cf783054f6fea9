// Internal to net: the WebSocket frame format as this side writes it (the data frames it sends
// itself, below Beast), the limits of what a frame may carry, and a check on the frames a peer
// sends that Beast gets wrong. Pure functions; MaskKeys and LengthGuard belong to one connection
// and are used on the runtime's thread only.
//
// Every masking key and handshake nonce, ours and Beast's, comes from OpenSSL's generator: Beast's
// own generator repeats itself, so ws_frame.cpp replaces it (see asio_impl.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::net {

// A control frame carries at most 125 bytes; a close frame spends two of them on its code.
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxCloseReason = kMaxControlPayload - 2;

// The longest prefix of a close reason that fits a close frame and ends on a character boundary
// (reason is UTF-8).
std::string_view CutCloseReason(std::string_view reason);

// Masking keys for the frames a client sends, drawn from the system's strong random source a
// batch at a time.
class MaskKeys {
 public:
  void Next(uint8_t key[4]);

 private:
  uint8_t pool_[1024];
  size_t pos_ = sizeof(pool_);
};

// Appends one whole, unfragmented data frame (masked when `mask` is given) to `out`.
void AppendFrame(std::vector<uint8_t>& out, bool binary, std::string_view payload,
                 const uint8_t* mask);

// Watches the bytes a peer sends for a frame whose 64-bit payload length has its most significant
// bit set, which the protocol forbids and Beast would report as a message over the read limit.
// The length of such a frame is cleared as it passes (before Beast reads it), so that Beast fails
// the connection for a length in the wrong form: a protocol error, closed with 1002. Scanning ends
// there; the connection is failing.
class LengthGuard {
 public:
  // `headFirst`: the stream begins with the HTTP answer to the opening handshake.
  explicit LengthGuard(bool headFirst = false) : inHead_(headFirst) {}
  // The next n bytes of the stream, in order; may change them as described above.
  void Scan(uint8_t* p, size_t n);
  // Such a length has been seen.
  bool Tripped() const { return tripped_; }

 private:
  bool inHead_;
  int headEnd_ = 0;  // how much of the blank line ending the head has been seen
  size_t have_ = 0;  // bytes of the current frame header seen
  size_t need_ = 2;  // the whole header's size, once its second byte is known
  int lengthBytes_ = 0;
  uint64_t length_ = 0;
  uint64_t skip_ = 0;  // payload bytes left before the next header
  bool tripped_ = false;
  int clear_ = 0;  // length bytes still to clear
};

}  // namespace orv::net
