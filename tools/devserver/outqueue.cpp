/*
 * Passes data from producers to one consumer under a single mutex; the ring, the controls and the
 * peer list are kept apart and merged only in Wait. A frame is lent straight from its slot, which
 * counts as occupied until Done, whereas a control is moved into current_ and its place is free at
 * once. finishing_ and closed_ are never reset, so a queue that has ended stays ended.
 */
#include "devserver/outqueue.h"

#include <cstring>

namespace orv::devserver {

OutQueue::OutQueue(size_t frameSlots) : slots_(frameSlots * kFrameMax), lens_(frameSlots) {}

OutQueue::Push OutQueue::PushFrame(std::string_view frame) {
  if (frame.size() > kFrameMax) return Push::Refused;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (finishing_ || closed_) return Push::Refused;
    if (count_ == lens_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Push::Full;
    }
    // With 3 slots, head_ 2 and count_ 2, the tail is (2 + 2) % 3 = 1.
    size_t tail = (head_ + count_) % lens_.size();
    std::memcpy(slots_.data() + tail * kFrameMax, frame.data(), frame.size());
    lens_[tail] = static_cast<uint16_t>(frame.size());
    ++count_;
    // waiting_ changes only under mu_, so either the consumer sees this frame before it sleeps or
    // wake is true here.
    wake = waiting_;
  }
  // Waking only a sleeping consumer keeps the steady path free of system calls.
  if (wake) cv_.notify_one();
  return Push::Queued;
}

bool OutQueue::PushControl(std::string text, bool peers) {
  {
    std::lock_guard lk(mu_);
    if (finishing_ || closed_) return false;
    if (peers) {
      peers_ = std::move(text);
    } else {
      if (controls_.size() >= kMaxControls) return false;
      controls_.emplace_back(std::move(text), false);
    }
  }
  cv_.notify_one();
  return true;
}

bool OutQueue::PushRaw(std::string data, bool binary) {
  {
    std::lock_guard lk(mu_);
    if (finishing_ || closed_ || controls_.size() >= kMaxControls) return false;
    controls_.emplace_back(std::move(data), binary);
  }
  cv_.notify_one();
  return true;
}

void OutQueue::Finish(std::string last) {
  {
    std::lock_guard lk(mu_);
    if (finishing_ || closed_) return;
    finishing_ = true;
    last_ = std::move(last);
    // A lent slot stays with the consumer until Done.
    size_t keep = frameOut_ ? 1 : 0;
    // Frames discarded here are not added to dropped_, which counts only those that met a full
    // ring.
    count_ = std::min(count_, keep);
  }
  cv_.notify_one();
}

void OutQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
}

bool OutQueue::Finishing() const {
  std::lock_guard lk(mu_);
  return finishing_;
}

OutQueue::Item OutQueue::Wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    // The order of these checks is the priority: closing overrides whatever still waits, and
    // finishing_ is looked at only once the controls are gone.
    if (closed_) return {Kind::End, {}};
    if (peers_) {
      current_ = std::move(*peers_);
      peers_.reset();
      return {Kind::Text, current_};
    }
    if (!controls_.empty()) {
      bool binary = controls_.front().second;
      current_ = std::move(controls_.front().first);
      controls_.pop_front();
      return {binary ? Kind::Binary : Kind::Text, current_};
    }
    if (finishing_) {
      if (!last_) return {Kind::End, {}};
      current_ = std::move(*last_);
      last_.reset();
      return {Kind::Text, current_};
    }
    if (count_ > 0) {
      frameOut_ = true;
      return {Kind::Frame, std::string_view(slots_.data() + head_ * kFrameMax, lens_[head_])};
    }
    waiting_ = true;
    cv_.wait(lk);
    waiting_ = false;
  }
}

void OutQueue::Done() {
  std::lock_guard lk(mu_);
  // A control holds no slot; without this check its Done would remove a frame that was never sent.
  if (!frameOut_) return;
  frameOut_ = false;
  if (count_ > 0) {
    head_ = (head_ + 1) % lens_.size();
    --count_;
  }
}

}  // namespace orv::devserver
