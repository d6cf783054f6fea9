// A tiny HTTP proxy for tests: CONNECT tunnels and absolute-form forwarding. Every host name
// leads to 127.0.0.1 (only the port is used), so tests can name "remote" servers.
// It records the request lines and Proxy-Authorization values it saw, and can demand credentials.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/testing/raw_server.h"

namespace orv::net::testing {

class ConnectProxy {
 public:
  // When requiredAuth is not empty, requests without that Proxy-Authorization get 407.
  explicit ConnectProxy(std::string requiredAuth = "");

  std::string Url() const { return "http://" + server_.Address(); }
  std::string Address() const { return server_.Address(); }
  std::vector<std::string> RequestLines();
  std::vector<std::string> AuthHeaders();

 private:
  void serve(RawConn& c);

  std::string requiredAuth_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> auths_;
  RawServer server_;  // last: its threads use the fields above
};

}  // namespace orv::net::testing
