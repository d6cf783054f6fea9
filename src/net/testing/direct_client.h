// An HTTP client for tests against servers on this machine: no proxy, whatever the environment
// says.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "net/http.h"

namespace orv::net::testing {

inline HttpOptions DirectOptions() {
  HttpOptions o;
  o.proxy = ProxyConfig{};
  return o;
}

inline std::shared_ptr<HttpClient> DirectClient(HttpOptions o = DirectOptions()) {
  auto c = HttpClient::New(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

}  // namespace orv::net::testing
