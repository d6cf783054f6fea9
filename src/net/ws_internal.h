// Internal to net: the machinery behind WebSocket. Impl holds the blocking, thread-safe side
// (the outgoing queue, waits, error texts); WsConn<Stream> drives Beast's websocket stream on the
// runtime's thread. Callers' threads never touch the Beast stream. From the first Read on, the
// runtime's thread reads ahead into a bounded queue of incoming messages; writes, pings and the
// close go into a bounded outgoing queue that it drains in order. A reader or writer therefore waits
// only when its queue is empty (or full), and a busy connection does not hand every message from
// one thread to the other. Data messages are framed here and handed to the BatchStream below Beast
// as a batch (one write for all that were queued); pings and the close go through Beast.
#pragma once

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "net/io_internal.h"
#include "net/websocket.h"
#include "net/ws_stream.h"

namespace orv::net {

namespace websocket = boost::beast::websocket;

// A one-slot arena so that posting an operation from a caller's thread does not reach the heap on
// the steady path. Larger or concurrent requests fall back to operator new.
class HandlerArena {
 public:
  void* Allocate(size_t n) {
    bool expected = false;
    if (n <= sizeof(storage_) && used_.compare_exchange_strong(expected, true)) return storage_;
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    if (p == storage_) {
      used_.store(false);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  std::atomic<bool> used_{false};
};

// Masking keys for the frames a client sends, drawn from the system's strong random source a
// batch at a time. Runtime thread only.
class MaskKeys {
 public:
  void Next(uint8_t key[4]);

 private:
  uint8_t pool_[1024];
  size_t pos_ = sizeof(pool_);
};

// Appends one whole, unfragmented data frame (masked when `mask` is given) to `out`.
void AppendFrame(std::vector<uint8_t>& out, bool binary, std::string_view payload,
                 const uint8_t* mask);

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(HandlerArena* a) : arena_(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) : arena_(o.arena_) {}
  T* allocate(size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { arena_->Deallocate(p); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const {
    return arena_ == o.arena_;
  }
  HandlerArena* arena_;
};

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  Impl(asio::io_context& io, WsOptions options, std::string remote);
  virtual ~Impl() = default;

  Error Read(const Context& ctx, WsMessage& msg);
  Error Write(const Context& ctx, bool binary, const void* data, size_t size,
              std::optional<Clock::time_point> until = std::nullopt);
  Error Ping(const Context& ctx, Clock::duration limit);
  Error Close(int code, std::string_view reason);
  void SetReadLimit(size_t bytes);
  // Drops the connection without a closing handshake (from any thread).
  void Drop();
  int CloseCode();
  std::string CloseReason();
  const std::string& Remote() const { return remote_; }

  // Called by the owner right after construction, on the runtime's thread.
  virtual void Init() = 0;

 protected:
  // Runtime thread only. Each start* completes by calling the matching on*Done.
  virtual void startRead() = 0;
  // Frames a data message into the pending write; false when the stream is no longer open.
  virtual bool appendMessage(bool binary, std::string_view data) = 0;
  // Enough is pending that appending waits for the write in flight (onFlushed resumes it).
  virtual bool writeBacklogged() = 0;
  virtual void flushSoon() = 0;
  virtual void startPing(const std::string& payload) = 0;
  virtual void startClose(int code, const std::string& reason) = 0;
  virtual void dropConnection() = 0;
  virtual void applyReadLimit(size_t bytes) = 0;
  // Bytes of the next message may already be here (no wait for the connection to read on).
  virtual bool moreBuffered() = 0;

  void onReadDone(const error_code& ec, bool text, int closeCode, std::string closeReason);
  // Completion of the queue's front item when it is a ping or the close.
  void onWriteDone(const error_code& ec);
  // The end of a write of appended bytes.
  void onFlushed(const error_code& ec);
  void onPong(std::string_view payload);
  // Reading goes on to wait for the connection: a reader whose wake was put off is woken now.
  void onReadWait();

  asio::io_context& io_;
  beast::flat_buffer rbuf_;

 private:
  // One queued outgoing item. Slots are reused, so a steady stream of messages allocates nothing.
  struct InItem {
    bool text = false;
    std::string data;
  };
  static constexpr size_t kReadSlots = 32;
  struct OutItem {
    enum class Kind { Message, Ping, Close } kind = Kind::Message;
    bool binary = false;
    int closeCode = 0;
    std::string data;  // the message, the ping payload or the close reason
  };
  static constexpr size_t kQueueSlots = 64;
  // A writer that found the queue full is woken once it has drained to this, not at every freed
  // slot, so that a fast writer and the network thread meet once per batch rather than per message.
  static constexpr size_t kQueueLowWater = kQueueSlots / 2;

  Error readErrorFor(const error_code& ec, int closeCode, const std::string& reason);
  // Under mu_: starts reading ahead when no read is in flight, the queue has room and reading has
  // not failed.
  void readAheadLocked();
  // Without mu_: registers for ctx's cancellation, which sets `cancelled` under mu_ and wakes cv
  // (a condition variable of this object, which the callback's reference keeps alive).
  Context::Registration wakeOnCancel(const Context& ctx, std::condition_variable& cv,
                                     const std::shared_ptr<std::atomic<bool>>& cancelled);
  // Under mu_ (held by lk): waits for a queued message or the end of reading, the context, or our
  // own close. False when the context ended first (*ctxErr set).
  bool waitReadableLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, Error* ctxErr);
  // Under mu_.
  Error writeErrorLocked(const error_code& ec);
  // Under mu_: the frame stream is broken; nothing queued can go out any more.
  void failWritesLocked(const error_code& ec);
  template <class F>
  void post(HandlerArena& arena, F&& f);
  // Under mu_ (held by lk): waits until the queue has a free slot, the queue fails, the context ends
  // or `until` passes. Returns the context's error, `timeoutErr`, or the queue's failure.
  Error waitForSlotLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                          std::optional<Clock::time_point> until, const Error& timeoutErr);
  // Under mu_: appends an item (a slot must be free) and starts the drain if it is idle.
  OutItem& pushLocked();
  void kickLocked();
  // Runtime thread: starts writing the front item, or marks the drain idle.
  void writeNext();

