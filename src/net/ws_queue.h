// Internal to net: the bounded queues between a WebSocket's callers and the runtime's thread. A
// queue is a ring of reusable slots: an item's buffer stays with its slot, so a steady stream of
// messages allocates nothing. Not synchronised; WebSocket::Impl guards its queues with its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace orv::net {

template <class T, size_t N>
class SlotRing {
 public:
  static constexpr size_t kSlots = N;

  size_t Count() const { return count_; }
  bool Full() const { return count_ == N; }
  size_t Head() const { return head_; }
  // The slot at a position counted from any earlier Head() (positions wrap around).
  T& Slot(size_t pos) { return slots_[pos % N]; }
  T& Front() { return slots_[head_]; }
  // The free slot behind the last item, now the last item (the ring must not be full).
  T& PushBack() { return slots_[(head_ + count_++) % N]; }
  void PopFront(size_t n = 1) {
    head_ = (head_ + n) % N;
    count_ -= n;
  }
  // Forgets every item; the slots keep their buffers.
  void Clear() { count_ = 0; }

 private:
  std::array<T, N> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// A whole message read ahead and not yet taken by Read.
struct InItem {
  bool text = false;
  std::string data;
};

// One item waiting to go out, in order: a data message, a ping or the close.
struct OutItem {
  enum class Kind { Message, Ping, Close } kind = Kind::Message;
  bool binary = false;
  int closeCode = 0;
  std::string data;  // the message, the ping payload or the close reason
};

}  // namespace orv::net
