// The reading side of a WebSocket: the runtime's thread reads ahead into the incoming queue, and
// Read takes whole messages from it.
#include <fmt/format.h>

#include "base/wait.h"
#include "net/ws_close.h"
#include "net/ws_internal.h"

namespace orv::net {

Error WebSocket::Impl::readErrorFor(const error_code& ec, int closeCode, const std::string& reason,
                                    bool badLength) {
  std::lock_guard lk(mu_);
  if (ec == websocket::error::closed) {
    peerCloseCode_ = closeCode;
    peerCloseReason_ = reason;
    if (closeCalled_) return ErrUseOfClosed();
    return CloseError(closeCode, reason);
  }
  if (closeCalled_ || dropped_) return ErrUseOfClosed();
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error::New(
        fmt::format("websocket: read limit exceeded: a message is over {} bytes", opts_.readLimit));
  }
  if (badLength) {
    return Error::New("websocket: protocol error: a frame's 64-bit length has its top bit set");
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

void WebSocket::Impl::onReadDone(const error_code& ec, bool text, int closeCode,
                                 std::string closeReason, bool badLength) {
  if (handler_) {
    onLoopReadDone(ec, text, closeCode, std::move(closeReason), badLength);
    return;
  }
  bool more = false;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (ec) {
      readEc_ = ec;
      readFailed_ = true;
      readBadLength_ = badLength;
      reading_ = false;
      if (ec == websocket::error::closed) {
        peerCloseCode_ = closeCode;
        peerCloseReason_ = std::move(closeReason);
      }
    } else {
      // The slot keeps its buffer: a steady stream of messages reuses it.
      InItem& slot = inQueue_.PushBack();
      auto data = rbuf_.data();
      slot.text = text;
      slot.data.assign(static_cast<const char*>(data.data()), data.size());
      rbuf_.consume(data.size());
      more = !inQueue_.Full() && !closeCalled_ && !dropped_;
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

void WebSocket::Impl::onLoopReadDone(const error_code& ec, bool text, int closeCode,
                                     std::string closeReason, bool badLength) {
  if (ec) {
    {
      std::lock_guard lk(mu_);
      readEc_ = ec;
      readFailed_ = true;
      readBadLength_ = badLength;
      reading_ = false;
    }
    pongDone_->Finish();
    Error e = readErrorFor(ec, closeCode, closeReason, badLength);
    {
      std::lock_guard lk(mu_);
      readErr_ = e;
    }
    handlerEnded_ = true;
    handler_->OnReadEnded(std::move(e));
    return;
  }
  auto data = rbuf_.data();
  handler_->OnMessage(text, std::string_view(static_cast<const char*>(data.data()), data.size()));
  rbuf_.consume(data.size());
  bool go;
  {
    std::lock_guard lk(mu_);
    go = readPauses_ == 0 && handler_ && !closeCalled_ && !dropped_;
    reading_ = go;
  }
  if (go) startRead();
}

void WebSocket::Impl::Attach(LoopSocket::Handler* handler) {
  ORV_LOOP_ONLY(io_);
  handler_ = handler;
  readPauses_ = 0;
  handlerEnded_ = false;
  bool go;
  bool failed;
  bool dropped;
  {
    std::lock_guard lk(mu_);
    // Nothing is read ahead before a connection is handed to its loop.
    inQueue_.Clear();
    failed = readFailed_;
    dropped = dropped_;
    go = !reading_ && !failed && !closeCalled_ && !dropped_;
    if (go) reading_ = true;
  }
  if (go) startRead();
  // Dropped before the handler came: the drop found no handler to tell.
  if (dropped && !failed) asio::post(io_, [self = shared_from_this()] { self->endIdleLoopRead(); });
  if (failed) {
    asio::post(io_, [self = shared_from_this()] {
      if (!self->handler_) return;
      error_code ec;
      int code;
      std::string reason;
      bool badLength;
      {
        std::lock_guard lk(self->mu_);
        ec = self->readEc_;
        code = self->peerCloseCode_;
        reason = self->peerCloseReason_;
        badLength = self->readBadLength_;
      }
      self->handlerEnded_ = true;
      self->handler_->OnReadEnded(self->readErrorFor(ec, code, reason, badLength));
    });
  }
}

void WebSocket::Impl::endIdleLoopRead() {
  if (!handler_ || handlerEnded_) return;
  Error e;
  {
    std::lock_guard lk(mu_);
    // A read in flight ends with the drop and reports itself; one that failed has reported.
    if (reading_ || readFailed_) return;
    readFailed_ = true;
    if (!readErr_) readErr_ = ErrUseOfClosed();
    e = readErr_;
  }
  handlerEnded_ = true;
  handler_->OnReadEnded(std::move(e));
}

void WebSocket::Impl::Detach() {
  ORV_LOOP_ONLY(io_);
  handler_ = nullptr;
}

void WebSocket::Impl::PauseRead() {
  ORV_LOOP_ONLY(io_);
  ++readPauses_;
}

void WebSocket::Impl::ResumeRead() {
  ORV_LOOP_ONLY(io_);
  if (readPauses_ == 0 || --readPauses_ > 0 || !handler_) return;
  bool go;
  {
    std::lock_guard lk(mu_);
    go = !reading_ && !readFailed_ && !closeCalled_ && !dropped_;
    if (go) reading_ = true;
  }
  if (go) startRead();
}

void WebSocket::Impl::onReadWait() {
  if (handler_) {
    handler_->OnReadWait();
    return;
  }
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = wakeDeferred_ && readerWaiting_;
    wakeDeferred_ = false;
  }
  if (wake) readable_.notify_all();
}

void WebSocket::Impl::readAheadLocked() {
  if (reading_ || readFailed_ || inQueue_.Full()) return;
  reading_ = true;
  post(readArena_, [self = shared_from_this()] { self->startRead(); });
}

bool WebSocket::Impl::waitReadableLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                         Error* ctxErr) {
  auto ready = [&] { return inQueue_.Count() > 0 || readFailed_ || closeCalled_ || dropped_; };
  readerWaiting_ = true;
  WaitEnd end = CancellableWait(lk, readable_, ctx, std::nullopt, ready, ctxErr);
  readerWaiting_ = false;
  return end == WaitEnd::Ready;
}

Error WebSocket::Impl::Read(const Context& ctx, WsMessage& msg) {
  std::lock_guard rl(readMu_);
  std::unique_lock lk(mu_);
  if (readErr_) return readErr_;
  if (closeCalled_ || dropped_) return readErr_ = ErrUseOfClosed();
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
  if (closeCalled_ || dropped_) return readErr_ = ErrUseOfClosed();
  if (inQueue_.Count() > 0) {
    InItem& slot = inQueue_.Front();
    msg.type = slot.text ? WsMessageType::Text : WsMessageType::Binary;
    msg.data.swap(slot.data);
    // A rare large message does not keep its memory for the life of the connection.
    if (slot.data.capacity() > 64 * 1024) std::string().swap(slot.data);
    inQueue_.PopFront();
    readAheadLocked();
    return Error();
  }
  error_code ec = readEc_;
  int code = peerCloseCode_;
  std::string reason = peerCloseReason_;
  bool badLength = readBadLength_;
  lk.unlock();
  Error e = readErrorFor(ec, code, reason, badLength);
  lk.lock();
  readErr_ = e;
  return e;
}

}  // namespace orv::net
