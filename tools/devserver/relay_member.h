// One member connection of the relay: the LoopSocket handler that switches what the member sends
// and takes what is switched to it. Internal to the relay.
//
// Thread contract: fields marked "loop" belong to the connection's event loop; those under `mu`
// are shared with the Serve thread and with callers of Send, Disconnect and Shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/frame_ring.h"
#include "devserver/relay.h"
#include "net/loop_socket.h"

namespace orv::devserver {

struct Relay::Stats {
  std::atomic<uint64_t> framesIn{0}, bytesIn{0}, framesOut{0}, bytesOut{0}, dropped{0}, bad{0};
};

struct Relay::Member final : net::LoopSocket::Handler, std::enable_shared_from_this<Member> {
  // Control messages that may wait at once; more means the member is not reading at all.
  static constexpr size_t kMaxControls = 64;
  // Text messages from the member that may wait for the Serve thread before reading pauses.
  static constexpr size_t kMaxTexts = 64;

  Member(Relay& r, Switch& s, std::string n, std::string seg, std::shared_ptr<net::WebSocket> w,
         size_t slots, std::shared_ptr<Stats> st);

  // Any thread. False when the member is saying goodbye or too many controls wait.
  bool PushControl(std::string data, bool binary, bool peers);
  // Any thread: the waiting controls, then `bye`, then the close; frames still waiting are
  // dropped. Once only.
  void Finish(std::string bye);

  // Loop of any member: takes a frame switched to this member. On the sender's loop it is
  // written with the rest of the sender's batch (see OnReadWait).
  void Deliver(Member& from, std::string_view frame);

  // The Serve thread's part: text messages and the close, until reading ends. Returns why.
  Error Run();

  // --- LoopSocket::Handler (loop) ---
  void OnMessage(bool text, std::string_view data) override;
  void OnReadEnded(Error err) override;
  void OnFlushed(bool failed) override;
  void OnReadWait() override;

  Relay& relay;
  Switch& sw;
  const std::string node;
  const std::string segment;
  const std::shared_ptr<net::WebSocket> ws;
  const std::shared_ptr<Stats> stats;
  const std::shared_ptr<net::LoopSocket> sock;
  bool attached = false;  // in its switch; guarded by the switch's lock
  // In its switch with its socket attached: only then do peer lists show the node online, so that
  // a peer that sees it online and sends at once reaches it.
  std::atomic<bool> ready{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::optional<std::string> peers;
  std::deque<std::pair<std::string, bool>> controls;  // text or raw message, binary flag
  std::optional<std::string> last;                    // the goodbye, once Finish was called
  bool finishing = false;
  bool pumpPosted = false;
  // The goodbye is on its way, or nothing can be sent: the Serve thread closes the connection.
  bool closeNow = false;
  bool byeDone = false;    // the goodbye went out, or never will
  net::TextHandoff texts;  // from the member, for the Serve thread
  bool readEnded = false;
  Error readErr;

 private:
  // Loop: appends what waits (controls first, then frames) while the connection has room.
  void pump();
  // `batch`: the sender on this loop, whose batch's end flushes this member's socket.
  void deliverHere(std::string_view frame, Member* batch);
  // Loop: `to` has frames appended from this member's batch, to be sent once the batch ends.
  void flushLater(Member& to);
  void flushBatch();
  bool appendFrame(std::string_view frame);
  // Loop: nothing can be sent any more.
  void stopSending();
  void postPumpLocked();

  // Set from any thread (under mu), read on the loop without it: frames then wait in the ring so
  // that the controls go out first.
  std::atomic<bool> controlsWaiting_{false};
  FrameRing ring_;       // loop
  bool sending_ = true;  // loop
  // Loop: the members this one's batch appended frames to (a segment's few).
  std::vector<std::shared_ptr<Member>> toFlush_;
};

}  // namespace orv::devserver
