// Internal to net: the machinery behind WebSocket. Impl holds the blocking, thread-safe side
// (the queues, waits, error texts; its members are defined in ws_incoming.cpp, ws_outgoing.cpp,
// ws_close.cpp and websocket.cpp); WsConn<Stream> (ws_conn.h) drives Beast's websocket stream on
// the runtime's thread. Callers' threads never touch the Beast stream. From the first Read on, the
// runtime's thread reads ahead into a bounded queue of incoming messages; writes, pings and the
// close go into a bounded outgoing queue that it drains in order. A reader or writer therefore
// waits only when its queue is empty (or full), and a busy connection does not hand every message
// from one thread to the other. Data messages are framed here and handed to the BatchStream below
// Beast as a batch (one write for all that were queued); pings and the close go through Beast.
#pragma once

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/io_internal.h"
#include "net/loop_socket.h"
#include "net/websocket.h"
#include "net/ws_queue.h"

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

// Builds with loop checks (ORV_LOOP_CHECKS: the test and debugging builds) stop at once, naming the
// function, when a loop-only function is called from another thread.
#ifdef ORV_LOOP_CHECKS
[[noreturn]] void LoopCheckFailed(const char* function);
#define ORV_LOOP_ONLY(io)                                                         \
  do {                                                                            \
    if (!(io).get_executor().running_in_this_thread()) LoopCheckFailed(__func__); \
  } while (0)
#else
#define ORV_LOOP_ONLY(io) \
  do {                    \
  } while (0)
#endif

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

  asio::io_context& io() { return io_; }

  // Driving the connection from its event loop: LoopSocket's calls, under the same names, for
  // the runtime's thread only. While a handler is attached, whole messages go to it as they are
  // read instead of to Read, which must not be called.
  void Attach(LoopSocket::Handler* handler);
  // The handler hears nothing more; a read still in flight ends in the queue Read takes from.
  void Detach();
  bool Append(bool binary, std::string_view data);
  bool Backlogged();
  void Flush();
  void WhenSent(std::move_only_function<void(error_code)> fn);
  bool Ping(const std::string& payload, Error* failed);
  Error WriteError();
  void PauseRead();
  void ResumeRead();

 protected:
  // Runtime thread only. Each start* completes by calling the matching on*Done.
  virtual void startRead() = 0;
  // Frames a data message into the pending write; false when the stream is no longer open.
  virtual bool append(bool binary, std::string_view data) = 0;
  // Enough is pending that appending waits for the write in flight (onFlushed resumes it).
  virtual bool backlogged() = 0;
  // Starts a write of what is pending once this turn of the loop is done.
  virtual void flush() = 0;
  virtual void whenSent(std::move_only_function<void(error_code)> fn) = 0;
  virtual void startPing(const std::string& payload) = 0;
  virtual void startClose(int code, const std::string& reason) = 0;
  virtual void dropConnection() = 0;
  virtual void applyReadLimit(size_t bytes) = 0;
  // Bytes of the next message may already be here (no wait for the connection to read on).
  virtual bool moreBuffered() = 0;

  // `badLength`: ec is Beast's failure for a frame length that LengthGuard cleared.
  void onReadDone(const error_code& ec, bool text, int closeCode, std::string closeReason,
                  bool badLength = false);
  // Completion of the queue's front item when it is a ping or the close.
  void onWriteDone(const error_code& ec);
  // The end of a write of appended bytes.
  void onFlushed(const error_code& ec);
  void onPong(std::string_view payload);
  // Reading goes on to wait for the connection: a reader whose wake was put off is woken now.
  void onReadWait();
  // onReadDone while a handler is attached.
  void onLoopReadDone(const error_code& ec, bool text, int closeCode, std::string closeReason,
                      bool badLength);
  // After a drop: a handler with no read in flight (it paused, or the close came between two
  // reads) hears that reading has ended, as it would from a read the drop cut short.
  void endIdleLoopRead();

  asio::io_context& io_;
  beast::flat_buffer rbuf_;

 private:
  static constexpr size_t kReadSlots = 32;
  static constexpr size_t kQueueSlots = 64;
  // A writer that found the queue full is woken once it has drained to this, not at every freed
  // slot, so that a fast writer and the network thread meet once per batch rather than per message.
  static constexpr size_t kQueueLowWater = kQueueSlots / 2;

  Error readErrorFor(const error_code& ec, int closeCode, const std::string& reason,
                     bool badLength);
  // Under mu_: starts reading ahead when no read is in flight, the queue has room and reading has
  // not failed.
  void readAheadLocked();
  // Under mu_ (held by lk): waits for a queued message or the end of reading, the context, or our
  // own close. False when the context ended first (*ctxErr set).
  bool waitReadableLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, Error* ctxErr);
  // Under mu_.
  Error writeErrorLocked(const error_code& ec);
  // Under mu_: the frame stream is broken; nothing queued can go out any more.
  void failWritesLocked(const error_code& ec);
  template <class F>
  void post(HandlerArena& arena, F&& f) {
    asio::post(io_, asio::bind_allocator(ArenaAllocator<void>(&arena), std::forward<F>(f)));
  }
  // Under mu_ (held by lk): waits until the queue has a free slot, the queue fails, the context
  // ends or `until` passes. Returns the context's error, `timeoutErr`, or the queue's failure.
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

  std::mutex mu_;               // guards the fields below
  error_code readEc_;           // the read that ended reading
  bool readFailed_ = false;     // reading has ended; readEc_ says why
  bool readBadLength_ = false;  // ... a frame's length had its top bit set
  bool reading_ = false;        // a read is posted or in flight
  SlotRing<InItem, kReadSlots> inQueue_;
  std::condition_variable readable_;
  bool readerWaiting_ = false;
  // A waiting reader was not woken yet because the next message was already arriving: it is
  // woken once per receive, not for every message in it.
  bool wakeDeferred_ = false;
  Error readErr_;   // sticky: every later Read returns it
  Error writeErr_;  // sticky: every later write returns it; set when the queue fails
  SlotRing<OutItem, kQueueSlots> queue_;
  bool draining_ = false;   // a writeNext is posted, a control frame is in flight, or flushWait_
  bool flushWait_ = false;  // appending waits for the write in flight
  std::condition_variable slotFreed_;
  int slotWaiters_ = 0;
  bool closeCalled_ = false;
  bool dropped_ = false;
  int peerCloseCode_ = 0;
  std::string peerCloseReason_;
  std::string pingPayload_;
  unsigned long pingSeq_ = 0;
  // Runtime thread only: the attached handler, the PauseRead calls still to be resumed, and
  // whether it has heard OnReadEnded.
  LoopSocket::Handler* handler_ = nullptr;
  int readPauses_ = 0;
  bool handlerEnded_ = false;
};

// The machinery behind a public handle.
std::shared_ptr<WebSocket::Impl> ImplOf(WebSocket& ws);

// Builds the public handle for a connection made on `rt` and runs Init on the runtime's thread.
std::shared_ptr<WebSocket> MakeWebSocket(std::shared_ptr<Runtime> rt,
                                         std::shared_ptr<WebSocket::Impl> impl);

}  // namespace orv::net
