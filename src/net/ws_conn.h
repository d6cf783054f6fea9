// Internal to net: WsConn<Stream>, the Beast side of a WebSocket for one stream type (plain TCP or
// TLS). It is compiled for those two types in ws_conn.cpp only; other files open connections
// through the handshake and accept calls below and never instantiate Beast's websocket operations.
// Runtime thread only, apart from what WebSocket::Impl makes safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/tls_internal.h"
#include "net/ws_frame.h"
#include "net/ws_internal.h"
#include "net/ws_stream.h"

namespace orv::net {

template <class Stream>
class WsConn final : public WebSocket::Impl {
 public:
  enum class Role { Client, Server };
  using Done = std::move_only_function<void(const error_code&)>;

  static std::shared_ptr<WsConn> Create(asio::io_context& io, Stream&& s, WsOptions options,
                                        std::string remote, Role role);

  WsConn(asio::io_context& io, Stream&& s, WsOptions options, std::string remote, Role role);

  // The client's opening handshake: `decorate` adds to the request, `res` receives the server's
  // answer, `limit` bounds the whole exchange. Init follows a successful one.
  void AsyncHandshake(websocket::response_type& res, const std::string& host,
                      const std::string& target,
                      std::function<void(websocket::request_type&)> decorate, Clock::duration limit,
                      Done done);
  // The server's answer to an upgrade request that was already read.
  void AsyncAccept(const http::request<http::string_body>& req,
                   std::function<void(websocket::response_type&)> decorate, Clock::duration limit,
                   Done done);
  // Ends a handshake in progress by closing the transport.
  void CloseTransport();

  void Init() override;

 protected:
  void startRead() override;
  bool append(bool binary, std::string_view data) override;
  bool backlogged() override;
  void flush() override;
  void whenSent(std::move_only_function<void(error_code)> fn) override {
    ws_.next_layer().WhenSent(std::move(fn));
  }
  void startPing(const std::string& payload) override;
  void startClose(int code, const std::string& reason) override;
  void dropConnection() override;
  void applyReadLimit(size_t bytes) override;
  bool moreBuffered() override;

 private:
  void armWatch();

  websocket::stream<BatchStream<Stream>> ws_;
  bool masked_;  // a client masks what it sends
  MaskKeys masks_;
  Clock::duration closeTimeout_;
  asio::steady_timer watch_;
  bool readPending_ = false;  // runtime thread only
  bool closingSeen_ = false;
};

extern template class WsConn<beast::tcp_stream>;
extern template class WsConn<TlsStream>;

}  // namespace orv::net
