// Internal to net: the HTTP client's shared state and its connections. Everything here except the
// immutable settings is touched only on the runtime's thread (the coroutines of requests and dials
// run there), so it needs no locks.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/io_internal.h"
#include "net/tls_internal.h"
#include "net/url.h"

namespace orv::net {

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
template <class T>
using Awaitable = asio::awaitable<T>;

// One connection to a server (possibly through a proxy tunnel): plain or TLS.
struct Conn {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;  // bytes read past the last response
  std::string local, remote;
  bool reused = false;
  bool viaForwardProxy = false;  // plain http through a proxy: requests use the absolute form
  Clock::time_point idleSince;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void Close() {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }
};

// What a caller that gave up asks of its operation: stop at once. Runtime thread only.
struct CallState {
  Error abort;
  Conn* conn = nullptr;
  tcp::resolver* resolver = nullptr;
  std::function<void()> onAbort;  // for what is neither (a WebSocket being opened)

  void Abort(const Error& why) {
    if (abort) return;
    abort = why;
    if (conn) conn->Close();
    if (resolver) resolver->cancel();
    if (onAbort) onAbort();
  }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpOptions opts;
  ProxyConfig proxy;
  std::shared_ptr<ssl::context> tls;
  asio::io_context* io = nullptr;

  // Idle kept-alive connections by "scheme|host:port|proxy". Runtime thread only.
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;

  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<Conn> conn);

  // Connects to target (through proxy when given), tunnels with CONNECT when `tunnel`, and
  // performs the TLS handshake for https/wss. Errors read like "dial tcp 1.2.3.4:443: connect: …".
  Awaitable<Result<std::unique_ptr<Conn>>> Dial(CallState& st, const Url& target,
                                                const std::optional<Url>& proxy, bool tunnel);
};

// "Basic " + base64(user:password) from a proxy URL's user info.
std::string BasicAuth(const Url& u);

}  // namespace orv::net
