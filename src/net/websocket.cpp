#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <random>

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

void MaskKeys::Next(uint8_t key[4]) {
  if (pos_ + 4 > sizeof(pool_)) {
    if (RAND_bytes(pool_, sizeof(pool_)) != 1) {
      std::random_device rd;
      for (size_t i = 0; i < sizeof(pool_); i += 4) {
        uint32_t v = rd();
        std::memcpy(pool_ + i, &v, 4);
      }
    }
    pos_ = 0;
  }
  std::memcpy(key, pool_ + pos_, 4);
  pos_ += 4;
}

void AppendFrame(std::vector<uint8_t>& out, bool binary, std::string_view payload,
                 const uint8_t* mask) {
  uint8_t head[14];
  size_t h = 0;
  size_t n = payload.size();
  head[h++] = 0x80 | (binary ? 0x2 : 0x1);  // FIN, one whole message
  uint8_t maskBit = mask ? 0x80 : 0;
  if (n < 126) {
    head[h++] = maskBit | static_cast<uint8_t>(n);
  } else if (n <= 0xFFFF) {
    head[h++] = maskBit | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift);
    }
  }
  if (mask) {
    std::memcpy(head + h, mask, 4);
    h += 4;
  }
  out.insert(out.end(), head, head + h);
  size_t at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (!mask) return;
  uint8_t* p = out.data() + at;
  uint8_t key8[8];
  std::memcpy(key8, mask, 4);
  std::memcpy(key8 + 4, mask, 4);
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i % 4];
}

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

Error WebSocket::Impl::writeErrorLocked(const error_code& ec) {
  if (closeCalled_ || dropped_ || ec == websocket::error::closed) return errUseOfClosed();
  return Error::WithCode("websocket: write: " + IoErrorText(ec), ec.value());
}

void WebSocket::Impl::onReadDone(const error_code& ec, bool text, int closeCode,
                                 std::string closeReason) {
  bool more = false;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (ec) {
      readEc_ = ec;
      readFailed_ = true;
      reading_ = false;
      if (ec == websocket::error::closed) {
        peerCloseCode_ = closeCode;
        peerCloseReason_ = std::move(closeReason);
      }
    } else {
      // The slot keeps its buffer: a steady stream of messages reuses it.
      InItem& slot = inQueue_[(inHead_ + inCount_) % kReadSlots];
      auto data = rbuf_.data();
      slot.text = text;
      slot.data.assign(static_cast<const char*>(data.data()), data.size());
      rbuf_.consume(data.size());
      ++inCount_;
      more = inCount_ < kReadSlots && !closeCalled_ && !dropped_;
      reading_ = more;
    }
    // While more of what one receive brought in is still to be taken, the reader is woken once
    // that is done (or reading waits for the connection): one wake for a burst of messages.
    bool soon = !ec && more && moreBuffered();
    wake = readerWaiting_ && !soon;
    wakeDeferred_ = readerWaiting_ && soon;
  }
  if (wake) readable_.notify_all();
  if (ec) {
    // A failed connection answers no pong: wake a waiting Ping.
    pongDone_->Finish();
    return;
  }
  if (more) startRead();
}

void WebSocket::Impl::onReadWait() {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = wakeDeferred_ && readerWaiting_;
    wakeDeferred_ = false;
  }
  if (wake) readable_.notify_all();
}

void WebSocket::Impl::readAheadLocked() {
  if (reading_ || readFailed_ || inCount_ >= kReadSlots) return;
  reading_ = true;
  post(readArena_, [self = shared_from_this()] { self->startRead(); });
}

Context::Registration WebSocket::Impl::wakeOnCancel(
    const Context& ctx, std::condition_variable& cv,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // The flag is set under mu_ so that a waiter cannot miss the wake between its check and its wait.
  return ctx.OnCancel([self = shared_from_this(), &cv, cancelled] {
    {
      std::lock_guard g(self->mu_);
      cancelled->store(true);
    }
    cv.notify_all();
  });
}

