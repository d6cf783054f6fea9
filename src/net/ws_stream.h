// Internal to net: the layer between a WebSocket and its connection (a TCP stream, or TLS over
// one). It turns many small reads and writes into few system calls:
//   - reads are served from a buffer that one receive fills with as much as has arrived, so a
//     burst of messages costs one receive rather than one or more per message;
//   - writes are appended to a pending buffer and sent together by one write shortly after, or as
//     soon as the write in flight ends. The WebSocket appends its data frames directly; frames the
//     protocol writes by itself (the handshake, pongs, pings, the close) come in through
//     async_write_some, which takes every byte at once so frames never interleave;
//   - what is received passes a LengthGuard (ws_frame.h) before the protocol reads it;
//   - both kinds count against one backlog limit. Past it data frames wait (see Backlogged), and
//     receiving waits too: the protocol answers every ping it reads with a pong, so a peer that
//     sends pings and never reads would otherwise fill memory with pongs. Until the write in
//     flight ends, only what is already buffered is read; then the peer's sends stall in the
//     socket buffers, and a peer that never reads is found by the keep-alive.
// Runtime thread only, like the stream it wraps.
#pragma once

#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "net/io_internal.h"
#include "net/ws_frame.h"

namespace orv::net {

template <class Next>
class BatchStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  static constexpr size_t kReadBuffer = 64 * 1024;
  // The WebSocket stops appending data frames once this much waits to be sent; it resumes when
  // the write in flight has ended.
  static constexpr size_t kWriteBacklog = 64 * 1024;

  explicit BatchStream(Next&& next) : next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // `owner` is kept alive by every write in flight; `onFlushed` hears how each write ended.
  void SetOwner(std::weak_ptr<void> owner, std::function<void(const error_code&)> onFlushed) {
    owner_ = std::move(owner);
    onFlushed_ = std::move(onFlushed);
  }

  // `fn` runs whenever a read finds nothing buffered and waits for the connection.
  void SetOnReadWait(std::function<void()> fn) { onReadWait_ = std::move(fn); }
  // Where the frames start: after the HTTP answer (the client's side) or at once.
  void GuardLengths(bool headFirst) { guard_ = LengthGuard(headFirst); }
  // A frame with a forbidden length arrived (see LengthGuard).
  bool LengthFault() const { return guard_.Tripped(); }
  // Whether bytes have arrived that no read has taken yet.
  bool Buffered() const { return rlen_ > rpos_; }
  // The connection is being dropped: nothing more is sent, and a receive waiting for the backlog
  // ends now rather than when the write in flight does (a send the peer never takes may not end
  // even when the socket is closed).
  void Abort() {
    if (!writeEc_) writeEc_ = asio::error::operation_aborted;
    pending_.clear();
    resumeRead();
  }

  // Bytes appended here go out with the next write; call Flush after appending.
  std::vector<uint8_t>& Pending() { return pending_; }
  bool Backlogged() const { return pending_.size() >= kWriteBacklog; }
  // The first failed write's error: nothing is sent after it.
  const error_code& WriteError() const { return writeEc_; }

