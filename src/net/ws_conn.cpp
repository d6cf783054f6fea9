#include "net/ws_conn.h"

namespace orv::net {

template <class Stream>
std::shared_ptr<WsConn<Stream>> WsConn<Stream>::Create(asio::io_context& io, Stream&& s,
                                                       WsOptions options, std::string remote,
                                                       Role role) {
  auto c = std::make_shared<WsConn>(io, std::move(s), options, std::move(remote), role);
  c->ws_.next_layer().SetOwner(c, [raw = c.get()](const error_code& ec) { raw->onFlushed(ec); });
  c->ws_.next_layer().SetOnReadWait([raw = c.get()] { raw->onReadWait(); });
  c->ws_.next_layer().GuardLengths(role == Role::Client);
  return c;
}

template <class Stream>
WsConn<Stream>::WsConn(asio::io_context& io, Stream&& s, WsOptions options, std::string remote,
                       Role role)
    : Impl(io, options, std::move(remote)),
      ws_(std::move(s)),
      masked_(role == Role::Client),
      closeTimeout_(options.closeTimeout),
      watch_(io) {
  ws_.read_message_max(options.readLimit);
}

template <class Stream>
void WsConn<Stream>::AsyncHandshake(websocket::response_type& res, const std::string& host,
                                    const std::string& target,
                                    std::function<void(websocket::request_type&)> decorate,
                                    Clock::duration limit, Done done) {
  ws_.set_option(websocket::stream_base::decorator(std::move(decorate)));
  beast::get_lowest_layer(ws_).expires_after(limit);
  ws_.async_handshake(
      res, host, target,
      [self = shared_from_this(), this, done = std::move(done)](const error_code& ec) mutable {
        beast::get_lowest_layer(ws_).expires_never();
        done(ec);
      });
}

template <class Stream>
void WsConn<Stream>::AsyncAccept(const http::request<http::string_body>& req,
                                 std::function<void(websocket::response_type&)> decorate,
                                 Clock::duration limit, Done done) {
  ws_.set_option(websocket::stream_base::decorator(std::move(decorate)));
  beast::get_lowest_layer(ws_).expires_after(limit);
  ws_.async_accept(
      req, [self = shared_from_this(), this, done = std::move(done)](const error_code& ec) mutable {
        beast::get_lowest_layer(ws_).expires_never();
        done(ec);
      });
}

template <class Stream>
void WsConn<Stream>::CloseTransport() {
  beast::get_lowest_layer(ws_).close();
}

template <class Stream>
void WsConn<Stream>::Init() {
  beast::get_lowest_layer(ws_).expires_never();
  // Bounds every closing handshake, including the one Beast starts itself when it fails the
  // connection (a message over the limit, invalid UTF-8): a peer that never answers it must not
  // hold a read forever.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = closeTimeout_;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  armWatch();
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      onPong(std::string_view(payload.data(), payload.size()));
  });
}

template <class Stream>
void WsConn<Stream>::startRead() {
  readPending_ = true;
  ws_.async_read(rbuf_, [self = shared_from_this(), this](const error_code& ec, size_t) {
    readPending_ = false;
    int code = 0;
    std::string reason;
    if (ec == websocket::error::closed) {
      code = ws_.reason().code == websocket::close_code::none ? kCloseNoStatus
                                                              : static_cast<int>(ws_.reason().code);
      reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    }
    bool badLength = ec == websocket::error::bad_size && ws_.next_layer().LengthFault();
    onReadDone(ec, ws_.got_text(), code, std::move(reason), badLength);
  });
}

template <class Stream>
bool WsConn<Stream>::append(bool binary, std::string_view data) {
  if (!ws_.is_open() || ws_.next_layer().WriteError()) return false;
  uint8_t key[4];
  if (masked_) masks_.Next(key);
  AppendFrame(ws_.next_layer().Pending(), binary, data, masked_ ? key : nullptr);
  return true;
}

template <class Stream>
bool WsConn<Stream>::backlogged() {
  return ws_.next_layer().Backlogged();
}

template <class Stream>
void WsConn<Stream>::flush() {
  ws_.next_layer().Flush();
}

template <class Stream>
void WsConn<Stream>::startPing(const std::string& payload) {
  ws_.async_ping(websocket::ping_data(payload.c_str()),
                 [self = shared_from_this(), this](const error_code& ec) { onWriteDone(ec); });
}

template <class Stream>
void WsConn<Stream>::startClose(int code, const std::string& reason) {
  websocket::close_reason cr(static_cast<std::uint16_t>(code));
  cr.reason = reason.c_str();  // Close cut it to fit
  ws_.async_close(cr, [self = shared_from_this(), this](const error_code& ec) { onWriteDone(ec); });
}

template <class Stream>
void WsConn<Stream>::dropConnection() {
  watch_.cancel();
  ws_.next_layer().Abort();
  error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

template <class Stream>
void WsConn<Stream>::applyReadLimit(size_t bytes) {
  ws_.read_message_max(bytes);
}

template <class Stream>
bool WsConn<Stream>::moreBuffered() {
  return ws_.next_layer().Buffered();
}

// When Beast fails a connection during a read (a message over the limit, invalid UTF-8, a protocol
// error) it sends a close frame and then waits for the peer to end the connection, with no time
// limit of its own. A read found waiting in that state has nothing more to receive: the watch
// shuts the receiving side, which ends the wait as if the peer had closed (and keeps the reason of
// the failure); if that does not end it, the next check drops the connection.
template <class Stream>
void WsConn<Stream>::armWatch() {
  watch_.expires_after(closeTimeout_);
  watch_.async_wait([weak = weak_from_this(), this](const error_code& ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    bool closing = readPending_ && !ws_.is_open();
    if (closing && closingSeen_) {
      dropConnection();
      return;
    }
    if (closing) {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }
    closingSeen_ = closing;
    armWatch();
  });
}

template class WsConn<beast::tcp_stream>;
template class WsConn<TlsStream>;

}  // namespace orv::net
