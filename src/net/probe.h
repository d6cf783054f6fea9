// The diagnostics' look at the way to a server, one step at a time with what each found and how
// long it took: the name lookup, a TCP connection to the first address, and for https the TLS
// handshake with the certificate's subject and expiry. Direct, not through a proxy. Blocking; any
// thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::net {

struct ProbeStep {
  std::string name;  // "name resolution", "TCP connect", "TLS handshake"
  Error err;         // empty when the step succeeded
  std::string detail;
  std::chrono::steady_clock::duration took{};
};

// Each step runs only after the one before succeeded; each gets `limit`.
std::vector<ProbeStep> ProbeServer(const Context& ctx, const std::string& baseURL, bool insecureTLS,
                                   std::chrono::steady_clock::duration limit);

}  // namespace orv::net
