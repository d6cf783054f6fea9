/*
 * Serves one request per connection: it reads the head, records it, checks the credentials, then
 * joins the client to a port on this machine with Splice. CONNECT passes bytes through untouched,
 * while an absolute-form request first has its request line rewritten for the origin server.
 * Connections are served on separate threads, so the recorded lists are shared under a mutex.
 */
#include "net/testing/connect_proxy.h"

namespace orv::net::testing {

ConnectProxy::ConnectProxy(std::string requiredAuth)
    : requiredAuth_(std::move(requiredAuth)), server_([this](RawConn& c) { serve(c); }) {}

std::vector<std::string> ConnectProxy::RequestLines() {
  // The lists are returned as copies made under the lock, since serving threads may append at any
  // moment.
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> ConnectProxy::AuthHeaders() {
  std::lock_guard lk(mu_);
  return auths_;
}

void ConnectProxy::serve(RawConn& c) {
  std::string head = c.ReadHead();
  if (head.empty()) return;
  std::string line = head.substr(0, head.find("\r\n"));
  std::string auth = c.HeaderOf(head, "Proxy-Authorization");
  {
    // Recording comes before the credentials check, so refused requests show up in the lists too.
    // A missing header is recorded as an empty string, which keeps both lists in step.
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    auths_.push_back(auth);
  }
  if (!requiredAuth_.empty() && auth != requiredAuth_) {
    c.Write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    c.Close();
    return;
  }
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // "remote.test:8443" gives port 8443, and "remote.test" gives the default.
  auto hostPort = [](const std::string& hp, int defPort) -> std::pair<std::string, int> {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return {hp, defPort};
    return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
  };
  if (method == "CONNECT") {
    // Whatever the name, the tunnel leads to 127.0.0.1: tests use made-up names for "remote"
    // servers, and nothing leaves the machine.
    auto [host, port] = hostPort(target, 443);
    c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    c.Splice(port, "");
    return;
  }
  // Absolute form: "GET http://127.0.0.1:port/path HTTP/1.1".
  const std::string scheme = "http://";
  if (target.rfind(scheme, 0) != 0) {
    c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string rest = target.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto [host, port] = hostPort(authority, 80);
  std::string rewritten = method + " " + path + head.substr(sp2);
  c.Splice(port, rewritten);
}

}  // namespace orv::net::testing
