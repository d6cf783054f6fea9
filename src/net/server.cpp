#include "net/server.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "net/client_internal.h"
#include "net/ws_conn.h"

namespace orv::net {

bool ServerRequest::IsWebSocketUpgrade() const {
  auto upgrade = HeaderValue(headers, "Upgrade");
  return method == "GET" && upgrade && EqualFold(TrimSpace(*upgrade), "websocket");
}

Result<std::shared_ptr<WebSocket>> ServerRequest::AcceptWebSocket(const WsOptions& options,
                                                                  const Headers& extraHeaders) {
  if (!acceptFn) return Fail(Error::New("websocket: the request is not an upgrade request"));
  return acceptFn(options, extraHeaders);
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerOptions opts;
  HttpHandler handler;
  std::shared_ptr<ssl::context> tls;
  asio::io_context* io = nullptr;
  std::weak_ptr<Runtime> runtime;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint bound;

  // Runtime thread only.
  std::set<beast::tcp_stream*> live;
  bool closing = false;

  std::mutex mu;  // guards the fields below
  bool closed = false;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::vector<std::weak_ptr<WebSocket::Impl>> sockets;

  // Starts fn on a thread of its own; false once the server is closed.
  bool Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (closed) return false;
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
    return true;
  }
};

namespace {

// Keeps a connection's socket on the server's list so that Close can drop it.
class Tracked {
 public:
  Tracked(HttpServer::Impl& s, beast::tcp_stream* t) : s_(s), t_(t) { s_.live.insert(t_); }
  ~Tracked() { Release(); }
  void Release() {
    if (t_) s_.live.erase(t_);
    t_ = nullptr;
  }

 private:
  HttpServer::Impl& s_;
  beast::tcp_stream* t_;
};

template <class Stream>
Awaitable<void> writeSimple(Stream& stream, int status, std::string_view text) {
  http::response<http::string_body> res;
  res.result(static_cast<unsigned>(status));
  res.version(11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, res, kAwait);
}

Awaitable<ServerResponse> runHandler(std::shared_ptr<HttpServer::Impl> s,
                                     std::shared_ptr<ServerRequest> req) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  auto resp = std::make_shared<ServerResponse>();
  // The handler's thread wakes this coroutine by cancelling the timer; the wait is registered
  // before any posted wake-up can run, since both happen on the runtime's thread.
  bool started = s->Spawn([s, req, resp, &wake] {
    try {
      *resp = s->handler(*req);
    } catch (...) {
      *resp = ServerResponse{500, {}, "internal server error\n"};
    }
    asio::post(*s->io, [&wake] { wake.cancel(); });
  });
  if (!started) co_return ServerResponse{503, {}, "the server is shutting down\n"};
  co_await wake.async_wait(kAwait);
  co_return *resp;
}

