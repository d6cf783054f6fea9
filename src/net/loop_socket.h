// A WebSocket driven from its connection's event loop: whole messages are handed to a handler as
// they are read, and data messages are framed straight into the connection's next write, so that
// passing a message from one connection to another (the development server's relay), or between a
// connection and a virtual adapter (the client's frame link), costs no hand-off between threads
// and many messages go out in one write. This is the one interface for driving a connection from
// its loop; the blocking calls of WebSocket are the other mode, and a connection is in one or the
// other (Attach switches it to this one).
//
// Thread contract. Open, Attach, Post, OnLoop, SameLoop, Drop and Detach may be called from any
// thread; Detach from the loop only when its handler is not running further up the stack. Every
// other method is for the loop's thread only (a handler's call, or a function given to Post), and
// checks it in builds with loop checks. The handler's methods are all called on the loop's thread,
// one at a time, until Detach returns; after it nothing of the handler is called any more.
// Connections made by one HttpServer share one loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/websocket.h"

namespace orv::net {

class LoopSocket {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A whole message. Reading goes on with the next one unless the handler called PauseRead.
    virtual void OnMessage(bool text, std::string_view data) = 0;
    // Reading has ended; err says why, as WebSocket::Read would. Called once, also when the
    // connection is closed or dropped while reading is paused.
    virtual void OnReadEnded(Error err) = 0;
    // A write of appended messages has ended (failed: it did not go out, nor will anything after
    // it); the backlog may have room again.
    virtual void OnFlushed(bool failed) = 0;
    // The peer's pong, with its payload.
    virtual void OnPong(std::string_view payload) { (void)payload; }
    // Every message that has arrived so far has been handed over, and reading waits for the
    // connection: the end of a batch, when what the batch appended elsewhere is best flushed (one
    // write for all of it rather than one a message).
    virtual void OnReadWait() {}
  };

  // `ws` is kept until the socket is destroyed.
  [[nodiscard]] static std::shared_ptr<LoopSocket> Open(std::shared_ptr<WebSocket> ws);
  // For a caller that keeps `ws` open for longer than it uses the socket (and does not destroy it
  // while the loop still runs the socket's work: Detach, then let go).
  [[nodiscard]] static std::shared_ptr<LoopSocket> Open(WebSocket& ws);
  // Hands the connection to the loop: from here on, messages go to the handler and the
  // connection's Read must not be called. The handler is kept until Detach. Once only. From the
  // loop, the handler is attached before Attach returns.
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

  // Frames a message into the next write. False when nothing can be sent any more (WriteError
  // says why).
  bool Append(bool binary, std::string_view data);
  // Enough waits to be sent (64 KiB beyond the write in flight) that the caller should hold
  // further messages until OnFlushed.
  bool Backlogged();
  // Starts one write for everything appended in this turn of the loop (or after the write in
  // flight).
  void Flush();
  // Calls fn on the loop once everything appended so far has been sent (true) or writing has
  // failed (false).
  void WhenSent(std::function<void(bool sent)> fn);
  // Queues a ping with the payload behind what is already queued. False when it was not queued:
  // with *failed set when writing has ended, empty when the queue has no room.
  bool Ping(const std::string& payload, Error* failed);
  // Why writing has ended, as a writer would hear it.
  Error WriteError();
  // Reading stops before the next message until every PauseRead has had its ResumeRead: each
  // reason to pause (an adapter that takes no more, a backlog of texts) pauses and resumes on its
  // own. Called from OnMessage, no message follows; called elsewhere, a message already being
  // read may still arrive.
  void PauseRead();
  void ResumeRead();

  struct Impl;
  explicit LoopSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Text messages read on a connection's loop and acted on by a thread of their own, in order, so
// that what they do (writing files, taking locks) never holds up the loop. Reading pauses while
// `backlog` texts wait and resumes once the thread has taken them down to half, so that a thread
// that falls behind does not make a peer's texts pile up, nor the loop meet the thread at every
// text.
//
// Thread contract: the owner's own mutex guards it (the owner waits on its own condition for texts
// and its other events); Push is for the loop, Take for the owner's thread.
class TextHandoff {
 public:
  TextHandoff(std::shared_ptr<LoopSocket> sock, std::size_t backlog);

  // Loop, under the owner's lock: queues a text; the backlog's last one pauses reading.
  void Push(std::string_view text);
  bool Empty() const { return texts_.empty(); }
  // Owner's thread, under the owner's lock; not Empty: the oldest text. Reading resumes, through
  // the loop, once a paused backlog has drained to half.
  std::string Take();

 private:
  const std::shared_ptr<LoopSocket> sock_;
  const std::size_t backlog_;
  std::deque<std::string> texts_;
  bool paused_ = false;
};

}  // namespace orv::net
