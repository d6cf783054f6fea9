/*
 * Runs HTTP requests and WebSocket handshakes for callers that block, while coroutines on one I/O
 * context do the socket work. Do and DialWebSocket check their input on the calling thread, spawn
 * a coroutine, then wait for it or for the context to end. A request passes through roundTrip,
 * which follows redirects, then sendOnce, which picks an idle or new connection, then exchange,
 * which writes it and reads the answer. A WebSocket goes through wsDial and wsHandshake instead.
 * Call state and idle connections are used on the I/O context, so aborts and the final clean-up
 * are posted there.
 */
#include <fmt/format.h>

#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "base/text.h"
#include "net/client_internal.h"
#include "net/ws_conn.h"
#include "net/ws_handshake.h"

namespace orv::net {

// Returns a copy of the first match, names compared without regard to case. A header that is
// present but empty gives an empty string, not nullopt.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// 1u << 20 is 1048576 bytes; the number also appears in the error text that exchange builds.
constexpr size_t kMaxResponseHeaderBytes = 1u << 20;
// Five 1xx answers are skipped; a sixth in a row fails the call.
constexpr int kMaxInformational = 5;

// "GET" → "Get", as errors name the operation.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  // "POST" is lowered to "post", then its first letter is raised to give "Post". The cast matters
  // because toupper is undefined for a negative char.
  std::string s = AsciiLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps the cause wrapped, not just its text, so callers can still test the result with Is, for
// instance against ErrCanceled.
Error urlError(const std::string& op, const Url& u, const Error& cause) {
  return Error::Wrapped(fmt::format("{} {}: {}", op, QuoteUrlForError(u), cause.Message()), cause);
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  // Without this test an empty method or field name would pass, since the loop would find nothing
  // to refuse.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// CR and LF are refused, so a value cannot end its line and start another header: "a\r\nInjected:
// 1" fails at the CR. Tab, bytes from 0x80 up and the empty value pass.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Stops at the first bad header. The message names the field but leaves out its value, which could
// be a credential.
Error checkHeaders(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (!isToken(k))
      return Error::New(fmt::format("net/http: invalid header field name {}", Quote(k)));
    if (!validHeaderValue(v)) {
      return Error::New(fmt::format("net/http: invalid header field value for {}", Quote(k)));
    }
  }
  return Error();
}

// Decides whether a request may be sent again when a reused connection ends without a byte of
// answer. The comparison is case-sensitive, so "get" does not count.
bool isIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// Credentials follow a redirect only to the same host, and never from https down to http: a
// subdomain may be someone else's, and plain http shows the token to anyone on the path.
bool credentialsMayFollow(const Url& from, const Url& to) {
  // Ports are not compared, so a move to another port of the same host keeps the credentials. A
  // step up from http to https keeps them too.
  if (AsciiLower(to.host) != AsciiLower(from.host)) return false;
  return !(from.scheme == "https" && to.scheme != "https");
}

// Removes each entry with that name, whatever its case, as a header list may hold repeats.
void eraseHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Copies names and values out of Beast's container, since the parser that owns them is gone once
// the exchange ends. Repeated fields stay separate entries.
Headers toHeaders(const http::fields& f) {
  Headers h;
  for (const auto& field : f) {
    h.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return h;
}

// 404 with "Not Found" gives "404 Not Found"; a status line without a reason gives just "404".
std::string statusText(int status, beast::string_view reason) {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, std::string(reason));
}

struct Exchange {
  Result<HttpResponse> result;
  // True only when the answer was read to its end, so that the next answer on the connection
  // starts at a message boundary.
  bool keepAlive = false;
  bool retryable = false;  // failed before any answer on a reused connection
};

// How much of an answer's body is read.
struct BodyRule {
  size_t maxBody;
  // Applies to statuses from 400 up; when unset, maxBody holds for those as well.
  std::optional<size_t> maxErrorBody;
  // Takes effect for 2xx answers only.
  bool stopAfterJsonValue;
};

// Sends one request and reads one answer over s, which is conn's own TLS or plain stream; conn
// supplies the timer, the read buffer and the addresses for errors. Failures up to the end of the
// headers make the result an error. A failure later, in the body, still gives a response, with the
// part that arrived and bodyError set.
template <class Stream>
Awaitable<Exchange> exchange(HttpClient::Impl& c, CallState& st, Conn& conn, Stream& s,
                             http::request<http::string_body>& req, bool head, BodyRule rule,
                             bool idempotent) {
  Exchange out;
  auto [wec, wn] = co_await http::async_write(s, req, kAwait);
  // The abort is tested before the I/O error here and after each later wait, so the caller gets
  // the reason for the abort and not the socket error that came with it.
  if (st.abort) {
    out.result = Fail(st.abort);
    co_return out;
  }
  if (wec) {
    out.retryable = true;
    out.result = Fail(IoError("write", conn.local, conn.remote, wec));
    co_return out;
  }

  HttpResponse resp;
  for (int informational = 0;; ++informational) {
    // Each answer needs a fresh parser, but conn.buffer is kept: bytes read past a 1xx answer may
    // already hold the start of the next one.
    http::response_parser<http::buffer_body> p;
    p.header_limit(kMaxResponseHeaderBytes);
    p.body_limit(boost::none);  // the caller's maxBody bounds what is read
    // An answer to HEAD may carry a Content-Length although no body follows; without skip the
    // parser would wait for those bytes.
    if (head) p.skip(true);
    // The limit covers one header read and starts anew after each 1xx answer. It is lifted
    // afterwards, so a slow body is not cut off by it.
    conn.tcp().expires_after(c.opts.responseHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(s, conn.buffer, p, kAwait);
    conn.tcp().expires_never();
    if (st.abort) {
      out.result = Fail(st.abort);
      co_return out;
    }
    if (hec) {
      if (hec == beast::error::timeout) {
        out.result = Fail(Error::New("net/http: timeout awaiting response headers"));
      } else if (hec == http::error::header_limit) {
        out.result = Fail(
            Error::New(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                   kMaxResponseHeaderBytes)));
      } else if (hec.category() == http::make_error_code(http::error::bad_version).category() &&
                 hec != http::error::partial_message && hec != http::error::end_of_stream) {
        out.result = Fail(Error::New("net/http: malformed HTTP response: " + IoErrorText(hec)));
      } else {
        // Not one byte came back, parsed or buffered, which is how an idle connection closed by
        // the server looks. Once part of an answer has arrived, repeating the request is ruled
        // out.
        bool nothing = !p.got_some() && conn.buffer.size() == 0;
        out.retryable = nothing && idempotent;
        if (hec == http::error::end_of_stream) hec = asio::error::eof;
        out.result = Fail(IoError("read", conn.local, conn.remote, hec));
      }
      co_return out;
    }
    int status = p.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      // Informational answers are skipped, but not without end: a server sending nothing else
      // would hold the call until its time limit.
      if (informational == kMaxInformational) {
        out.result = Fail(Error::New("net/http: too many 1xx informational responses"));
        co_return out;
      }
      // The loop's counter rises here: values 0 to 4 reach this line, and at 5 the check above
      // fails the call.
      continue;
    }

    resp.status = status;
    resp.statusText = statusText(status, p.get().reason());
    resp.headers = toHeaders(p.get().base());
    std::string& body = resp.body;
    // With maxErrorBody at 8192, a 500 answer is cut at 8192 bytes while a 200 answer may fill
    // maxBody.
    size_t limit = status >= 400 && rule.maxErrorBody ? *rule.maxErrorBody : rule.maxBody;
    std::optional<json::FirstValueScanner> scanner;
    if (rule.stopAfterJsonValue && status >= 200 && status < 300) scanner.emplace();
    while (!p.is_done()) {
      // Cannot wrap below zero, because each round adds at most room bytes to the body.
      size_t room = limit - body.size();
      if (room == 0) {
        resp.truncated = true;
        break;
      }
      size_t chunk = std::min<size_t>(room, 64u << 10);
      size_t old = body.size();
      // The parser writes straight into the string: it is grown by a chunk, the new tail is lent
      // out, and after the read it is cut back by the bytes left unused. With 100 bytes held, a
      // 65536-byte chunk and 65000 unused, the size becomes 636.
      body.resize(old + chunk);
      p.get().body().data = body.data() + old;
      p.get().body().size = chunk;
      // Whatever has arrived, not a full buffer: a body that stops short of its end (a server
      // that keeps it open) is then still seen.
      auto [bec, bn] = co_await http::async_read_some(s, conn.buffer, p, kAwait);
      body.resize(old + chunk - p.get().body().size);
      if (st.abort) {
        out.result = Fail(st.abort);
        co_return out;
      }
      // Only the new bytes are fed, as the scanner carries its state between calls. Testing it
      // before the read error means a value that is complete counts as success even if the
      // connection failed right after it.
      if (scanner && scanner->Feed(std::string_view(body).substr(old))) break;
      // need_buffer says that the lent chunk is full, not that anything failed; the next round
      // lends another or finds the limit reached.
      if (bec == http::error::need_buffer) continue;
      if (bec) {
        resp.bodyError = IoError("read", conn.local, conn.remote, bec);
        break;
      }
    }
    // A body left part-read would put its remaining bytes in front of the next answer, and after a
    // 101 the connection no longer speaks HTTP, so neither may go back to the idle pool.
    out.keepAlive =
        p.is_done() && p.keep_alive() && !resp.truncated && !resp.bodyError && status != 101;
    out.result = std::move(resp);
    co_return out;
  }
}

