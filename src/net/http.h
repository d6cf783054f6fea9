// HTTP/1.1 client with TLS, proxies from the environment, keep-alive connection reuse and
// redirects. One client is meant to be built once and shared: every operation is safe to call from
// many threads at once, and the WebSocket dials of websocket.h go through it too. Operations block
// the calling thread and honour the caller's Context (cancellation and deadline); the client has no
// overall time limit of its own. The client runs its network I/O on a thread of its own.
//
// Errors name the method and the address the way mature clients print them:
//   Get "https://h/api/v1/config": dial tcp 127.0.0.1:9: connect: connection refused
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/proxy.h"

namespace orv::net {

class WebSocket;
struct WsOptions;

// Header fields in the order they are sent or were received; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named field, or nullopt.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct HttpOptions {
  // Accept any server certificate (no chain or host-name check).
  bool insecureTLS = false;
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(15);
  // From the moment the request has been written until the response's header has arrived.
  std::chrono::steady_clock::duration responseHeaderTimeout = std::chrono::seconds(30);
  // How long an unused kept-alive connection is kept for reuse.
  std::chrono::steady_clock::duration idleConnTimeout = std::chrono::seconds(90);
  size_t maxIdleConnsPerHost = 2;
  // Sent as User-Agent when the request does not carry one; empty sends none.
  std::string userAgent;
  // Proxies; nullopt reads the environment when the client is built.
  std::optional<ProxyConfig> proxy;
  // A PEM file of trusted roots used instead of the system's; empty uses the system's roots.
  std::string rootCAFile;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // At most this many body bytes are read; the rest is left unread and the connection dropped.
  size_t maxBody = 16u << 20;
  // The same for answers with status 400 and above, when set.
  std::optional<size_t> maxErrorBody;
  // A success (2xx) body is read only until its first JSON value is complete, so that a server
  // that keeps the body open does not hold the call until its time limit.
  bool stopAfterJsonValue = false;
};

struct HttpResponse {
  int status = 0;
  // Code and reason phrase as the server sent them, e.g. "404 Not Found".
  std::string statusText;
  Headers headers;
  std::string body;
  // The body went on past HttpRequest::maxBody and was cut there.
  bool truncated = false;
  // Reading the body failed after the header had arrived (body holds what was read), e.g.
  // "unexpected EOF". The response itself stands.
  Error bodyError;
};

class HttpClient {
 public:
  struct Impl;

  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> New(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the response. Redirects are followed up to 10 times; the
  // credential headers are dropped when a redirect leaves the host. A transport failure, a time
  // limit or the context ending is an error naming the method and the address; an HTTP status of
  // any value is a response. Returns within moments of the context's cancellation or deadline.
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  // Opens a WebSocket (ws:// or wss://) with the given request headers, sent in this order after
  // the handshake's own. No subprotocol is requested and no compression is offered. When the server
  // answered the handshake, *handshakeResponse (if given) receives its status, headers and the
  // start of its body, so a refused dial ("websocket: bad handshake") can say what the server said.
  // An answer that chooses an extension or a subprotocol the headers did not offer is refused
  // ("websocket: bad handshake: the server chose …").
  [[nodiscard]] Result<std::shared_ptr<WebSocket>> DialWebSocket(
      const Context& ctx, const std::string& url, const Headers& headers, const WsOptions& options,
      HttpResponse* handshakeResponse = nullptr);

  HttpClient(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive);

 private:
  std::shared_ptr<void> keepAlive_;  // the I/O thread; released last
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::net
