#include <fmt/format.h>

#include "base/base64.h"
#include "net/client_internal.h"

namespace orv::net {

std::string BasicAuth(const Url& u) { return "Basic " + Base64Encode(u.user + ":" + u.password); }

namespace {

bool stillOpen(Conn& c) {
  if (c.buffer.size() != 0) return false;  // stray bytes: the stream is out of step
  auto& sock = c.tcp().socket();
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  char b;
  sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  sock.non_blocking(false, ignored);
  // Nothing to read means the peer has neither closed nor sent anything unasked.
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

std::unique_ptr<Conn> HttpClient::Impl::TakeIdle(const std::string& key) {
  auto it = idle.find(key);
  if (it == idle.end()) return nullptr;
  auto& q = it->second;
  auto now = Clock::now();
  while (!q.empty()) {
    std::unique_ptr<Conn> c = std::move(q.back());
    q.pop_back();
    if (now - c->idleSince < opts.idleConnTimeout && stillOpen(*c)) {
      c->reused = true;
      if (q.empty()) idle.erase(it);
      return c;
    }
    c->Close();
  }
  idle.erase(it);
  return nullptr;
}

void HttpClient::Impl::PutIdle(const std::string& key, std::unique_ptr<Conn> conn) {
  if (opts.maxIdleConnsPerHost == 0) {
    conn->Close();
    return;
  }
  // Connections idle past their time are dropped here and on lookup; nothing else wakes them.
  auto now = Clock::now();
  for (auto it = idle.begin(); it != idle.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front()->idleSince >= opts.idleConnTimeout) {
      q.front()->Close();
      q.pop_front();
    }
    it = q.empty() ? idle.erase(it) : std::next(it);
  }
  auto& q = idle[key];
  while (q.size() >= opts.maxIdleConnsPerHost) {
    q.front()->Close();
    q.pop_front();
  }
  conn->idleSince = now;
  q.push_back(std::move(conn));
}

Awaitable<Result<std::unique_ptr<Conn>>> HttpClient::Impl::Dial(CallState& st, const Url& target,
                                                                const std::optional<Url>& proxy,
                                                                bool tunnel) {
  auto ex = co_await asio::this_coro::executor;
  const Url& hop = proxy ? *proxy : target;
  std::string prefix = proxy ? "proxyconnect tcp: " : "";

  tcp::resolver resolver(ex);
  st.resolver = &resolver;
  auto [rec, results] = co_await resolver.async_resolve(hop.host, hop.EffectivePort(), kAwait);
  st.resolver = nullptr;
  if (st.abort) co_return Fail(st.abort);
  if (rec) {
    std::string why =
        rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again
            ? "no such host"
            : IoErrorText(rec);
    co_return Fail(Error::WithCode(fmt::format("{}dial tcp: lookup {}: {}", prefix, hop.host, why),
                                   rec.value()));
  }

  auto conn = std::make_unique<Conn>();
  conn->plain = std::make_unique<beast::tcp_stream>(ex);
  st.conn = conn.get();
  // The caller's abort must never reach a connection that failed here and is gone.
  struct Unset {
    CallState& st;
    bool keep = false;
    ~Unset() {
      if (!keep) st.conn = nullptr;
    }
  } unset{st};
  error_code last;
  tcp::endpoint lastEp;
  bool connected = false;
  for (const auto& entry : results) {
    error_code ignored;
    conn->plain->socket().close(ignored);
    auto [cec] = co_await conn->plain->async_connect(entry.endpoint(), kAwait);
    if (st.abort) co_return Fail(st.abort);
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
    lastEp = entry.endpoint();
  }
  if (!connected) {
    co_return Fail(Error::WithCode(
        fmt::format("{}dial tcp {}: connect: {}", prefix, EndpointText(lastEp), IoErrorText(last)),
        last.value()));
  }
  error_code ec;
  conn->plain->socket().set_option(tcp::no_delay(true), ec);
  conn->local = EndpointText(conn->plain->socket().local_endpoint(ec));
  conn->remote = EndpointText(conn->plain->socket().remote_endpoint(ec));

  if (proxy && tunnel) {
    http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
    req.set(http::field::host, target.HostPort());
    if (proxy->hasUserInfo) req.set(http::field::proxy_authorization, BasicAuth(*proxy));
    auto [wec, wn] = co_await http::async_write(*conn->plain, req, kAwait);
    if (st.abort) co_return Fail(st.abort);
    if (wec)
      co_return Fail(Wrap(IoError("write", conn->local, conn->remote, wec), "proxyconnect tcp"));
    http::response_parser<http::empty_body> p;
    p.skip(true);  // a CONNECT answer has no body: what follows belongs to the tunnel
    conn->plain->expires_after(opts.responseHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(*conn->plain, conn->buffer, p, kAwait);
    conn->plain->expires_never();
    if (st.abort) co_return Fail(st.abort);
    if (hec == beast::error::timeout) {
      co_return Fail(Error::New("proxyconnect tcp: timeout awaiting the proxy's answer"));
    }
    if (hec)
      co_return Fail(Wrap(IoError("read", conn->local, conn->remote, hec), "proxyconnect tcp"));
    const auto& res = p.get();
    if (res.result_int() != 200) {
      co_return Fail(Error::New(fmt::format("proxy refused the connection: {} {}", res.result_int(),
                                            std::string(res.reason()))));
    }
    if (conn->buffer.size() != 0) {
      co_return Fail(Error::New("proxyconnect tcp: the proxy sent data before the tunnel opened"));
    }
  } else if (proxy) {
    conn->viaForwardProxy = true;
  }

  if (target.IsTls()) {
    conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *tls);
    conn->plain.reset();
    auto verify = std::make_shared<VerifyResult>();
    if (Error e = PrepareClientStream(*conn->tls, target.host, opts.insecureTLS, verify)) {
      co_return Fail(e);
    }
    conn->tcp().expires_after(opts.tlsHandshakeTimeout);
    auto [tec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kAwait);
    conn->tcp().expires_never();
    if (st.abort) co_return Fail(st.abort);
    if (tec) {
      co_return Fail(Error::WithCode(TlsHandshakeErrorText(tec, *verify), tec.value()));
    }
  }
  unset.keep = true;
  co_return conn;
}

}  // namespace orv::net
