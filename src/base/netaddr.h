// IP addresses, network prefixes and hardware (MAC) addresses: parsing, formatting and the
// overlap test. Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = true;

  int BitLen() const { return v4 ? 32 : 128; }
  // "10.1.2.3" or the canonical IPv6 text.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// A bare address (no prefix, no zone): dotted IPv4 without leading zeros, or IPv6.
[[nodiscard]] Result<IPAddr> ParseIP(std::string_view text);

// An address with a prefix length; the host bits are kept. bits < 0 means no prefix.
struct Prefix {
  IPAddr addr;
  int bits = -1;

  bool Valid() const { return bits >= 0 && bits <= addr.BitLen(); }
  // The address with its host bits cleared.
  IPAddr Network() const;
  // The dotted netmask of an IPv4 prefix ("255.255.255.0").
  std::string Netmask() const;
  // "10.1.0.5/24" (host bits kept).
  std::string String() const;
  // "10.1.0.0/24".
  std::string MaskedString() const;
  // Two valid prefixes of the same family share addresses.
  bool Overlaps(const Prefix& other) const;
  bool operator==(const Prefix&) const = default;
};

// "10.1.0.5/24".
[[nodiscard]] Result<Prefix> ParsePrefix(std::string_view text);

using HardwareAddr = std::vector<uint8_t>;

// 6, 8 or 20 bytes as "xx:xx:…", "xx-xx-…" or "xxxx.xxxx.xxxx".
[[nodiscard]] Result<HardwareAddr> ParseMAC(std::string_view text);
// Lower-case two-digit hexadecimal bytes joined by ":"; empty for no bytes.
std::string FormatMAC(const HardwareAddr& mac);

}  // namespace orv
