// A small HTTP/1.1 server, plain or TLS: each request is read whole (within limits) and handed to
// one handler, which returns the status, header fields and body, or turns the request into a
// server-side WebSocket (the same WebSocket type the client dials). Handlers run on threads of
// their own, one per request in progress, so they may block; a handler that accepted a WebSocket
// may keep using it after returning.
//
// Start and Close may be called from any thread. Close stops accepting, drops every connection
// and WebSocket the server made, and waits for running handlers to return.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"
#include "net/websocket.h"

namespace orv::net {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "ip:port"

  bool IsWebSocketUpgrade() const;
  // Answers the opening handshake with 101 (and `extraHeaders`) and returns the connection. Only
  // for an upgrade request, and only once; the handler's returned response is then ignored.
  [[nodiscard]] Result<std::shared_ptr<WebSocket>> AcceptWebSocket(
      const WsOptions& options, const Headers& extraHeaders = {});

  // Set by the server.
  std::function<Result<std::shared_ptr<WebSocket>>(const WsOptions&, const Headers&)> acceptFn;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using HttpHandler = std::function<ServerResponse(ServerRequest&)>;

struct ServerOptions {
  // "host:port"; port 0 picks a free one.
  std::string address = "127.0.0.1:0";
  // PEM files; both empty serves plain HTTP.
  std::string certFile;
  std::string keyFile;
  size_t maxBodyBytes = 1u << 20;
  size_t maxHeaderBytes = 64u << 10;
  // Limit for a request's header (and for the TLS handshake) once a connection is waiting for one.
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(30);
};

class HttpServer {
 public:
  struct Impl;

  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(ServerOptions options,
                                                                 HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Close();
  // "127.0.0.1:port" as bound.
  std::string Address() const;
  int Port() const;
  // "http://127.0.0.1:port" or "https://…".
  std::string BaseUrl() const;

  HttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive);

 private:
  std::shared_ptr<void> keepAlive_;  // the I/O thread; released last
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::net
