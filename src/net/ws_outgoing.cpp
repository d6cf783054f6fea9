// The writing side of a WebSocket: writers, pings and the close queue items in order, and the
// runtime's thread drains the queue, framing runs of data messages into one write.
#include <fmt/format.h>

#include "base/text.h"
#include "base/wait.h"
#include "net/ws_close.h"
#include "net/ws_internal.h"

namespace orv::net {

// Once this side has closed or dropped the connection, whatever the socket reports is a
// consequence of that, so callers get ErrUseOfClosed. Other failures keep their text and code. mu_
// must be held.
Error WebSocket::Impl::writeErrorLocked(const error_code& ec) {
  if (closeCalled_ || dropped_ || ec == websocket::error::closed) return ErrUseOfClosed();
  return Error::WithCode("websocket: write: " + IoErrorText(ec), ec.value());
}

// The first error sticks, and later writes report it. Clearing flushWait_ keeps a later onFlushed
// from resuming a queue that has been emptied.
void WebSocket::Impl::failWritesLocked(const error_code& ec) {
  if (!writeErr_) writeErr_ = writeErrorLocked(ec);
  queue_.Clear();
  draining_ = false;
  flushWait_ = false;
}

// Ends the write of a ping or close. writeNext leaves such an item at the front while it is being
// sent, so it is taken off here before the queue moves on.
void WebSocket::Impl::onWriteDone(const error_code& ec) {
  bool wasClose;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (queue_.Count() == 0) return;  // the queue has failed meanwhile
    OutItem& front = queue_.Front();
    // Read before the item leaves the queue, since a writer may refill the slot as soon as mu_ is
    // released.
    wasClose = front.kind == OutItem::Kind::Close;
    if (ec) {
      failWritesLocked(ec);
    } else {
      queue_.PopFront();
    }
    // A failure wakes the waiters at any count. Otherwise they sleep on until the queue has
    // drained to the low-water mark, so they are not woken for each freed slot.
    wake = slotWaiters_ > 0 && (ec || queue_.Count() <= kQueueLowWater);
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
    if (handler_) handler_->OnFlushed(true);
    return;
  }
  bool resume;
  {
    std::lock_guard lk(mu_);
    // Set by writeNext when it stopped at a full backlog. It is taken and reset under one lock, so
    // one stop is resumed once.
    resume = flushWait_;
    flushWait_ = false;
  }
  if (resume) writeNext();
  if (handler_) handler_->OnFlushed(false);
}

bool WebSocket::Impl::Append(bool binary, std::string_view data) {
  ORV_LOOP_ONLY(io_);
  return append(binary, data);
}

bool WebSocket::Impl::Backlogged() {
  ORV_LOOP_ONLY(io_);
  return backlogged();
}

void WebSocket::Impl::Flush() {
  ORV_LOOP_ONLY(io_);
  flush();
}

void WebSocket::Impl::WhenSent(std::move_only_function<void(error_code)> fn) {
  ORV_LOOP_ONLY(io_);
  whenSent(std::move(fn));
}

// Queues a ping without waiting, because this thread is the one that drains the queue. A full
// queue returns false and leaves *failed untouched. pingPayload_ stays as it is, so the pong is
// reported through OnPong.
bool WebSocket::Impl::Ping(const std::string& payload, Error* failed) {
  ORV_LOOP_ONLY(io_);
  std::lock_guard lk(mu_);
  if (writeErr_ || closeCalled_ || dropped_) {
    *failed = writeErr_ ? writeErr_ : ErrUseOfClosed();
    return false;
  }
  if (queue_.Full()) return false;
  OutItem& item = pushLocked();
  item.kind = OutItem::Kind::Ping;
  item.data = payload;
  kickLocked();
  return true;
}

Error WebSocket::Impl::WriteError() {
  ORV_LOOP_ONLY(io_);
  std::lock_guard lk(mu_);
  return writeErr_ ? writeErr_ : ErrUseOfClosed();
}