  // Starts a write of everything pending once the handlers already queued have run (so that what
  // they append goes out in the same write), unless a write is in flight: its end starts the next.
  void Flush() {
    if (flushPosted_ || flushing_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    flushPosted_ = true;
    asio::post(next_.get_executor(), [this, keep = std::move(keep)] {
      flushPosted_ = false;
      startWrite();
    });
  }

  // Calls fn once everything written so far has been sent, or writing has failed.
  void WhenSent(std::move_only_function<void(error_code)> fn) {
    if (idle()) {
      asio::post(next_.get_executor(), [fn = std::move(fn), ec = writeEc_]() mutable { fn(ec); });
      return;
    }
    waiters_.push_back(std::move(fn));
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        ReadOp<MutableBufferSequence>{this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          error_code ec = writeEc_;
          size_t n = 0;
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
                 ++it) {
              asio::const_buffer b(*it);
              auto* p = static_cast<const uint8_t*>(b.data());
              pending_.insert(pending_.end(), p, p + b.size());
              n += b.size();
            }
            Flush();
          }
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  template <class MutableBufferSequence>
  struct ReadOp {
    BatchStream* s;
    MutableBufferSequence buffers;
    int state = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      if (state == 0 || state == 3) {
        if (state == 3 && ec) {  // dropped while waiting for the backlog
          self.complete(ec, 0);
          return;
        }
        if (state == 0 && (s->rlen_ > s->rpos_ || asio::buffer_size(buffers) == 0)) {
          // Served from what is buffered; completed through the executor, never inline.
          state = 1;
          asio::post(s->next_.get_executor(), std::move(self));
          return;
        }
        if (state == 0 && s->onReadWait_) s->onReadWait_();
        if (s->Backlogged() && !s->writeEc_) {
          state = 3;
          s->parkedRead_ = [self = std::move(self)](error_code e) mutable { self(e); };
          return;
        }
        state = 2;
        if (s->rbuf_.empty()) s->rbuf_.resize(kReadBuffer);
        s->next_.async_read_some(asio::buffer(s->rbuf_), std::move(self));
        return;
      }
      if (state == 2) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        s->rpos_ = 0;
        s->rlen_ = n;
        s->guard_.Scan(s->rbuf_.data(), n);
      }
      size_t copied = asio::buffer_copy(
          buffers, asio::const_buffer(s->rbuf_.data() + s->rpos_, s->rlen_ - s->rpos_));
      s->rpos_ += copied;
      self.complete(error_code(), copied);
    }
  };

  bool idle() const { return !flushing_ && !flushPosted_ && (pending_.empty() || writeEc_); }

  void startWrite() {
    if (flushing_) return;
    if (writeEc_) pending_.clear();
    if (pending_.empty()) {
      wakeWaiters();
      return;
    }
    auto keep = owner_.lock();
    if (!keep) return;
    std::swap(pending_, inflight_);
    flushing_ = true;
    resumeRead();
    asio::async_write(next_, asio::buffer(inflight_),
                      [this, keep = std::move(keep)](const error_code& ec, size_t) {
                        flushing_ = false;
                        // A rare large message does not keep its memory for the connection's life.
                        if (inflight_.capacity() > 4 * kWriteBacklog) {
                          std::vector<uint8_t>().swap(inflight_);
                        } else {
                          inflight_.clear();
                        }
                        if (ec && !writeEc_) writeEc_ = ec;
                        if (writeEc_) pending_.clear();
                        if (!pending_.empty()) startWrite();
                        resumeRead();
                        if (onFlushed_) onFlushed_(ec);
                        wakeWaiters();
                      });
  }

  // Lets a receive waiting for the backlog go on, through the executor.
  void resumeRead() {
    if (!parkedRead_ || (Backlogged() && !writeEc_)) return;
    auto resume = std::move(parkedRead_);
    parkedRead_ = nullptr;
    asio::post(next_.get_executor(), [resume = std::move(resume), ec = writeEc_]() mutable {
      // A failed write does not end receiving: the peer's close may still be on its way.
      resume(ec == asio::error::operation_aborted ? ec : error_code());
    });
  }

  void wakeWaiters() {
    if (!idle() || waiters_.empty()) return;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w(writeEc_);
  }

  Next next_;
  LengthGuard guard_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rlen_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> inflight_;
  bool flushing_ = false;
  bool flushPosted_ = false;
  error_code writeEc_;
  std::weak_ptr<void> owner_;
  std::function<void(const error_code&)> onFlushed_;
  std::function<void()> onReadWait_;
  std::vector<std::move_only_function<void(error_code)>> waiters_;
  std::move_only_function<void(error_code)> parkedRead_;
};

// The closing handshake's last step: what is still pending (the close frame itself) is sent
// before the connection is shut.
template <class Next, class Handler>
void async_teardown(beast::role_type role, BatchStream<Next>& s, Handler&& handler) {
  s.WhenSent([role, &s, h = std::forward<Handler>(handler)](error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

template <class Next>
void teardown(beast::role_type role, BatchStream<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace orv::net