// Sends one request without following redirects. The reference parameters must outlive each
// suspension; they do, because roundTrip owns them and waits for this coroutine.
Awaitable<Result<HttpResponse>> sendOnce(std::shared_ptr<HttpClient::Impl> c, CallState& st,
                                         const std::string& method, const Url& u,
                                         const Headers& headers, const std::string& body,
                                         BodyRule rule) {
  auto proxy = c->proxy.ProxyFor(u);
  if (!proxy) co_return Fail(proxy.error());
  // Connections are shared only between requests with the same scheme, host, port and proxy, so a
  // proxied connection is not taken for a direct one.
  std::string key = u.scheme + "|" + u.HostPort() + "|" + (*proxy ? (*proxy)->String() : "");

  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may use an idle connection; the second always dials, so the loop runs
    // at most twice.
    std::unique_ptr<Conn> conn = attempt == 0 ? c->TakeIdle(key) : nullptr;
    if (!conn) {
      auto dialed = co_await c->Dial(st, u, *proxy, u.IsTls());
      if (!dialed) co_return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    // Lets an abort reach the connection while it is in use. It is cleared as soon as exchange
    // returns, before the connection is closed or handed to the idle pool, so the pointer cannot
    // go stale.
    st.conn = conn.get();

    http::request<http::string_body> req;
    http::verb verb = http::string_to_verb(method);
    // Beast throws if verb::unknown is set as the method, so methods it does not know go in as
    // text.
    if (verb == http::verb::unknown) {
      req.method_string(method);
    } else {
      req.method(verb);
    }
    req.version(11);
    // A forward proxy needs the full URL to know where to send the request; an origin server or a
    // tunnel gets only the path and query.
    req.target(conn->viaForwardProxy ? u.scheme + "://" + u.Authority() + u.Target() : u.Target());
    req.set(http::field::host, u.Authority());
    bool hasAgent = false;
    for (const auto& [k, v] : headers) {
      // These three are set from the URL and the body below; a caller's copy could contradict what
      // is really sent.
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") ||
          EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFold(k, "User-Agent")) hasAgent = true;
      req.insert(k, v);
    }
    if (!hasAgent && !c->opts.userAgent.empty())
      req.set(http::field::user_agent, c->opts.userAgent);
    // Sent only when the proxy itself reads the request. Inside a tunnel the header would reach
    // the origin server.
    if (conn->viaForwardProxy && (*proxy)->hasUserInfo) {
      req.set(http::field::proxy_authorization, BasicAuth(**proxy));
    }
    // A POST, PUT or PATCH with no body still says Content-Length: 0, while a bodiless GET carries
    // no length at all.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.body() = body;
      req.content_length(body.size());
    }

    bool head = method == "HEAD";
    // (Not a conditional expression: GCC 12 miscompiles co_await inside one.)
    Exchange ex;
    if (conn->tls) {
      ex = co_await exchange(*c, st, *conn, *conn->tls, req, head, rule, isIdempotent(method));
    } else {
      ex = co_await exchange(*c, st, *conn, *conn->plain, req, head, rule, isIdempotent(method));
    }
    st.conn = nullptr;
    if (!ex.result) {
      bool retry = ex.retryable && conn->reused && attempt == 0 && !st.abort;
      conn->Close();
      if (retry) continue;  // the server had closed the idle connection
      co_return Fail(ex.result.error());
    }
    if (ex.keepAlive) {
      c->PutIdle(key, std::move(conn));
    } else {
      conn->Close();
    }
    co_return std::move(ex.result);
  }
}

