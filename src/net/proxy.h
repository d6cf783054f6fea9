// Choice of the HTTP proxy for a request, from the usual environment variables: HTTPS_PROXY for
// https and wss addresses, HTTP_PROXY for http and ws addresses, NO_PROXY for exceptions; each name
// is looked up in upper case first, then lower case. "localhost" and loopback addresses are always
// reached directly. A ProxyConfig is a plain value; its functions are safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "net/url.h"

namespace orv::net {

struct ProxyConfig {
  std::string httpProxy;   // for http and ws
  std::string httpsProxy;  // for https and wss
  std::string noProxy;     // comma-separated exceptions

  // The variables as the process's environment holds them now.
  static ProxyConfig FromEnvironment();

  // The proxy to use for target, or nullopt for a direct connection. A proxy text without a
  // scheme is taken as "http://"; only http proxies are supported.
  [[nodiscard]] Result<std::optional<Url>> ProxyFor(const Url& target) const;
};

// True when NO_PROXY-style `noProxy` exempts host:port (host without brackets, lower or upper
// case). Entries: "*", a host name (matching it and its subdomains), ".name" (subdomains only),
// "*.name", an IP address, a CIDR block; each optionally with ":port".
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace orv::net
