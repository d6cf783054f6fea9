// The outgoing queue of one relay connection. Frames go into a ring of fixed slots allocated
// once, so passing a frame on costs one copy and no allocation; when the ring is full the frame is
// dropped and counted, which keeps one slow member from holding up the members that send to it.
// Control messages wait in a short list beside the ring and go out first; a newer peer list
// replaces one that has not been sent yet, so a member that falls behind never sees a stale list
// after a fresh one.
//
// Any number of producers; one consumer (the connection's writer). Wait returns items whose data
// stays valid until the consumer calls Done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/frame.h"

namespace orv::devserver {

class OutQueue {
 public:
  // The largest Ethernet frame the relay carries.
  static constexpr size_t kFrameMax = proto::kMaxFrame;
  // Control messages that may wait at once; more means the member is not reading at all.
  static constexpr size_t kMaxControls = 64;

  explicit OutQueue(size_t frameSlots);

  enum class Push { Queued, Full, Refused };
  // Full: the ring had no room and the frame was dropped (counted in Dropped). Refused: the frame
  // is larger than a slot, or the queue is finishing or closed.
  Push PushFrame(std::string_view frame);
  // `peers` marks a peer list, which replaces one still waiting. False when the queue is finishing
  // or closed, or too many controls wait.
  bool PushControl(std::string text, bool peers = false);
  // A message exactly as given, in the controls' order and limits, whatever its size or content:
  // lets the administrator (and the tests) see how a node copes with what a sound server never
  // sends. `binary` selects the message type.
  bool PushRaw(std::string data, bool binary);
  // Takes nothing more; drops the frames still waiting; the consumer gets the waiting controls,
  // then `last`, then the end.
  void Finish(std::string last);
  // Takes nothing more; the consumer gets the end at once.
  void Close();

  enum class Kind { Frame, Text, Binary, End };
  struct Item {
    Kind kind = Kind::End;
    std::string_view data;
  };
  // Blocks until an item is ready.
  Item Wait();
  // Releases the item Wait returned.
  void Done();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return lens_.size(); }
  // Whether Finish was called.
  bool Finishing() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;  // the consumer sleeps in Wait
  std::vector<char> slots_;
  std::vector<uint16_t> lens_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool frameOut_ = false;                              // the head slot is lent to the consumer
  std::deque<std::pair<std::string, bool>> controls_;  // text or raw message, binary flag
  std::optional<std::string> peers_;
  std::optional<std::string> last_;
  std::string current_;  // the control lent to the consumer
  bool finishing_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace orv::devserver