struct DoState {
  // Shared by the waiting caller and the coroutine, because Do may return first when its context
  // ends. The result is written before Finish and read only after a finished wait, so it needs no
  // lock.
  std::shared_ptr<Completion> done = std::make_shared<Completion>();
  CallState call;
  Result<HttpResponse> result;
};

// Parameters are taken by value because the coroutine is spawned and may outlive the Do call that
// started it.
Awaitable<Result<HttpResponse>> roundTrip(std::shared_ptr<HttpClient::Impl> c,
                                          std::shared_ptr<DoState> ds, HttpRequest req, Url u) {
  // Fixed once, so a POST that a redirect turned into a GET is still reported as "Post", though
  // with the URL of the current hop.
  const std::string op = opName(req.method);
  std::string method = req.method;
  std::string body = std::move(req.body);
  Headers headers = std::move(req.headers);
  for (int redirects = 0;; ++redirects) {
    if (u.scheme != "http" && u.scheme != "https") {
      co_return Fail(urlError(
          op, u, Error::New(fmt::format("unsupported protocol scheme {}", Quote(u.scheme)))));
    }
    if (u.host.empty()) co_return Fail(urlError(op, u, Error::New("http: no Host in request URL")));
    auto r = co_await sendOnce(c, ds->call, method, u, headers, body,
                               BodyRule{req.maxBody, req.maxErrorBody, req.stopAfterJsonValue});
    if (!r) co_return Fail(urlError(op, u, r.error()));
    int s = r->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) co_return r;
    auto loc = HeaderValue(r->headers, "Location");
    if (!loc) co_return r;
    // The first request runs with redirects at 0, so up to ten redirects are followed and eleven
    // requests sent.
    if (redirects == 10) co_return Fail(urlError(op, u, Error::New("stopped after 10 redirects")));
    auto next = ResolveReference(u, *loc);
    if (!next) {
      co_return Fail(urlError(op, u,
                              Error::New(fmt::format("failed to parse Location header {}: {}",
                                                     Quote(*loc), next.error().Message()))));
    }
    // These statuses go on as GET without a body, except that HEAD stays HEAD. 307 and 308 repeat
    // the method, body and headers unchanged.
    if (s == 301 || s == 302 || s == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      eraseHeader(headers, "Content-Type");
    }
    // Checked at each hop. Headers erased here stay erased, even if a later hop leads back to the
    // first host.
    if (!credentialsMayFollow(u, *next)) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        eraseHeader(headers, name);
      }
    }
    u = std::move(*next);
  }
}

