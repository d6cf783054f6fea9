#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status received";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

// One distinguished error per close code seen, so that CloseStatus can recognise a close error by
// identity through any wrapping.
std::mutex sentinelMu;
std::map<int, Error>& sentinels() {
  static auto* m = new std::map<int, Error>();
  return *m;
}

Error closeSentinel(int code) {
  std::lock_guard lk(sentinelMu);
  auto& m = sentinels();
  auto it = m.find(code);
  if (it != m.end()) return it->second;
  const char* name = closeCodeName(code);
  Error e = Error::New(name ? fmt::format("websocket: close {} ({})", code, name)
                            : fmt::format("websocket: close {}", code));
  m.emplace(code, e);
  return e;
}

Error closeError(int code, const std::string& reason) {
  Error base = closeSentinel(code);
  if (reason.empty()) return base;
  return Error::Wrapped(base.Message() + ": " + reason, base);
}

const Error& errUseOfClosed() {
  static const Error e = Error::New("websocket: use of closed network connection");
  return e;
}

}  // namespace

int CloseStatus(const Error& err) {
  Error inner = err;
  while (inner.Cause()) inner = inner.Cause();
  if (!inner) return -1;
  std::lock_guard lk(sentinelMu);
  for (const auto& [code, e] : sentinels()) {
    if (inner.SameAs(e)) return code;
  }
  return -1;
}

