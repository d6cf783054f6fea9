// A WebSocket driven from its connection's event loop by code outside net (the development
// server's relay): whole messages are handed to a handler as they are read, and data messages are
// framed straight into the connection's next write, so that passing a message from one connection
// to another costs no hand-off between threads and many messages go out in one write.
//
// Thread contract. Open, Attach, Post, OnLoop, SameLoop, Drop and Detach may be called from any
// thread; Detach must not be called on the loop. Every other method is for the loop's thread only
// (a handler's call, or a function given to Post). The handler's methods are all called on the
// loop's thread, one at a time, until Detach returns; after it nothing of the handler is called any
// more. Connections made by one HttpServer share one loop.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/websocket.h"

namespace orv::net {

class LoopSocket {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A whole message. Returning false pauses reading until ResumeRead.
    virtual bool OnMessage(bool text, std::string_view data) = 0;
    // Reading has ended; err says why, as WebSocket::Read would. Called once, also when the
    // connection is closed or dropped while reading is paused.
    virtual void OnReadEnded(Error err) = 0;
    // A write of appended messages has ended (failed: it did not go out, nor will anything after
    // it); the backlog may have room again.
    virtual void OnFlushed(bool failed) = 0;
  };

  [[nodiscard]] static std::shared_ptr<LoopSocket> Open(std::shared_ptr<WebSocket> ws);
  // Hands the connection to the loop: from here on, messages go to the handler and the
  // connection's Read must not be called. The handler is kept until Detach. Once only.
  void Attach(std::shared_ptr<Handler> handler);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  // Runs fn on the loop's thread, after what is already queued there.
  void Post(std::function<void()> fn);
  // Whether the caller runs on this connection's loop.
  bool OnLoop() const;
  // Whether both connections run on one loop (so one's handler may use the other directly).
  bool SameLoop(const LoopSocket& other) const;
  // The handler hears nothing more once this returns; the connection stays open, for the caller
  // to close. Idempotent.
  void Detach();
  // Cuts the connection without a closing handshake: what waits to be sent is dropped and reading
  // ends.
  void Drop();

  // --- loop's thread only ---

  // Frames a message into the next write. False when nothing can be sent any more.
  bool Append(bool binary, std::string_view data);
  // Enough waits to be sent (64 KiB beyond the write in flight) that the caller should hold
  // further messages until OnFlushed.
  bool Backlogged();
  // Starts one write for everything appended in this turn of the loop (or after the write in
  // flight).
  void Flush();
  void ResumeRead();
  // Calls fn on the loop once everything appended so far has been sent (true) or writing has
  // failed (false).
  void WhenSent(std::function<void(bool sent)> fn);

  struct Impl;
  explicit LoopSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::net