bool WebSocket::Impl::waitReadableLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                         Error* ctxErr) {
  auto ready = [&] { return inCount_ > 0 || readFailed_ || closeCalled_ || dropped_; };
  if (ready()) return true;
  if (Error e = ctx.Err()) {
    *ctxErr = e;
    return false;
  }
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  readerWaiting_ = true;
  // Most messages follow within moments. Registering for cancellation costs an allocation, so it
  // is done only once the wait has lasted a little.
  auto brief = Clock::now() + std::chrono::milliseconds(1);
  bool briefIsLimit = deadline && *deadline <= brief;
  if (readable_.wait_until(lk, briefIsLimit ? *deadline : brief, ready)) {
    readerWaiting_ = false;
    return true;
  }
  if (briefIsLimit) {
    readerWaiting_ = false;
    *ctxErr = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    return false;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  lk.unlock();
  Context::Registration reg = wakeOnCancel(ctx, readable_, cancelled);
  lk.lock();
  auto pred = [&] { return ready() || cancelled->load(); };
  if (deadline) {
    readable_.wait_until(lk, *deadline, pred);
  } else {
    readable_.wait(lk, pred);
  }
  readerWaiting_ = false;
  bool ok = ready();
  if (!ok) *ctxErr = ctx.Err() ? ctx.Err() : (cancelled->load() ? ErrCanceled : ErrDeadlineExceeded);
  // The cancel callback takes mu_: unregister without holding it.
  lk.unlock();
  reg.Reset();
  lk.lock();
  return ok || ready();
}

void WebSocket::Impl::failWritesLocked(const error_code& ec) {
  if (!writeErr_) writeErr_ = writeErrorLocked(ec);
  queueCount_ = 0;
  draining_ = false;
  flushWait_ = false;
}

void WebSocket::Impl::onWriteDone(const error_code& ec) {
  bool wasClose;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (queueCount_ == 0) return;  // the queue has failed meanwhile
    OutItem& front = queue_[queueHead_];
    wasClose = front.kind == OutItem::Kind::Close;
    if (ec) {
      failWritesLocked(ec);
    } else {
      queueHead_ = (queueHead_ + 1) % kQueueSlots;
      --queueCount_;
    }
    wake = slotWaiters_ > 0 && (ec || queueCount_ <= kQueueLowWater);
  }
  if (wake) slotFreed_.notify_all();
  if (ec) {
    // A waiting Ping or Close learns of the failure.
    pongDone_->Finish();
    closeDone_->Finish();
    return;
  }
  if (wasClose) closeDone_->Finish();
  writeNext();
}

void WebSocket::Impl::onFlushed(const error_code& ec) {
  if (ec) {
    {
      std::lock_guard lk(mu_);
      failWritesLocked(ec);
    }
    slotFreed_.notify_all();
    pongDone_->Finish();
    closeDone_->Finish();
    return;
  }
  bool resume;
  {
    std::lock_guard lk(mu_);
    resume = flushWait_;
    flushWait_ = false;
  }
  if (resume) writeNext();
}

void WebSocket::Impl::writeNext() {
  // Writers fill only slots behind the front, so the items at the front are ours until they are
  // taken off the queue: they are framed without holding mu_.
  size_t head;
  size_t count;
  {
    std::lock_guard lk(mu_);
    head = queueHead_;
    count = 0;
    while (count < queueCount_ &&
           queue_[(head + count) % kQueueSlots].kind == OutItem::Kind::Message) {
      ++count;
    }
    if (queueCount_ == 0) {
      draining_ = false;
      return;
    }
  }
  size_t taken = 0;
  bool closed = false;
  bool backlogged = false;
  while (taken < count) {
    if (writeBacklogged()) {
      backlogged = true;
      break;
    }
    OutItem& item = queue_[(head + taken) % kQueueSlots];
    if (!appendMessage(item.binary, item.data)) {
      closed = true;
      break;
    }
    // A rare large message does not keep its memory for the life of the connection.
    if (item.data.capacity() > 64 * 1024) std::string().swap(item.data);
    ++taken;
  }
  if (taken > 0) flushSoon();

  OutItem* control = nullptr;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (queueCount_ == 0) return;  // the queue has failed meanwhile
    queueHead_ = (queueHead_ + taken) % kQueueSlots;
    queueCount_ -= taken;
    if (closed) {
      failWritesLocked(websocket::error::closed);
    } else if (backlogged) {
      flushWait_ = true;  // onFlushed resumes
    } else if (queueCount_ == 0) {
      draining_ = false;
    } else if (queue_[queueHead_].kind != OutItem::Kind::Message) {
      control = &queue_[queueHead_];
    } else {
      // More messages arrived while these were framed.
      post(writeArena_, [self = shared_from_this()] { self->writeNext(); });
    }
    wake = slotWaiters_ > 0 && (closed || queueCount_ <= kQueueLowWater);
  }
  if (wake) slotFreed_.notify_all();
  if (closed) {
    pongDone_->Finish();
    closeDone_->Finish();
    return;
  }
  if (!control) return;
  if (control->kind == OutItem::Kind::Ping) {
    startPing(control->data);
  } else {
    startClose(control->closeCode, control->data);
  }
}

