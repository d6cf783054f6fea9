/*
 * Builds outgoing WebSocket data frames and inspects a peer's incoming ones as raw bytes.
 * AppendFrame writes header and payload at the end of the caller's buffer and, given a key, masks
 * the payload in place there. LengthGuard::Scan keeps its position between calls, so it must see
 * the stream in order and without gaps. Beast's own random words come from randomWord, which draws
 * on a MaskKeys pool.
 */
#include "net/ws_frame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/websocket/detail/prng.hpp>
#include <cstring>
#include <random>

namespace orv::net {

namespace {

std::uint32_t randomWord() {
  // One pool per thread, so drawing a word needs no lock.
  thread_local MaskKeys pool;
  uint8_t b[4];
  pool.Next(b);
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

}  // namespace

std::string_view CutCloseReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  // reason[n] is the first byte left out. If a three-byte character fills bytes 122 to 124, n
  // steps back from 123 to 122 and the character is dropped whole.
  size_t n = kMaxCloseReason;
  // Back off over continuation bytes (10xxxxxx) to the start of the character cut in two.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return reason.substr(0, n);
}

void MaskKeys::Next(uint8_t key[4]) {
  // pos_ starts at the pool's end, so the first call fills it; each fill serves 1024 / 4 = 256
  // keys.
  if (pos_ + 4 > sizeof(pool_)) {
    if (RAND_bytes(pool_, sizeof(pool_)) != 1) {
      std::random_device rd;
      for (size_t i = 0; i < sizeof(pool_); i += 4) {
        uint32_t v = rd();
        std::memcpy(pool_ + i, &v, 4);
      }
    }
    pos_ = 0;
  }
  std::memcpy(key, pool_ + pos_, 4);
  pos_ += 4;
}

void AppendFrame(std::vector<uint8_t>& out, bool binary, std::string_view payload,
                 const uint8_t* mask) {
  uint8_t head[14];
  size_t h = 0;
  size_t n = payload.size();
  head[h++] = 0x80 | (binary ? 0x2 : 0x1);  // FIN, one whole message
  uint8_t maskBit = mask ? 0x80 : 0;
  if (n < 126) {
    head[h++] = maskBit | static_cast<uint8_t>(n);
  } else if (n <= 0xFFFF) {
    // Big-endian length: 300 bytes go out as 126, 0x01, 0x2C.
    head[h++] = maskBit | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift);
    }
  }
  if (mask) {
    std::memcpy(head + h, mask, 4);
    h += 4;
  }
  out.insert(out.end(), head, head + h);
  size_t at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (!mask) return;
  uint8_t* p = out.data() + at;
  // The key is doubled to mask eight bytes at a time. The tail starts at a multiple of 8, so
  // mask[i % 4] continues in step.
  uint8_t key8[8];
  std::memcpy(key8, mask, 4);
  std::memcpy(key8 + 4, mask, 4);
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i % 4];
}

void LengthGuard::Scan(uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (clear_ > 0) {
      p[i++] = 0;
      --clear_;
      continue;
    }
    if (tripped_) return;
    if (inHead_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      char c = static_cast<char>(p[i++]);
      if (c == kEnd[headEnd_]) {
        if (++headEnd_ == 4) inHead_ = false;
      } else {
        // A '\r' that breaks the match may itself begin the blank line.
        headEnd_ = c == '\r' ? 1 : 0;
      }
      continue;
    }
    if (skip_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n - i));
      i += take;
      skip_ -= take;
      continue;
    }
    uint8_t b = p[i];
    if (have_ == 1) {
      uint8_t len7 = b & 0x7F;
      lengthBytes_ = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
      length_ = lengthBytes_ ? 0 : len7;
      // A masked frame with a 16-bit length needs 2 + 2 + 4 = 8 header bytes.
      need_ = 2 + lengthBytes_ + ((b & 0x80) ? 4 : 0);
    } else if (have_ >= 2 && have_ < 2 + static_cast<size_t>(lengthBytes_)) {
      if (have_ == 2 && lengthBytes_ == 8 && (b & 0x80)) {
        // i stays put so the clearing branch zeroes this byte too; clear_ outlasts the call,
        // covering a length split between two receives.
        tripped_ = true;
        clear_ = 8;
        continue;  // this byte is the first to clear
      }
      length_ = (length_ << 8) | b;
    }
    ++i;
    if (++have_ == need_) {
      skip_ = length_;
      have_ = 0;
      need_ = 2;
    }
  }
}

}  // namespace orv::net

// Beast draws the masking keys of the control frames it sends and the opening handshake's nonce
// from this generator. asio_impl.cpp leaves Beast's own definition out, so this one is linked.
namespace boost::beast::websocket::detail {

generator make_prng(bool) { return &orv::net::randomWord; }

}  // namespace boost::beast::websocket::detail