void WebSocket::Impl::writeNext() {
  // Writers fill only slots behind the front, so the items at the front are ours until they are
  // taken off the queue: they are framed without holding mu_.
  size_t head;
  size_t count;
  {
    std::lock_guard lk(mu_);
    // The position stays valid after unlocking: writers add only behind the last item, and Clear
    // does not move the head.
    head = queue_.Head();
    count = 0;
    // The run ends at the first ping or close, which keeps the order. With message, message, ping,
    // message queued, count is 2; once those two are popped, the ping is at the front and becomes
    // control.
    while (count < queue_.Count() && queue_.Slot(head + count).kind == OutItem::Kind::Message) {
      ++count;
    }
    if (queue_.Count() == 0) {
      draining_ = false;
      return;
    }
  }
  size_t taken = 0;
  bool closed = false;
  bool full = false;
  while (taken < count) {
    if (backlogged()) {
      full = true;
      break;
    }
    OutItem& item = queue_.Slot(head + taken);
    if (!append(item.binary, item.data)) {
      closed = true;
      break;
    }
    // A rare large message does not keep its memory for the life of the connection.
    if (item.data.capacity() > 64 * 1024) std::string().swap(item.data);
    ++taken;
  }
  if (taken > 0) flush();

  OutItem* control = nullptr;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (queue_.Count() == 0) return;  // the queue has failed meanwhile
    queue_.PopFront(taken);
    if (closed) {
      failWritesLocked(websocket::error::closed);
    } else if (full) {
      // draining_ stays true here, so a writer's kickLocked does not start a second drain in the
      // meantime.
      flushWait_ = true;  // onFlushed resumes
    } else if (queue_.Count() == 0) {
      draining_ = false;
    } else if (queue_.Front().kind != OutItem::Kind::Message) {
      // The pointer is used after mu_ is released. That works because the item keeps its slot
      // until onWriteDone pops it.
      control = &queue_.Front();
    } else {
      // More messages arrived while these were framed.
      post(writeArena_, [self = shared_from_this()] { self->writeNext(); });
    }
    wake = slotWaiters_ > 0 && (closed || queue_.Count() <= kQueueLowWater);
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

// The slot still holds an earlier item's fields, so callers set the kind and each field that kind
// uses.
OutItem& WebSocket::Impl::pushLocked() { return queue_.PushBack(); }

void WebSocket::Impl::kickLocked() {
  // While draining_ is set, a writeNext is posted, running or due after a pending write, and it
  // will reach the new item.
  if (draining_) return;
  draining_ = true;
  post(writeArena_, [self = shared_from_this()] { self->writeNext(); });
}

Error WebSocket::Impl::waitForSlotLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                         std::optional<Clock::time_point> until,
                                         const Error& timeoutErr) {
  // Failure and closing count as ready too, or a writer would sleep on for a slot it can no longer
  // use.
  auto ready = [&] { return !queue_.Full() || writeErr_ || closeCalled_ || dropped_; };
  ++slotWaiters_;
  Error ctxErr;
  WaitEnd end = CancellableWait(lk, slotFreed_, ctx, until, ready, &ctxErr);
  --slotWaiters_;
  switch (end) {
    case WaitEnd::Ready:
      break;
    case WaitEnd::ContextDone:
      return ctxErr;
    case WaitEnd::TimedOut:
      return timeoutErr;
  }
  // Checked even though a slot may be free: a failure empties the queue, so free space alone does
  // not mean that writing is possible.
  if (writeErr_) return writeErr_;
  if (closeCalled_ || dropped_) return ErrUseOfClosed();
  return Error();
}

void WebSocket::Impl::onPong(std::string_view payload) {
  if (handler_) handler_->OnPong(payload);
  bool match;
  {
    std::lock_guard lk(mu_);
    // A late pong does not match. If ping "1" timed out and "2" is awaited, a pong carrying "1"
    // wakes nobody.
    match = !pingPayload_.empty() && payload == pingPayload_;
  }
  if (match) pongDone_->Finish();
}

// Returns once the data is copied into the queue, not when it is sent. A later send failure is
// returned by the next call through writeErr_.
Error WebSocket::Impl::Write(const Context& ctx, bool binary, const void* data, size_t size,
                             std::optional<Clock::time_point> until) {
  std::unique_lock lk(mu_);
  if (writeErr_) return writeErr_;
  if (closeCalled_ || dropped_) return writeErr_ = ErrUseOfClosed();
  if (Error e = waitForSlotLocked(lk, ctx, until, ErrDeadlineExceeded)) {
    if (writeErr_ || closeCalled_ || dropped_) return writeErr_ ? writeErr_ : ErrUseOfClosed();
    // The queue stays stuck behind a write that does not move: the connection is given up.
    Error err = Wrap(e, "websocket: write");
    // Recorded before Drop, so that this error and not a follow-up one is what later calls see.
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

// One deadline covers both the wait for a slot and the wait for the pong. Unlike Write, running
// out of time leaves the connection open.
Error WebSocket::Impl::Ping(const Context& ctx, Clock::duration limit) {
  auto until = Clock::now() + limit;
  Error noPong = Error::New(fmt::format("websocket: no pong within {}", FormatDuration(limit)));
  std::string payload;
  {
    std::unique_lock lk(mu_);
    if (writeErr_) return writeErr_;
    if (closeCalled_ || dropped_) return ErrUseOfClosed();
    if (Error e = waitForSlotLocked(lk, ctx, until, noPong)) {
      if (Is(e, noPong) || writeErr_ || closeCalled_ || dropped_) return e;
      return Wrap(e, "websocket: ping");
    }
    payload = std::to_string(++pingSeq_);
    pingPayload_ = payload;
    // Reset and the new payload come before the push, under the same lock, so neither an earlier
    // Finish nor a quick pong can be mistaken.
    pongDone_->Reset();
    OutItem& item = pushLocked();
    item.kind = OutItem::Kind::Ping;
    item.data = payload;
    kickLocked();
  }
  Error ctxErr;
  auto out = pongDone_->Wait(ctx, until, &ctxErr);
  if (out == Completion::Outcome::TimedOut) return noPong;
  if (out == Completion::Outcome::ContextDone) return Wrap(ctxErr, "websocket: ping");
  std::lock_guard lk(mu_);
  // Being woken does not prove that a pong came, since failed writes finish pongDone_ as well.
  if (writeErr_) return writeErr_;
  if (pingPayload_ != payload || readFailed_) {
    // Woken because the connection failed.
    return readErr_ ? readErr_ : ErrUseOfClosed();
  }
  return Error();
}

}  // namespace orv::net
