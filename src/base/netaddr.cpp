/*
 * Turns text into addresses, prefixes and MAC byte lists and back, using strict hand-written
 * scanners. ParseIP picks the IPv4 or IPv6 scanner by looking for a colon, and ParsePrefix calls
 * it on the part before the last slash. Failures come back as errors that quote the text. Masking
 * is done byte by byte in Network, on which both the overlap test and the masked text rely.
 */
#include "base/netaddr.h"

#include <algorithm>
#include <cstdio>

namespace orv {

namespace {
// Gives -1 for anything but a hexadecimal digit, which ends a group in parseV6 and rejects the
// text in ParseMAC.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four decimal parts. On failure out may be partly written, so it is to be used only
// on success.
bool parseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Tested after each digit, so v never passes 2559 and a long run of digits cannot overflow
      // it.
      if (v > 255) return false;
      ++i;
    }
    size_t n = i - start;
    // An empty part is refused, and so is a leading zero: "0" passes, "010" does not.
    if (n == 0 || (n > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Collects the groups in the order written, then spreads them over eight places. gap is the number
// of groups read before "::", or -1 without one. out is written only on success.
bool parseV6(std::string_view s, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int n = 0, gap = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (s.size() == 2) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (i < s.size()) {
    if (n == 8) return false;
    // An embedded IPv4 tail.
    size_t dot = s.find('.', i);
    size_t colon = s.find(':', i);
    if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
      uint8_t v4[4];
      if (n > 6 || !parseV4(s.substr(i), v4)) return false;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    int v = 0, digits = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      v = v * 16 + hexValue(s[i]);
      if (++digits > 4) return false;
      ++i;
    }
    if (digits == 0) return false;
    groups[n++] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With a second "::" the share of zeros each one stands for would be ambiguous.
      if (gap >= 0) return false;
      gap = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      // A lone colon at the end, as in "1:", has no group after it; a closing "::" has already
      // left the loop.
      return false;
    }
  }
  if (gap < 0 && n != 8) return false;
  // "::" must stand for at least one group, so it cannot accompany eight written ones.
  if (gap >= 0 && n >= 8) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    // For "fd00::1", gap is 1 and n is 2, so tail is 1: fd00 goes to full[0], 1 to full[7], and
    // the six between stay zero.
    int tail = n - gap;
    std::copy(groups + gap, groups + n, full + 8 - tail);
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
  }
  return true;
}
}  // namespace

Result<IPAddr> ParseIP(std::string_view text) {
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (parseV4(text, a.bytes.data())) return a;
  } else if (parseV6(text, a.bytes.data())) {
    a.v4 = false;
    return a;
  }
  return Fail(Error::New("ParseAddr(" + std::string(1, '"') + std::string(text) +
                         "\"): not a valid IP address"));
}

std::string IPAddr::String() const {
  char buf[64];
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    // The strict comparison keeps the first of equal runs, so 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (k - start > bestLen && k - start >= 2) bestStart = start, bestLen = k - start;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

// An invalid prefix is masked as if it had zero bits, which clears the whole address.
IPAddr Prefix::Network() const {
  IPAddr n = addr;
  int b = Valid() ? bits : 0;
  for (int i = 0; i < addr.BitLen() / 8; ++i) {
    // The number of leading bits this byte retains. For an IPv4 /13 the four bytes keep 8, 5, 0
    // and 0, so the second is masked with 0xF8.
    int keep = std::clamp(b - i * 8, 0, 8);
    n.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)));
  }
  return n;
}

std::string Prefix::Netmask() const {
  // Both ends are handled apart because shifting by 32 or by a negative count is undefined. For 13
  // bits, (1 << 19) - 1 is 0x7FFFF, inverted 0xFFF80000, which prints as 255.248.0.0.
  uint32_t m = bits <= 0 ? 0 : (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF,
                m & 0xFF);
  return buf;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::string Prefix::MaskedString() const { return Network().String() + "/" + std::to_string(bits); }

bool Prefix::Overlaps(const Prefix& other) const {
  if (!Valid() || !other.Valid() || addr.v4 != other.addr.v4) return false;
  Prefix a = *this, b = other;
  a.bits = b.bits = std::min(bits, other.bits);
  return a.Network() == b.Network();
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): no '/'"));
  }
  auto a = ParseIP(text.substr(0, slash));
  if (!a) return Fail(a.error());
  std::string_view bitsText = text.substr(slash + 1);
  int bits = 0;
  // Three digits at most keep bits within 999, so the sum below cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) {
    return Fail(Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): bad bits"));
  }
  for (char c : bitsText) {
    if (c < '0' || c > '9') {
      return Fail(Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): bad bits"));
    }
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) {
    return Fail(
        Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): prefix length out of range"));
  }
  return Prefix{*a, bits};
}

Result<HardwareAddr> ParseMAC(std::string_view s) {
  auto invalid = [&] {
    return Fail(Error::New("address " + std::string(s) + ": invalid MAC address"));
  };
  HardwareAddr out;
  // The shortest accepted form is six bytes in dotted style, 14 characters. The test also makes
  // s[2] and s[4] readable.
  if (s.size() < 14) return invalid();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return invalid();
    // Each byte takes three characters, less the separator missing after the last: 17 characters
    // give 18 / 3 = 6 bytes.
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0; i < n; ++i) {
      size_t x = i * 3;
      int hi = hexValue(s[x]), lo = hexValue(s[x + 1]);
      if (hi < 0 || lo < 0) return invalid();
      if (i + 1 < n && s[x + 2] != s[2]) return invalid();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalid();
    // A dotted group packs two bytes into five characters, again less one at the end: 14
    // characters give 2 * 15 / 5 = 6 bytes.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return invalid();
    for (size_t i = 0; i < n / 2; ++i) {
      size_t x = i * 5;
      if (i + 1 < n / 2 && s[x + 4] != '.') return invalid();
      for (int k = 0; k < 4; k += 2) {
        int hi = hexValue(s[x + k]), lo = hexValue(s[x + k + 1]);
        if (hi < 0 || lo < 0) return invalid();
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
    return out;
  }
  return invalid();
}

std::string FormatMAC(const HardwareAddr& mac) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

}  // namespace orv
