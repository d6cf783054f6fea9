/*
 * Moves one member's traffic between its socket and the relay. Other threads only leave messages
 * under mu and post pump, which writes them on the event loop. Frames go straight into the socket
 * when nothing is waiting, otherwise into ring_, which pump empties once OnFlushed reports
 * progress. Incoming texts and the close are passed to the Serve thread in Run, woken through cv.
 */
#include "devserver/relay_member.h"

namespace orv::devserver {

// Fields are initialized in declaration order: sock needs the ws field, as w has been moved from,
// and texts needs sock.
Relay::Member::Member(Relay& r, Switch& s, std::string n, std::string seg,
                      std::shared_ptr<net::WebSocket> w, size_t slots, std::shared_ptr<Stats> st)
    : relay(r),
      sw(s),
      node(std::move(n)),
      segment(std::move(seg)),
      ws(std::move(w)),
      stats(std::move(st)),
      sock(net::LoopSocket::Open(ws)),
      texts(sock, kMaxTexts),
      ring_(slots) {}

bool Relay::Member::PushControl(std::string data, bool binary, bool isPeers) {
  std::lock_guard lk(mu);
  // Nothing is accepted after Finish, which keeps the goodbye last.
  if (finishing) return false;
  if (isPeers) {
    // Overwrites a list still waiting and does not count towards kMaxControls.
    peers = std::move(data);
  } else {
    if (controls.size() >= kMaxControls) return false;
    controls.emplace_back(std::move(data), binary);
  }
  postPumpLocked();
  return true;
}

void Relay::Member::Finish(std::string bye) {
  std::lock_guard lk(mu);
  // The first reason wins; a later Shutdown does not change it.
  if (finishing) return;
  finishing = true;
  last = std::move(bye);
  postPumpLocked();
}

// Call with mu held. One posted pump serves all messages queued before it runs.
void Relay::Member::postPumpLocked() {
  controlsWaiting_.store(true, std::memory_order_relaxed);
  if (pumpPosted) return;
  pumpPosted = true;
  sock->Post([self = shared_from_this()] { self->pump(); });
}

void Relay::Member::Deliver(Member& from, std::string_view frame) {
  if (sock->SameLoop(*from.sock)) {
    deliverHere(frame, &from);
    return;
  }
  // The frame is only a view and the task runs later on another loop, so it needs its own copy.
  sock->Post(
      [self = shared_from_this(), copy = std::string(frame)] { self->deliverHere(copy, nullptr); });
}

void Relay::Member::deliverHere(std::string_view frame, Member* batch) {
  if (!sending_) return;
  // A frame must not overtake waiting controls or earlier frames. When the ring is full, the
  // newest frame is the one lost.
  if (controlsWaiting_.load(std::memory_order_relaxed) || !ring_.Empty() || sock->Backlogged()) {
    // The end of the write in flight (or the pump that is posted) takes it on.
    if (!ring_.Push(frame)) stats->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!appendFrame(frame)) return;
  // A full backlog goes out at once; otherwise with the rest of the sender's batch.
  if (batch && !sock->Backlogged()) {
    batch->flushLater(*this);
  } else {
    sock->Flush();
  }
}

void Relay::Member::flushLater(Member& to) {
  // Lists each receiver once per batch: 128 frames flooded to two members on this loop leave two
  // entries, not 256.
  for (const auto& m : toFlush_) {
    if (m.get() == &to) return;
  }
  toFlush_.push_back(to.shared_from_this());
}

void Relay::Member::flushBatch() {
  for (const auto& m : toFlush_) m->sock->Flush();
  toFlush_.clear();
}

void Relay::Member::OnReadWait() { flushBatch(); }

bool Relay::Member::appendFrame(std::string_view frame) {
  if (!sock->Append(true, frame)) {
    stopSending();
    return false;
  }
  stats->framesOut.fetch_add(1, std::memory_order_relaxed);
  stats->bytesOut.fetch_add(frame.size(), std::memory_order_relaxed);
  return true;
}

void Relay::Member::pump() {
  {
    std::lock_guard lk(mu);
    // Cleared before the queues are read, so a message added from here on posts another pump.
    pumpPosted = false;
  }
  bool appended = false;
  while (sending_ && !sock->Backlogged()) {
    std::string msg;
    bool binary = false;
    bool bye = false;
    {
      std::lock_guard lk(mu);
      // Fixed order: the peer list, then other controls, then the goodbye.
      if (peers) {
        msg = std::move(*peers);
        peers.reset();
      } else if (!controls.empty()) {
        msg = std::move(controls.front().first);
        binary = controls.front().second;
        controls.pop_front();
      } else if (last) {
        msg = std::move(*last);
        last.reset();
        bye = true;
      } else {
        // Cleared under the same lock that found the queues empty, so a concurrent PushControl
        // cannot have its flag wiped.
        controlsWaiting_.store(false, std::memory_order_relaxed);
        break;
      }
    }
    if (!sock->Append(binary, msg)) {
      stopSending();
      return;
    }
    appended = true;
    if (bye) {
      // Set before the flush, so that no later pump or frame writes after the goodbye.
      sending_ = false;
      ring_.Clear();
      sock->Flush();
      // The result is ignored: sent or failed, awaitGoodbye has nothing more to wait for.
      sock->WhenSent([self = shared_from_this()](bool) {
        std::lock_guard lk(self->mu);
        self->byeDone = true;
        self->cv.notify_all();
      });
      std::lock_guard lk(mu);
      closeNow = true;
      cv.notify_all();
      return;
    }
  }
  // Still set if the loop above stopped on a backlog; the frames then wait for the next pump.
  if (!controlsWaiting_.load(std::memory_order_relaxed)) {
    while (sending_ && !ring_.Empty() && !sock->Backlogged()) {
      // On failure stopSending has already emptied the ring, so there is nothing to pop.
      if (!appendFrame(ring_.Front())) return;
      ring_.Pop();
      appended = true;
    }
  }
  if (appended) sock->Flush();
}

// Takes mu itself, so callers must not hold it.
void Relay::Member::stopSending() {
  sending_ = false;
  ring_.Clear();
  std::lock_guard lk(mu);
  closeNow = true;
  byeDone = true;
  cv.notify_all();
}

void Relay::Member::OnMessage(bool text, std::string_view data) {
  if (!text) {
    relay.handleFrame(sw, *this, data);
    return;
  }
  // A text may pause reading: the batch so far goes out first.
  flushBatch();
  std::lock_guard lk(mu);
  texts.Push(data);
  cv.notify_all();
}

void Relay::Member::OnReadEnded(Error err) {
  flushBatch();
  std::lock_guard lk(mu);
  readEnded = true;
  readErr = std::move(err);
  cv.notify_all();
}

void Relay::Member::OnFlushed(bool failed) {
  if (failed) {
    // After a goodbye sending_ is already false, and byeDone is left to WhenSent.
    if (sending_) stopSending();
    return;
  }
  pump();
}

// Texts come first, so those received before the end are handled before returning. The lock is
// released around handleText and Close because the event loop needs it too.
Error Relay::Member::Run() {
  bool closed = false;
  std::unique_lock lk(mu);
  for (;;) {
    // Without the check of closed, closeNow would keep waking this loop until reading ends.
    cv.wait(lk, [&] { return !texts.Empty() || readEnded || (closeNow && !closed); });
    if (!texts.Empty()) {
      std::string text = texts.Take();
      lk.unlock();
      relay.handleText(*this, text);
      lk.lock();
      continue;
    }
    if (closeNow && !closed) {
      // After a goodbye, or when the connection cannot be written, closing ends reading too.
      closed = true;
      lk.unlock();
      (void)ws->Close(net::kCloseNormal, "");
      lk.lock();
      continue;
    }
    return readErr;
  }
}

}  // namespace orv::devserver