struct WsDialState {
  std::shared_ptr<Completion> done = std::make_shared<Completion>();
  CallState call;
  Result<std::shared_ptr<WebSocket::Impl>> result;
  // Set when the server did reply but the handshake was refused; only then is response passed to
  // the caller.
  bool answered = false;
  HttpResponse response;
};

template <class Stream>
Awaitable<Result<std::shared_ptr<WebSocket::Impl>>> wsHandshake(HttpClient::Impl& c,
                                                                WsDialState& ds, Conn& conn,
                                                                Stream&& stream, const Url& u,
                                                                const Headers& headers,
                                                                const WsOptions& wo) {
  using Ws = WsConn<std::decay_t<Stream>>;
  // The stream moves into ws, so conn is left with just its addresses for error texts. That is why
  // the abort path switches from call.conn to the onAbort hook.
  auto ws = Ws::Create(*c.io, std::move(stream), wo, conn.remote, Ws::Role::Client);
  ds.call.conn = nullptr;
  ds.call.onAbort = [w = ws.get()] { w->CloseTransport(); };
  // The hook holds a raw pointer to ws. unset is declared after ws and so destroyed first, which
  // clears the hook on each way out before this coroutine lets go of ws.
  struct Unset {
    CallState& st;
    ~Unset() { st.onAbort = nullptr; }
  } unset{ds.call};

  std::string agent = c.opts.userAgent;
  // Takes copies, as the callable is moved into the handshake operation.
  auto decorate = [headers, agent](websocket::request_type& req) {
    bool hasAgent = false;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "User-Agent")) hasAgent = true;
      req.insert(k, v);
    }
    if (!hasAgent && !agent.empty()) req.set(http::field::user_agent, agent);
  };
  websocket::response_type res;
  // Turns the callback of AsyncHandshake into something co_await can wait for. The handler is
  // moved, not copied, because it may be move-only.
  auto [hec] = co_await asio::async_initiate<decltype(kAwait), void(error_code)>(
      [&](auto handler) {
        ws->AsyncHandshake(
            res, u.Authority(), u.Target(), std::move(decorate), c.opts.responseHeaderTimeout,
            [h = std::move(handler)](const error_code& ec) mutable { std::move(h)(ec); });
      },
      kAwait);
  if (ds.call.abort) co_return Fail(ds.call.abort);
  if (hec) {
    if (hec == websocket::condition::handshake_failed) {
      ds.answered = true;
      ds.response.status = res.result_int();
      ds.response.statusText = statusText(res.result_int(), res.reason());
      ds.response.headers = toHeaders(res.base());
      // At most 65536 bytes of the refusal's body are kept.
      ds.response.body = res.body().substr(0, 64u << 10);
      co_return Fail(Error::New("websocket: bad handshake"));
    }
    if (hec == beast::error::timeout) {
      co_return Fail(Error::New("net/http: timeout awaiting response headers"));
    }
    if (hec == http::error::end_of_stream) hec = asio::error::eof;
    co_return Fail(IoError("read", conn.local, conn.remote, hec));
  }
  // The upgrade itself succeeded here, but the server's headers are still checked against those
  // requested; a mismatch fails the dial and hands back the answer.
  if (Error e = CheckServerChoices(headers, toHeaders(res.base()))) {
    ds.answered = true;
    ds.response.status = res.result_int();
    ds.response.statusText = statusText(res.result_int(), res.reason());
    ds.response.headers = toHeaders(res.base());
    co_return Fail(e);
  }
  ws->Init();
  co_return std::shared_ptr<WebSocket::Impl>(ws);
}