  WsOptions opts_;
  std::string remote_;

  std::mutex readMu_;  // one reader

  std::shared_ptr<Completion> closeDone_ = std::make_shared<Completion>();
  std::shared_ptr<Completion> pongDone_ = std::make_shared<Completion>();
  HandlerArena readArena_;
  HandlerArena writeArena_;

  std::mutex mu_;  // guards the fields below
  error_code readEc_;       // the read that ended reading
  bool readFailed_ = false;  // reading has ended; readEc_ says why
  bool reading_ = false;     // a read is posted or in flight
  InItem inQueue_[kReadSlots];
  size_t inHead_ = 0;
  size_t inCount_ = 0;
  std::condition_variable readable_;
  bool readerWaiting_ = false;
  // A waiting reader was not woken yet because the next message was already arriving: it is
  // woken once per receive, not for every message in it.
  bool wakeDeferred_ = false;
  Error readErr_;   // sticky: every later Read returns it
  Error writeErr_;  // sticky: every later write returns it; set when the queue fails
  OutItem queue_[kQueueSlots];
  size_t queueHead_ = 0;
  size_t queueCount_ = 0;
  bool draining_ = false;     // a writeNext is posted, a control frame is in flight, or flushWait_
  bool flushWait_ = false;    // appending waits for the write in flight
  std::condition_variable slotFreed_;
  int slotWaiters_ = 0;
  bool closeCalled_ = false;
  bool dropped_ = false;
  int peerCloseCode_ = 0;
  std::string peerCloseReason_;
  std::string pingPayload_;
  unsigned long pingSeq_ = 0;
};

// The Beast side for one stream type (plain TCP or TLS).
template <class Stream>
class WsConn final : public WebSocket::Impl {
 public:
  enum class Role { Client, Server };

  static std::shared_ptr<WsConn> Create(asio::io_context& io, Stream&& s, WsOptions options,
                                        std::string remote, Role role) {
    auto c = std::make_shared<WsConn>(io, std::move(s), options, std::move(remote), role);
    c->ws_.next_layer().SetOwner(c, [raw = c.get()](const error_code& ec) { raw->onFlushed(ec); });
    c->ws_.next_layer().SetOnReadWait([raw = c.get()] { raw->onReadWait(); });
    return c;
  }

  WsConn(asio::io_context& io, Stream&& s, WsOptions options, std::string remote, Role role)
      : Impl(io, options, std::move(remote)),
        ws_(std::move(s)),
        masked_(role == Role::Client),
        closeTimeout_(options.closeTimeout),
        watch_(io) {
    ws_.read_message_max(options.readLimit);
  }

  websocket::stream<BatchStream<Stream>>& ws() { return ws_; }

  void Init() override {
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

 protected:
  void startRead() override {
    readPending_ = true;
    ws_.async_read(rbuf_, [self = shared_from_this(), this](const error_code& ec, size_t) {
      readPending_ = false;
      int code = 0;
      std::string reason;
      if (ec == websocket::error::closed) {
        code = ws_.reason().code == websocket::close_code::none
                   ? kCloseNoStatus
                   : static_cast<int>(ws_.reason().code);
        reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      onReadDone(ec, ws_.got_text(), code, std::move(reason));
    });
  }
  bool appendMessage(bool binary, std::string_view data) override {
    if (!ws_.is_open() || ws_.next_layer().WriteError()) return false;
    uint8_t key[4];
    if (masked_) masks_.Next(key);
    AppendFrame(ws_.next_layer().Pending(), binary, data, masked_ ? key : nullptr);
    return true;
  }
  bool writeBacklogged() override { return ws_.next_layer().Backlogged(); }
  void flushSoon() override { ws_.next_layer().FlushSoon(); }
  void startPing(const std::string& payload) override {
    ws_.async_ping(websocket::ping_data(payload.c_str()),
                   [self = shared_from_this(), this](const error_code& ec) { onWriteDone(ec); });
  }
  void startClose(int code, const std::string& reason) override {
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason = reason.substr(0, 123).c_str();
    ws_.async_close(cr,
                    [self = shared_from_this(), this](const error_code& ec) { onWriteDone(ec); });
  }
  void dropConnection() override {
    watch_.cancel();
    ws_.next_layer().Abort();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }
  void applyReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }
  bool moreBuffered() override { return ws_.next_layer().Buffered(); }

 private:
  // When Beast fails a connection during a read (a message over the limit, invalid UTF-8, a
  // protocol error) it sends a close frame and then waits for the peer to end the connection, with
  // no time limit of its own. A read found waiting in that state has nothing more to receive: the
  // watch shuts the receiving side, which ends the wait as if the peer had closed (and keeps the
  // reason of the failure); if that does not end it, the next check drops the connection.
  void armWatch() {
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

  websocket::stream<BatchStream<Stream>> ws_;
  bool masked_;  // a client masks what it sends
  MaskKeys masks_;
  Clock::duration closeTimeout_;
  asio::steady_timer watch_;
  bool readPending_ = false;  // runtime thread only
  bool closingSeen_ = false;
};

// Builds the public handle for a connection made on `rt` and runs Init on the runtime's thread.
std::shared_ptr<WebSocket> MakeWebSocket(std::shared_ptr<Runtime> rt,
                                         std::shared_ptr<WebSocket::Impl> impl);

}  // namespace orv::net
