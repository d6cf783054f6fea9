// A bounded ring of Ethernet frames in fixed slots allocated once: holding a frame costs one copy
// and no allocation, and the memory a ring can take is fixed at construction.
//
// Not thread-safe: one owner (a relay connection's event loop).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "proto/frame.h"

namespace orv::devserver {

class FrameRing {
 public:
  static constexpr size_t kFrameMax = proto::kMaxFrame;

  explicit FrameRing(size_t slots) : data_(slots * kFrameMax), lens_(slots) {}

  // False when the ring is full or the frame larger than a slot: the frame is not kept.
  bool Push(std::string_view frame) {
    if (count_ == lens_.size() || frame.size() > kFrameMax) return false;
    size_t tail = (head_ + count_) % lens_.size();
    std::memcpy(data_.data() + tail * kFrameMax, frame.data(), frame.size());
    lens_[tail] = static_cast<uint16_t>(frame.size());
    ++count_;
    return true;
  }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  size_t Capacity() const { return lens_.size(); }
  // The oldest frame; valid until Pop. Not on an empty ring.
  std::string_view Front() const { return {data_.data() + head_ * kFrameMax, lens_[head_]}; }
  void Pop() {
    head_ = (head_ + 1) % lens_.size();
    --count_;
  }
  void Clear() { count_ = 0; }

 private:
  std::vector<char> data_;
  std::vector<uint16_t> lens_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace orv::devserver