Awaitable<Result<std::shared_ptr<WebSocket::Impl>>> wsDial(std::shared_ptr<HttpClient::Impl> c,
                                                           std::shared_ptr<WsDialState> ds, Url u,
                                                           Headers headers, WsOptions wo) {
  // Proxy choice and TLS follow the http form of the address.
  Url httpForm = u;
  httpForm.scheme = u.scheme == "wss" ? "https" : "http";
  auto proxy = c->proxy.ProxyFor(httpForm);
  if (!proxy) co_return Fail(proxy.error());
  auto dialed = co_await c->Dial(ds->call, httpForm, *proxy, true);
  if (!dialed) co_return Fail(dialed.error());
  std::unique_ptr<Conn> conn = std::move(*dialed);
  Result<std::shared_ptr<WebSocket::Impl>> ws;
  if (conn->tls) {
    ws = co_await wsHandshake(*c, *ds, *conn, std::move(*conn->tls), u, headers, wo);
  } else {
    ws = co_await wsHandshake(*c, *ds, *conn, std::move(*conn->plain), u, headers, wo);
  }
  co_return ws;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::New(HttpOptions options) {
  auto impl = std::make_shared<Impl>();
  // The proxy and the TLS settings must be read before options is moved below. The runtime starts
  // last, so a bad root file fails before there is one to stop.
  impl->proxy = options.proxy ? *options.proxy : ProxyConfig::FromEnvironment();
  auto tls = NewClientTlsContext(options.insecureTLS, options.rootCAFile);
  if (!tls) return Fail(tls.error());
  impl->tls = std::move(*tls);
  impl->opts = std::move(options);
  auto rt = Runtime::Start();
  impl->io = &rt->io();
  return std::make_shared<HttpClient>(std::move(impl), std::move(rt));
}

// keepAlive must hold the Runtime behind impl->io, because DialWebSocket casts it back to that
// type.
HttpClient::HttpClient(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  // Idle connections are closed on the I/O thread before it stops.
  auto done = std::make_shared<Completion>();
  asio::post(*impl_->io, [impl = impl_, done] {
    for (auto& [key, q] : impl->idle) {
      for (auto& c : q) c->Close();
    }
    impl->idle.clear();
    done->Finish();
  });
  done->WaitFinished();
}

// Blocks until the answer is in or ctx ends. A bad URL or method is reported bare; later failures
// name the operation and the URL.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  auto parsed = ParseUrl(request.url);
  if (!parsed) return Fail(parsed.error());
  if (!isToken(request.method)) {
    return Fail(Error::New(fmt::format("net/http: invalid method {}", Quote(request.method))));
  }
  const std::string op = opName(request.method);
  if (Error e = checkHeaders(request.headers)) return Fail(urlError(op, *parsed, e));
  if (Error e = ctx.Err()) return Fail(urlError(op, *parsed, e));

  auto ds = std::make_shared<DoState>();
  asio::co_spawn(*impl_->io, roundTrip(impl_, ds, request, *parsed),
                 [ds](std::exception_ptr ep, Result<HttpResponse> r) {
                   // An exception that escapes the coroutine becomes an ordinary error here, and
                   // Finish still runs, so the caller is not left waiting.
                   ds->result = ep ? Fail(Error::New("net/http: internal error")) : std::move(r);
                   ds->done->Finish();
                 });
  Error ctxErr;
  if (ds->done->Wait(ctx, std::nullopt, &ctxErr) == Completion::Outcome::Finished) {
    return std::move(ds->result);
  }
  // Returning at once; the operation stops on the I/O thread and its result is dropped.
  asio::post(*impl_->io, [ds, ctxErr] { ds->call.Abort(ctxErr); });
  return Fail(urlError(op, *parsed, ctxErr));
}