Error Gate::Acquire(const Context& ctx, std::optional<Clock::time_point> until,
                    const Error& timeoutErr) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->busy) {
      s_->busy = true;
      return Error();
    }
  }
  if (Error e = ctx.Err()) return e;
  std::optional<Clock::time_point> limit = until;
  bool limitIsCtx = false;
  if (auto d = ctx.Deadline(); d && (!limit || *d <= *limit)) {
    limit = d;
    limitIsCtx = true;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto state = s_;
  Context::Registration reg = ctx.OnCancel([state, cancelled] {
    {
      std::lock_guard g(state->mu);
      cancelled->store(true);
    }
    state->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  auto pred = [&] { return !s_->busy || cancelled->load(); };
  bool ok = limit ? s_->cv.wait_until(lk, *limit, pred) : (s_->cv.wait(lk, pred), true);
  if (ok && !s_->busy) {
    s_->busy = true;
    return Error();
  }
  lk.unlock();
  if (cancelled->load()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  if (limitIsCtx) return ErrDeadlineExceeded;
  return timeoutErr;
}

void Gate::Release() {
  {
    std::lock_guard lk(s_->mu);
    s_->busy = false;
  }
  s_->cv.notify_one();
}

WebSocket::Impl::Impl(asio::io_context& io, WsOptions options, std::string remote)
    : io_(io), opts_(options), remote_(std::move(remote)) {}

template <class F>
void WebSocket::Impl::post(HandlerArena& arena, F&& f) {
  asio::post(io_, asio::bind_allocator(ArenaAllocator<void>(&arena), std::forward<F>(f)));
}

Error WebSocket::Impl::readErrorFor(const error_code& ec, int closeCode,
                                    const std::string& reason) {
  std::lock_guard lk(mu_);
  if (ec == websocket::error::closed) {
    peerCloseCode_ = closeCode;
    peerCloseReason_ = reason;
    if (closeCalled_) return errUseOfClosed();
    return closeError(closeCode, reason);
  }
  if (closeCalled_ || dropped_) return errUseOfClosed();
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error::New(
        fmt::format("websocket: read limit exceeded: a message is over {} bytes", opts_.readLimit));
  }
  if (ec == websocket::error::bad_frame_payload) {
    return Error::New("websocket: invalid UTF-8 in text message");
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return Error::New("websocket: protocol error: " + IoErrorText(ec));
  }
  std::string text = IoErrorText(ec);
  if (text == "EOF" || text == "unexpected EOF") {
    return Error::New("websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  return Error::WithCode("websocket: read: " + text, ec.value());
}

Error WebSocket::Impl::writeErrorFor(const error_code& ec) {
  std::lock_guard lk(mu_);
  if (closeCalled_ || dropped_ || ec == websocket::error::closed) return errUseOfClosed();
  return Error::WithCode("websocket: write: " + IoErrorText(ec), ec.value());
}

void WebSocket::Impl::onReadDone(const error_code& ec, bool text, int closeCode,
                                 std::string closeReason) {
  {
    std::lock_guard lk(mu_);
    readEc_ = ec;
    readText_ = text;
    if (ec == websocket::error::closed) {
      peerCloseCode_ = closeCode;
      peerCloseReason_ = closeReason;
    }
  }
  if (ec) {
    // A failed connection answers no pong: wake a waiting Ping.
    pongDone_->Finish();
  }
  readDone_->Finish();
}

void WebSocket::Impl::onWriteDone(const error_code& ec) {
  {
    std::lock_guard lk(mu_);
    writeEc_ = ec;
  }
  writeDone_->Finish();
}

void WebSocket::Impl::onCloseDone(const error_code& ec) { onWriteDone(ec); }

void WebSocket::Impl::onPong(std::string_view payload) {
  bool match;
  {
    std::lock_guard lk(mu_);
    match = !pingPayload_.empty() && payload == pingPayload_;
  }
  if (match) pongDone_->Finish();
}

Error WebSocket::Impl::Read(const Context& ctx, WsMessage& msg) {
  std::lock_guard rl(readMu_);
  {
    std::lock_guard lk(mu_);
    if (readErr_) return readErr_;
    if (closeCalled_ || dropped_) return readErr_ = errUseOfClosed();
  }
  readDone_->Reset();
  post(readArena_, [self = shared_from_this()] { self->startRead(); });
  Error ctxErr;
  if (readDone_->Wait(readDone_, ctx, std::nullopt, &ctxErr) != Completion::Outcome::Finished) {
    Drop();
    readDone_->WaitFinished();
    Error e = Wrap(ctxErr, "websocket: read");
    std::lock_guard lk(mu_);
    readErr_ = e;
    return e;
  }
  error_code ec;
  bool text;
  int code;
  std::string reason;
  {
    std::lock_guard lk(mu_);
    ec = readEc_;
    text = readText_;
    code = peerCloseCode_;
    reason = peerCloseReason_;
  }
  if (ec) {
    Error e = readErrorFor(ec, code, reason);
    std::lock_guard lk(mu_);
    readErr_ = e;
    return e;
  }
  msg.type = text ? WsMessageType::Text : WsMessageType::Binary;
  auto data = rbuf_.data();
  msg.data.assign(static_cast<const char*>(data.data()), data.size());
  rbuf_.consume(data.size());
  return Error();
}

Error WebSocket::Impl::Write(const Context& ctx, bool binary, const void* data, size_t size,
                             std::optional<Clock::time_point> until) {
  if (Error e = writeGate_.Acquire(ctx, until, ErrDeadlineExceeded)) {
    return Wrap(e, "websocket: write");
  }
  struct Release {
    Gate& g;
    ~Release() { g.Release(); }
  } release{writeGate_};
  {
    std::lock_guard lk(mu_);
    if (writeErr_) return writeErr_;
    if (closeCalled_ || dropped_) return writeErr_ = errUseOfClosed();
  }
  writeDone_->Reset();
  asio::const_buffer buf(data, size);
  post(writeArena_, [self = shared_from_this(), binary, buf] { self->startWrite(binary, buf); });
  Error ctxErr;
  auto out = writeDone_->Wait(writeDone_, ctx, until, &ctxErr);
  if (out != Completion::Outcome::Finished) {
    // Part of the message may be out: the frame stream cannot be resumed.
    Drop();
    writeDone_->WaitFinished();
    Error e = Wrap(out == Completion::Outcome::TimedOut ? ErrDeadlineExceeded : ctxErr,
                   "websocket: write");
    std::lock_guard lk(mu_);
    writeErr_ = e;
    return e;
  }
  error_code ec;
  {
    std::lock_guard lk(mu_);
    ec = writeEc_;
  }
  if (ec) {
    Error e = writeErrorFor(ec);
    std::lock_guard lk(mu_);
    writeErr_ = e;
    return e;
  }
  return Error();
}

Error WebSocket::Impl::Ping(const Context& ctx, Clock::duration limit) {
  auto until = Clock::now() + limit;
  Error noPong = Error::New(fmt::format("websocket: no pong within {}", FormatDuration(limit)));
  if (Error e = writeGate_.Acquire(ctx, until, noPong)) {
    return Is(e, noPong) ? e : Wrap(e, "websocket: ping");
  }
  std::string payload;
  {
    std::lock_guard lk(mu_);
    if (writeErr_ || closeCalled_ || dropped_) {
      writeGate_.Release();
      return writeErr_ ? writeErr_ : errUseOfClosed();
    }
    payload = std::to_string(++pingSeq_);
    pingPayload_ = payload;
  }
  pongDone_->Reset();
  writeDone_->Reset();
  post(writeArena_, [self = shared_from_this(), payload] { self->startPing(payload); });
  Error ctxErr;
  auto out = writeDone_->Wait(writeDone_, ctx, until, &ctxErr);
  if (out != Completion::Outcome::Finished) {
    Drop();
    writeDone_->WaitFinished();
    writeGate_.Release();
    Error e = out == Completion::Outcome::TimedOut ? noPong : Wrap(ctxErr, "websocket: ping");
    std::lock_guard lk(mu_);
    writeErr_ = e;
    return e;
  }
  writeGate_.Release();
  error_code ec;
  {
    std::lock_guard lk(mu_);
    ec = writeEc_;
  }
  if (ec) {
    Error e = writeErrorFor(ec);
    std::lock_guard lk(mu_);
    writeErr_ = e;
    return e;
  }
  out = pongDone_->Wait(pongDone_, ctx, until, &ctxErr);
  if (out == Completion::Outcome::TimedOut) return noPong;
  if (out == Completion::Outcome::ContextDone) return Wrap(ctxErr, "websocket: ping");
  std::lock_guard lk(mu_);
  if (pingPayload_ != payload || readEc_) {
    // Woken because the connection failed.
    return readErr_ ? readErr_ : errUseOfClosed();
  }
  return Error();
}

Error WebSocket::Impl::Close(int code, std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if (closeCalled_) return Error();
    closeCalled_ = true;
  }
  auto until = Clock::now() + opts_.closeTimeout;
  Error result;
  Error timeout = Error::New("websocket: close: timed out");
  if (Error e = writeGate_.Acquire(Context::Background(), until, timeout)) {
    result = e;
  } else {
    bool usable;
    {
      std::lock_guard lk(mu_);
      usable = !writeErr_ && !dropped_;
    }
    if (usable) {
      writeDone_->Reset();
      std::string r(reason);
      post(writeArena_, [self = shared_from_this(), code, r] { self->startClose(code, r); });
      Error ctxErr;
      if (writeDone_->Wait(writeDone_, Context::Background(), until, &ctxErr) !=
          Completion::Outcome::Finished) {
        Drop();
        writeDone_->WaitFinished();
        result = timeout;
      }
    }
    writeGate_.Release();
  }
  Drop();
  return result;
}

void WebSocket::Impl::Drop() {
  {
    std::lock_guard lk(mu_);
    if (dropped_) return;
    dropped_ = true;
  }
  asio::post(io_, [self = shared_from_this()] { self->dropConnection(); });
}

void WebSocket::Impl::SetReadLimit(size_t bytes) {
  {
    std::lock_guard lk(mu_);
    opts_.readLimit = bytes;
  }
  // Applied on the runtime's thread between reads; a read in progress keeps the old limit.
  auto done = std::make_shared<Completion>();
  asio::post(io_, [self = shared_from_this(), bytes, done] {
    self->applyReadLimit(bytes);
    done->Finish();
  });
  done->WaitFinished();
}

int WebSocket::Impl::CloseCode() {
  std::lock_guard lk(mu_);
  return peerCloseCode_;
}

std::string WebSocket::Impl::CloseReason() {
  std::lock_guard lk(mu_);
  return peerCloseReason_;
}

std::shared_ptr<WebSocket> MakeWebSocket(std::shared_ptr<Runtime> rt,
                                         std::shared_ptr<WebSocket::Impl> impl) {
  return std::make_shared<WebSocket>(std::move(impl), std::move(rt));
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->Drop();
}

Error WebSocket::Read(const Context& ctx, WsMessage& msg) { return impl_->Read(ctx, msg); }

Result<WsMessage> WebSocket::Read(const Context& ctx) {
  WsMessage m;
  if (Error e = impl_->Read(ctx, m)) return Fail(e);
  return m;
}

Error WebSocket::WriteText(const Context& ctx, std::string_view text) {
  return impl_->Write(ctx, false, text.data(), text.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::span<const std::uint8_t> data) {
  return impl_->Write(ctx, true, data.data(), data.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::string_view data) {
  return impl_->Write(ctx, true, data.data(), data.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::span<const std::uint8_t> data,
                             Clock::duration limit) {
  return impl_->Write(ctx, true, data.data(), data.size(), Clock::now() + limit);
}

Error WebSocket::Ping(const Context& ctx, Clock::duration limit) { return impl_->Ping(ctx, limit); }

Error WebSocket::Close(int code, std::string_view reason) { return impl_->Close(code, reason); }

void WebSocket::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }

int WebSocket::CloseCode() const { return impl_->CloseCode(); }

std::string WebSocket::CloseReason() const { return impl_->CloseReason(); }

std::string WebSocket::RemoteAddress() const { return impl_->Remote(); }

}  // namespace orv::net