WebSocket::Impl::OutItem& WebSocket::Impl::pushLocked() {
  OutItem& item = queue_[(queueHead_ + queueCount_) % kQueueSlots];
  ++queueCount_;
  return item;
}

void WebSocket::Impl::kickLocked() {
  if (draining_) return;
  draining_ = true;
  post(writeArena_, [self = shared_from_this()] { self->writeNext(); });
}

Error WebSocket::Impl::waitForSlotLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                         std::optional<Clock::time_point> until,
                                         const Error& timeoutErr) {
  auto failure = [&]() -> Error {
    if (writeErr_) return writeErr_;
    if (closeCalled_ || dropped_) return errUseOfClosed();
    return Error();
  };
  auto pred = [&] {
    return queueCount_ < kQueueSlots || writeErr_ || closeCalled_ || dropped_;
  };
  std::optional<Clock::time_point> limit = until;
  bool limitIsCtx = false;
  if (auto d = ctx.Deadline(); d && (!limit || *d <= *limit)) {
    limit = d;
    limitIsCtx = true;
  }
  auto expired = [&]() -> Error {
    if (limitIsCtx) return ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    return timeoutErr;
  };
  // Other writers may take the slot that woke us while mu_ is released: every wake re-checks.
  for (;;) {
    if (pred()) return failure();
    if (Error e = ctx.Err()) return e;
    if (limit && Clock::now() >= *limit) return expired();
    ++slotWaiters_;
    // The queue usually drains to its low-water mark within moments. Registering for
    // cancellation costs an allocation, so it is done only once the wait has lasted a little.
    auto brief = Clock::now() + std::chrono::milliseconds(1);
    bool ready = slotFreed_.wait_until(lk, limit && *limit < brief ? *limit : brief, pred);
    --slotWaiters_;
    if (ready || (limit && Clock::now() >= *limit)) continue;

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    lk.unlock();
    Context::Registration reg = wakeOnCancel(ctx, slotFreed_, cancelled);
    lk.lock();
    ++slotWaiters_;
    auto predOrCancel = [&] { return pred() || cancelled->load(); };
    if (limit) {
      slotFreed_.wait_until(lk, *limit, predOrCancel);
    } else {
      slotFreed_.wait(lk, predOrCancel);
    }
    --slotWaiters_;
    // The cancel callback takes mu_: unregister without holding it.
    lk.unlock();
    reg.Reset();
    lk.lock();
    if (cancelled->load() && !pred()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  }
}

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
  std::unique_lock lk(mu_);
  if (readErr_) return readErr_;
  if (closeCalled_ || dropped_) return readErr_ = errUseOfClosed();
  readAheadLocked();
  Error ctxErr;
  if (!waitReadableLocked(lk, ctx, &ctxErr)) {
    // The stream is given up rather than left with a read in flight that nobody collects.
    Error e = Wrap(ctxErr, "websocket: read");
    readErr_ = e;
    lk.unlock();
    Drop();
    return e;
  }
  if (closeCalled_ || dropped_) return readErr_ = errUseOfClosed();
  if (inCount_ > 0) {
    InItem& slot = inQueue_[inHead_];
    msg.type = slot.text ? WsMessageType::Text : WsMessageType::Binary;
    msg.data.swap(slot.data);
    // A rare large message does not keep its memory for the life of the connection.
    if (slot.data.capacity() > 64 * 1024) std::string().swap(slot.data);
    inHead_ = (inHead_ + 1) % kReadSlots;
    --inCount_;
    readAheadLocked();
    return Error();
  }
  error_code ec = readEc_;
  int code = peerCloseCode_;
  std::string reason = peerCloseReason_;
  lk.unlock();
  Error e = readErrorFor(ec, code, reason);
  lk.lock();
  readErr_ = e;
  return e;
}

