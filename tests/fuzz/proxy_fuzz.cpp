// The proxy variables: the parts (NUL-separated) are HTTP_PROXY, HTTPS_PROXY, NO_PROXY and the
// target address. Choosing a proxy never fails but with an error value, a chosen proxy is an http
// one, and NO_PROXY's entries are independent: one more entry, before or after the others, never
// takes an exemption away.
#include <string>

#include "fuzz_check.h"
#include "net/proxy.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = orv::fuzz::SplitParts(orv::fuzz::AsText(data, size), 4);
  net::ProxyConfig cfg{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  auto target = net::ParseUrl(parts[3]);
  if (target) {
    auto p = cfg.ProxyFor(*target);
    if (p && *p) FUZZ_CHECK((*p)->scheme == "http");
  }
  // The target part read as host and port.
  std::string_view hostPort = parts[3];
  std::string_view host = hostPort, port;
  if (auto c = hostPort.rfind(':'); c != std::string_view::npos) {
    host = hostPort.substr(0, c);
    port = hostPort.substr(c + 1);
  }
  if (net::NoProxyMatches(parts[2], host, port)) {
    std::string more = std::string(parts[2]) + "," + std::string(parts[0]);
    FUZZ_CHECK(net::NoProxyMatches(more, host, port));
    more = std::string(parts[0]) + "," + std::string(parts[2]);
    FUZZ_CHECK(net::NoProxyMatches(more, host, port));
  }
  return 0;
}
