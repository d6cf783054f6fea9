/*
 * Decides whether a request goes through an HTTP proxy or straight to its target. ProxyFor rules
 * out loopback targets, picks the setting by the target's scheme, applies the exceptions through
 * NoProxyMatches and only then parses the proxy address, so a bad setting causes no error for an
 * exempt target. Addresses of both families are compared in one 16-byte form made by parseIp.
 */
#include "net/proxy.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace orv::net {

namespace {

std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty HTTP_PROXY still lets http_proxy apply.
    if (v && *v) return v;
  }
  return "";
}

// An address as 16 bytes (IPv4 mapped into IPv6) for prefix comparisons.
bool parseIp(std::string_view s, std::array<unsigned char, 16>& out, bool& v4) {
  out.fill(0);
  if (s.find(':') == std::string_view::npos) {
    if (!IsIpLiteral(s)) return false;
    v4 = true;
    out[10] = out[11] = 0xff;
    size_t i = 0;
    for (int k = 0; k < 4; ++k) {
      size_t j = s.find('.', i);
      if (j == std::string_view::npos) j = s.size();
      out[12 + k] = static_cast<unsigned char>(std::stoi(std::string(s.substr(i, j - i))));
      i = j + 1;
    }
    return true;
  }
  v4 = false;
  // Drops the zone, so "fe80::1%eth0" compares as fe80::1.
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  // Groups before and after "::".
  std::array<unsigned, 8> groups{};
  std::string_view head = s, tail;
  bool gap = false;
  if (auto dc = s.find("::"); dc != std::string_view::npos) {
    head = s.substr(0, dc);
    tail = s.substr(dc + 2);
    gap = true;
  }
  // An empty part is fine, being one side of "::", but an empty group inside a part is an error.
  // The <= in the loop gives "1:" a second, empty group and so rejects it. Four hex digits at most
  // keep a group within 16 bits.
  auto split = [](std::string_view part, std::vector<unsigned>& g) {
    if (part.empty()) return true;
    size_t i = 0;
    while (i <= part.size()) {
      size_t j = part.find(':', i);
      if (j == std::string_view::npos) j = part.size();
      std::string_view t = part.substr(i, j - i);
      if (t.empty() || t.size() > 4) return false;
      unsigned v = 0;
      for (char c : t) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      g.push_back(v);
      i = j + 1;
    }
    return true;
  };
  std::vector<unsigned> h, t;
  if (!split(head, h) || !split(tail, t)) return false;
  // "::" stands for at least one zero group, which leaves room for seven written ones; without it
  // all eight must be there.
  if (gap ? h.size() + t.size() > 7 : h.size() != 8) return false;
  for (size_t i = 0; i < h.size(); ++i) groups[i] = h[i];
  // The tail is aligned to the right: for "fe80::1" the head fills groups[0], the 1 lands in
  // groups[7], and the rest stay zero.
  for (size_t i = 0; i < t.size(); ++i) groups[8 - t.size() + i] = t[i];
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return true;
}

bool isLoopback(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::array<unsigned char, 16> ip;
  bool v4 = false;
  if (!parseIp(host, ip, v4)) return false;
  if (v4) return ip[12] == 127;
  static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool inPrefix(const std::array<unsigned char, 16>& ip, const std::array<unsigned char, 16>& net,
              int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare in full, the last one by its upper bits. With 108 bits, 13 bytes match
    // fully and 4 bits remain, giving the mask 0xf0. Zero bits match every address.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = getenvAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = getenvAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = getenvAny("NO_PROXY", "no_proxy");
  return c;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = AsciiLower(hostIn);
  // A fully qualified "example.com." is to match the same entries as "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::array<unsigned char, 16> hostIp;
  bool hostV4 = false;
  bool hostIsIp = parseIp(host, hostIp, hostV4);

  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string_view::npos) j = noProxy.size();
    std::string entry = AsciiLower(TrimSpace(noProxy.substr(i, j - i)));
    // Advanced before the checks so that each continue moves on to the next entry; after the last
    // one i passes size() and ends the loop.
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // CIDR block.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      std::array<unsigned char, 16> net;
      bool netV4 = false;
      std::string bitsText = entry.substr(slash + 1);
      // A malformed block is skipped, not reported. Three digits at most keep stoi within range.
      if (!hostIsIp || !parseIp(entry.substr(0, slash), net, netV4) || bitsText.empty() ||
          bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      int bits = std::stoi(bitsText);
      // The prefix of an IPv4 block counts from byte 12 of the mapped form: /8 becomes 104. A /33
      // becomes 129 and is refused below.
      if (netV4) bits += 96;
      if (bits <= 128 && inPrefix(hostIp, net, bits)) return true;
      continue;
    }

    // Split an optional port: "host:port", "[v6]:port"; a bare IPv6 address has no port.
    std::string entryHost = entry, entryPort;
    if (HasPrefix(entry, "[")) {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      // For "[::1]:8080" the bracket closes at index 4, which leaves "::1" as host and "8080" as
      // port.
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto c = entry.find(':');
      entryHost = entry.substr(0, c);
      entryPort = entry.substr(c + 1);
    }
    // Ports are compared as text; an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;

    std::array<unsigned char, 16> entryIp;
    bool entryV4 = false;
    if (parseIp(entryHost, entryIp, entryV4)) {
      // Comparing bytes makes different spellings of an address equal, such as "0:0::1" and "::1".
      // An address entry never goes on to the name matching below.
      if (hostIsIp && entryIp == hostIp) return true;
      continue;
    }
    // Keeps the dot, so "*.lan.test" becomes ".lan.test" and matches subdomains only.
    if (HasPrefix(entryHost, "*.")) entryHost = entryHost.substr(1);
    if (entryHost.empty()) continue;
    bool matchBare = entryHost[0] != '.';
    std::string suffix = matchBare ? "." + entryHost : entryHost;
    // The leading dot keeps "lan.test" from matching "xlan.test" while "a.lan.test" matches.
    // Requiring a longer host also keeps the subtraction from wrapping around.
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
    if (matchBare && host == entryHost) return true;
  }
  return false;
}

Result<std::optional<Url>> ProxyConfig::ProxyFor(const Url& target) const {
  if (isLoopback(target.host)) return std::optional<Url>();
  const std::string& text = target.IsTls() ? httpsProxy : httpProxy;
  if (text.empty()) return std::optional<Url>();
  if (NoProxyMatches(noProxy, target.host, target.EffectivePort())) return std::optional<Url>();

  auto proxy = ParseUrl(text);
  if (!proxy || proxy->scheme.empty() || proxy->host.empty()) {
    // A proxy written without a scheme ("proxy.lan:3128") is an http proxy.
    auto withScheme = ParseUrl("http://" + text);
    // If the second attempt fails too, the first result stays, and the checks below report on the
    // text as it was written.
    if (withScheme && !withScheme->host.empty()) proxy = std::move(withScheme);
  }
  if (!proxy) {
    return Fail(Error::New(fmt::format("invalid proxy address {}: {}", Quote(WithoutUserInfo(text)),
                                       proxy.error().Message())));
  }
  // An unsupported scheme is an error and not a reason to connect directly, so a configured proxy
  // isn't silently bypassed.
  if (proxy->scheme != "http") {
    return Fail(Error::New(fmt::format("proxy scheme {} is not supported", Quote(proxy->scheme))));
  }
  if (proxy->host.empty()) {
    return Fail(
        Error::New(fmt::format("invalid proxy address {}: no host", Quote(WithoutUserInfo(text)))));
  }
  return std::optional<Url>(std::move(*proxy));
}

}  // namespace orv::net