Error WebSocket::Impl::Write(const Context& ctx, bool binary, const void* data, size_t size,
                             std::optional<Clock::time_point> until) {
  std::unique_lock lk(mu_);
  if (writeErr_) return writeErr_;
  if (closeCalled_ || dropped_) return writeErr_ = errUseOfClosed();
  if (Error e = waitForSlotLocked(lk, ctx, until, ErrDeadlineExceeded)) {
    if (writeErr_ || closeCalled_ || dropped_) return writeErr_ ? writeErr_ : errUseOfClosed();
    // The queue stays stuck behind a write that does not move: the connection is given up.
    Error err = Wrap(e, "websocket: write");
    writeErr_ = err;
    lk.unlock();
    Drop();
    return err;
  }
  OutItem& item = pushLocked();
  item.kind = OutItem::Kind::Message;
  item.binary = binary;
  item.data.assign(static_cast<const char*>(data), size);
  kickLocked();
  return Error();
}

Error WebSocket::Impl::Ping(const Context& ctx, Clock::duration limit) {
  auto until = Clock::now() + limit;
  Error noPong = Error::New(fmt::format("websocket: no pong within {}", FormatDuration(limit)));
  std::string payload;
  {
    std::unique_lock lk(mu_);
    if (writeErr_) return writeErr_;
    if (closeCalled_ || dropped_) return errUseOfClosed();
    if (Error e = waitForSlotLocked(lk, ctx, until, noPong)) {
      if (Is(e, noPong) || writeErr_ || closeCalled_ || dropped_) return e;
      return Wrap(e, "websocket: ping");
    }
    payload = std::to_string(++pingSeq_);
    pingPayload_ = payload;
    pongDone_->Reset();
    OutItem& item = pushLocked();
    item.kind = OutItem::Kind::Ping;
    item.data = payload;
    kickLocked();
  }
  Error ctxErr;
  auto out = pongDone_->Wait(pongDone_, ctx, until, &ctxErr);
  if (out == Completion::Outcome::TimedOut) return noPong;
  if (out == Completion::Outcome::ContextDone) return Wrap(ctxErr, "websocket: ping");
  std::lock_guard lk(mu_);
  if (writeErr_) return writeErr_;
  if (pingPayload_ != payload || readFailed_) {
    // Woken because the connection failed.
    return readErr_ ? readErr_ : errUseOfClosed();
  }
  return Error();
}

Error WebSocket::Impl::Close(int code, std::string_view reason) {
  auto until = Clock::now() + opts_.closeTimeout;
  Error timeout = Error::New("websocket: close: timed out");
  Error result;
  bool queued = false;
  {
    std::unique_lock lk(mu_);
    if (closeCalled_) return Error();
    if (!writeErr_ && !dropped_) {
      // Messages already queued go out before the close frame.
      if (Error e = waitForSlotLocked(lk, Context::Background(), until, timeout)) {
        result = Is(e, timeout) ? e : Error();
      } else {
        closeDone_->Reset();
        OutItem& item = pushLocked();
        item.kind = OutItem::Kind::Close;
        item.closeCode = code;
        item.data.assign(reason.substr(0, 123));
        kickLocked();
        queued = true;
      }
    }
    closeCalled_ = true;
  }
  if (queued) {
    Error ctxErr;
    if (closeDone_->Wait(closeDone_, Context::Background(), until, &ctxErr) !=
        Completion::Outcome::Finished) {
      result = timeout;
    }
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
  slotFreed_.notify_all();
  readable_.notify_all();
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