Result<std::shared_ptr<WebSocket>> HttpClient::DialWebSocket(const Context& ctx,
                                                             const std::string& url,
                                                             const Headers& headers,
                                                             const WsOptions& options,
                                                             HttpResponse* handshakeResponse) {
  // Cleared first, so an old answer is not mistaken for a new one when the dial fails before the
  // server replies.
  if (handshakeResponse) *handshakeResponse = HttpResponse();
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return Fail(Error::New(fmt::format("websocket: unsupported scheme {}", Quote(parsed->scheme))));
  }
  if (parsed->host.empty()) return Fail(Error::New("websocket: no host in the address"));
  if (Error e = checkHeaders(headers)) return Fail(e);
  if (Error e = ctx.Err()) return Fail(e);

  auto ds = std::make_shared<WsDialState>();
  asio::co_spawn(*impl_->io, wsDial(impl_, ds, *parsed, headers, options),
                 [ds](std::exception_ptr ep, Result<std::shared_ptr<WebSocket::Impl>> r) {
                   ds->result = ep ? Fail(Error::New("websocket: internal error")) : std::move(r);
                   ds->done->Finish();
                 });
  Error ctxErr;
  if (ds->done->Wait(ctx, std::nullopt, &ctxErr) != Completion::Outcome::Finished) {
    // ds->result is not touched on this path, since the coroutine may still be writing it.
    asio::post(*impl_->io, [ds, ctxErr] { ds->call.Abort(ctxErr); });
    return Fail(ctxErr);
  }
  if (!ds->result) {
    if (ds->answered && handshakeResponse) *handshakeResponse = std::move(ds->response);
    return Fail(ds->result.error());
  }
  return MakeWebSocket(std::static_pointer_cast<Runtime>(keepAlive_), std::move(*ds->result));
}

}  // namespace orv::net
