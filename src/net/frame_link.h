// A relay link's frame path on its connection's own event loop: a virtual adapter's handle beside
// the WebSocket, so that frames move between them on one thread with no hand-off.
//   - Adapter to relay: every frame the adapter has ready is read in one go and framed straight
//     into the connection's next write (one write for the lot). Frames shorter than minFrame or
//     longer than maxFrame are dropped. When the connection has enough waiting to be sent, reading
//     the adapter pauses until a write ends (the adapter's own queue holds or drops frames
//     meanwhile, as a NIC's does); a connection that takes nothing for sendLimit fails the link.
//   - Relay to adapter: each binary message is written to the adapter as it is read, the messages
//     of one receive in a row (where the adapter merges frames of one TCP flow, what it holds is
//     written when the receive's batch ends). While the adapter takes no more, reading the
//     connection pauses. Messages the adapter cannot take (shorter than minFrame, longer than
//     maxWrite) are dropped and counted, and so is a frame the adapter refuses when it is written
//     (AdapterRefusedFrame): nothing a peer sends ends the link.
//   - Text messages go to a control task of its own, in order, so that what they do (writing
//     files) never holds up frames; reading pauses while too many wait for it.
//   - The keep-alive is a timer on the loop: a ping every keepAlive, a pong awaited for pongWait.
//
// RunFrameLink blocks its caller for the link's life; the events are called on the control task,
// one at a time, never on the event loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket.h"

namespace orv::net {

// The adapter's handle as the loop drives it. Linux: a non-blocking descriptor. Windows: a HANDLE
// opened for overlapped I/O. The link works on a duplicate; the caller keeps (and closes) its own,
// and must not read or write it while the link runs.
using AdapterHandle = std::intptr_t;

// Asks a running link to send its keep-alive ping at once rather than at the next period (after a
// resume or a network change), so that a dead connection is found within pongWait. Any thread;
// nothing happens while a ping already waits for its pong. The link attaches itself while it runs
// (RunFrameLink, or a pump of its own). A nudge while no link is attached is kept for the next one
// to attach: a session is connected a moment before its link runs, and a change of the network in
// that moment must not go unchecked until the next period.
class KeepAliveNudge {
 public:
  void Now();
  // Calls `ping` at once when a nudge came while no link was attached.
  void Attach(std::function<void()> ping);
  void Detach();

 private:
  std::mutex mu_;
  std::function<void()> ping_;
  bool missed_ = false;
};

// A link's traffic, counted where frames pass: relaxed atomics, so the frame path takes no lock and
// makes no allocation for them. Any thread may read them at any time (each figure on its own).
struct LinkCounters {
  std::atomic<std::uint64_t> framesIn{0}, bytesIn{0}, framesOut{0}, bytesOut{0};
  // Dropped: shorter than minFrame, longer than maxWrite (to the adapter) or maxFrame (from it),
  // refused by the adapter, no room.
  std::atomic<std::uint64_t> tooShort{0}, tooLong{0}, refused{0}, backlog{0};
  // The last keep-alive round trip in microseconds; -1 before the first.
  std::atomic<std::int64_t> rttMicros{-1};

  static void Add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
};

struct FrameLinkOptions {
  std::size_t minFrame = 14;
  std::size_t maxFrame = 1518;
  // The longest frame written to the adapter (its MTU with an Ethernet header and a VLAN tag,
  // MaxAdapterFrame); 0 or more than maxFrame: maxFrame.
  std::size_t maxWrite = 0;
  // Between a pong and the next ping; zero: no keep-alive.
  Clock::duration keepAlive{};
  Clock::duration pongWait{};
  // How long the connection may take nothing more before the link fails.
  Clock::duration sendLimit = std::chrono::seconds(30);
  // Text messages that may wait for the control task before reading pauses.
  std::size_t controlBacklog = 64;
  // Counts the binary messages dropped, when set.
  std::atomic<std::uint64_t>* dropCount = nullptr;
  // Counts the traffic, when set.
  LinkCounters* counters = nullptr;
  // Sends the keep-alive's ping at once when nudged, when set.
  KeepAliveNudge* nudge = nullptr;
};

struct FrameLinkEvents {
  // A text message from the relay. An error ends the link with that error.
  std::function<Error(std::string_view text)> text;
  // The keep-alive's ping was answered.
  std::function<void()> alive;
  // A binary message the adapter cannot take was dropped: its size and how many so far. Called for
  // the 1st, 2nd, 4th, 8th... only.
  std::function<void(std::size_t size, std::uint64_t dropped)> dropped;
  // The error a read (reading) or write of the adapter that ended with the system's code (errno,
  // or a Win32 error; 0 for the end of the handle) stands for, as the device would report it.
  std::function<Error(bool reading, int code)> adapterError;
  // Called first on the control task; what it returns lives as long as the task (a registration
  // in a task list, say).
  std::function<std::shared_ptr<void>()> controlTask;
};

// The longest frame an adapter with this MTU takes: the MTU with an Ethernet header and a VLAN
// tag, at most maxFrame; maxFrame when the MTU is unknown (0 or less).
std::size_t MaxAdapterFrame(int mtu, std::size_t maxFrame);

// Whether a write of one frame that the adapter answered with the system's code (errno, or a
// Win32 error) refused that frame alone (it was malformed or too long for the adapter), the
// adapter itself still taking frames: the frame is dropped, the link goes on.
bool AdapterRefusedFrame(long code);

// Runs the link until it fails or ctx ends. Returns the first failure: "reading from the adapter:
// …", "writing to the adapter: …", "sending to the relay: …", "reading from the relay: …", "the
// server stopped answering: …", or what events.text returned; empty when ctx ended first. On
// return nothing of the link runs any more: no operation on the adapter is pending and no event is
// called. The connection is left open, for the caller to close.
[[nodiscard]] Error RunFrameLink(const Context& ctx, WebSocket& ws, AdapterHandle adapter,
                                 const FrameLinkOptions& options, const FrameLinkEvents& events);

}  // namespace orv::net