template <class Stream>
Awaitable<void> serveLoop(std::shared_ptr<HttpServer::Impl> s, Stream& stream, Tracked& track,
                          const std::string& remote) {
  beast::flat_buffer buf;
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(s->opts.maxHeaderBytes));
    p.body_limit(s->opts.maxBodyBytes);
    lowest.expires_after(s->opts.readHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, p, kAwait);
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await writeSimple(stream, 431, "request header fields too large\n");
      } else if (hec == http::error::body_limit) {  // a Content-Length over the limit
        co_await writeSimple(stream, 413, "request body too large\n");
      } else if (hec.category() == http::make_error_code(http::error::bad_version).category() &&
                 hec != http::error::end_of_stream && hec != http::error::partial_message) {
        co_await writeSimple(stream, 400, "bad request\n");
      }
      co_return;
    }
    auto [bec, bn] = co_await http::async_read(stream, buf, p, kAwait);
    lowest.expires_never();
    if (bec) {
      if (bec == http::error::body_limit) {
        co_await writeSimple(stream, 413, "request body too large\n");
      }
      co_return;
    }
    auto& msg = p.get();
    auto req = std::make_shared<ServerRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), f.value());
    req->body = msg.body();
    req->remoteAddress = remote;

    bool upgraded = false;
    if (websocket::is_upgrade(msg)) {
      req->acceptFn = [s, &stream, &msg, &track, &upgraded, remote](
                          const WsOptions& wo,
                          const Headers& extra) -> Result<std::shared_ptr<WebSocket>> {
        // Runs on the handler's thread while this coroutine waits for the handler, so the stream
        // is idle; it is handed over on the runtime's thread.
        struct Accepting {
          std::shared_ptr<Completion> done = std::make_shared<Completion>();
          Result<std::shared_ptr<WebSocket::Impl>> result;
          bool already = false;
        };
        auto st = std::make_shared<Accepting>();
        asio::post(*s->io, [s, &stream, &msg, &track, &upgraded, remote, wo, extra, st] {
          if (upgraded || s->closing) {
            st->already = true;
            st->done->Finish();
            return;
          }
          upgraded = true;
          track.Release();
          auto ws = WsConn<Stream>::Create(*s->io, std::move(stream), wo, remote,
                                           WsConn<Stream>::Role::Server);
          ws->AsyncAccept(
              msg,
              [extra](websocket::response_type& res) {
                res.erase(http::field::server);
                for (const auto& [k, v] : extra) res.insert(k, v);
              },
              s->opts.readHeaderTimeout,
              [ws, st](const error_code& ec) {
                if (ec) {
                  st->result =
                      Fail(Error::New("websocket: accepting the connection: " + IoErrorText(ec)));
                } else {
                  ws->Init();
                  st->result = std::shared_ptr<WebSocket::Impl>(ws);
                }
                st->done->Finish();
              });
        });
        st->done->WaitFinished();
        if (st->already)
          return Fail(Error::New("websocket: the connection is no longer available"));
        if (!st->result) return Fail(st->result.error());
        auto rt = s->runtime.lock();
        if (!rt) return Fail(Error::New("websocket: the server is closed"));
        bool closed;
        {
          std::lock_guard lk(s->mu);
          closed = s->closed;
          std::erase_if(s->sockets, [](const auto& w) { return w.expired(); });
          if (!closed) s->sockets.push_back(*st->result);
        }
        // Close may have swept the list while the handshake ran.
        if (closed) (*st->result)->Drop();
        return MakeWebSocket(std::move(rt), std::move(*st->result));
      };
    }

    ServerResponse resp = co_await runHandler(s, req);
    req->acceptFn = nullptr;
    if (upgraded) co_return;  // the stream belongs to the WebSocket now

    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(resp.status));
    res.version(msg.version());
    for (const auto& [k, v] : resp.headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
      res.insert(k, v);
    }
    size_t length = resp.body.size();
    res.body() = std::move(resp.body);
    res.keep_alive(msg.keep_alive() && !s->closing);
    res.content_length(length);
    if (msg.method() == http::verb::head) res.body().clear();
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    if (wec || !res.keep_alive()) {
      error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

Awaitable<void> serveConn(std::shared_ptr<HttpServer::Impl> s, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = EndpointText(sock.remote_endpoint(ec));
  if (s->closing) co_return;
  if (s->tls) {
    TlsStream ts(beast::tcp_stream(std::move(sock)), *s->tls);
    TuneTlsStream(ts);
    Tracked track(*s, &beast::get_lowest_layer(ts));
    beast::get_lowest_layer(ts).expires_after(s->opts.readHeaderTimeout);
    auto [hec] = co_await ts.async_handshake(ssl::stream_base::server, kAwait);
    if (hec) co_return;
    co_await serveLoop(s, ts, track, remote);
  } else {
    beast::tcp_stream stream(std::move(sock));
    Tracked track(*s, &stream);
    co_await serveLoop(s, stream, track, remote);
  }
}

Awaitable<void> acceptLoop(std::shared_ptr<HttpServer::Impl> s) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await s->acceptor->async_accept(kAwait);
    if (s->closing) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    asio::co_spawn(ex, serveConn(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(ServerOptions options, HttpHandler handler) {
  auto impl = std::make_shared<Impl>();
  std::string host = options.address, port = "0";
  if (auto c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (HasPrefix(host, "[") && host.size() >= 2) host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail(Error::New(fmt::format("listen tcp {}: invalid address", options.address)));
  int portNum = 0;
  try {
    portNum = std::stoi(port);
  } catch (...) {
    portNum = -1;
  }
  if (portNum < 0 || portNum > 65535) {
    return Fail(Error::New(fmt::format("listen tcp {}: invalid port", options.address)));
  }
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    auto tls = NewServerTlsContext(options.certFile, options.keyFile);
    if (!tls) return Fail(tls.error());
    impl->tls = std::move(*tls);
  }
  impl->opts = std::move(options);
  impl->handler = std::move(handler);

  auto rt = Runtime::Start();
  impl->io = &rt->io();
  impl->runtime = rt;
  impl->acceptor = std::make_unique<tcp::acceptor>(rt->io());
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNum));
  auto fail = [&](const char* op) {
    // The acceptor goes while its runtime still stands: rt, made after impl, is destroyed first.
    impl->acceptor.reset();
    return Error::WithCode(
        fmt::format("listen tcp {}: {}: {}", EndpointText(ep), op, IoErrorText(ec)), ec.value());
  };
  impl->acceptor->open(ep.protocol(), ec);
  if (ec) return Fail(fail("socket"));
  PrepareListener(*impl->acceptor);
  impl->acceptor->bind(ep, ec);
  if (ec) return Fail(fail("bind"));
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fail("listen"));
  impl->bound = impl->acceptor->local_endpoint(ec);
  asio::co_spawn(rt->io(), acceptLoop(impl), asio::detached);
  return std::make_unique<HttpServer>(std::move(impl), std::move(rt));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  auto done = std::make_shared<Completion>();
  asio::post(*impl_->io, [impl = impl_, done] {
    impl->closing = true;
    error_code ec;
    impl->acceptor->close(ec);
    for (auto* t : impl->live) {
      t->socket().shutdown(tcp::socket::shutdown_both, ec);
      t->close();
    }
    done->Finish();
  });
  done->WaitFinished();
  std::vector<std::weak_ptr<WebSocket::Impl>> sockets;
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard lk(impl_->mu);
    sockets.swap(impl_->sockets);
    workers.swap(impl_->workers);
  }
  for (auto& w : sockets) {
    if (auto ws = w.lock()) ws->Drop();
  }
  for (auto& w : workers) w.thread.join();
}

std::string HttpServer::Address() const { return EndpointText(impl_->bound); }

int HttpServer::Port() const { return impl_->bound.port(); }

std::string HttpServer::BaseUrl() const {
  return (impl_->tls ? "https://" : "http://") + Address();
}

}  // namespace orv::net
