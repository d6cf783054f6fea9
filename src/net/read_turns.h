// Internal to net: reads kept in flight together, each into a buffer of its own out of a fixed set,
// and handed out in the order they were started whatever order they complete in. Read n goes into
// buffer n % N, so that a buffer is read into again only once the frame in it has been handed out.
// Not synchronised: the loop's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orv::net {

template <std::size_t N>
class ReadTurns {
 public:
  static_assert(N > 0);

  // The buffer for the next read; none while every buffer holds a read not yet handed out.
  std::optional<std::size_t> Free() const {
    if (started_ - taken_ == N) return std::nullopt;
    return started_ % N;
  }
  // The read into Free() has started.
  void Start() {
    done_[started_ % N] = false;
    ++started_;
  }
  // The read into this buffer has completed.
  void Complete(std::size_t buffer) { done_[buffer] = true; }
  // The buffer of the earliest read not yet handed out, once that read has completed: a later one
  // that completed first waits for it.
  std::optional<std::size_t> Ready() const {
    if (taken_ == started_ || !done_[taken_ % N]) return std::nullopt;
    return taken_ % N;
  }
  // The read Ready() named is handed out; its buffer is free once the caller is done with it.
  void Take() { ++taken_; }
  // Reads started and not yet handed out.
  std::size_t Outstanding() const { return static_cast<std::size_t>(started_ - taken_); }

 private:
  std::uint64_t started_ = 0;
  std::uint64_t taken_ = 0;
  std::array<bool, N> done_{};
};

}  // namespace orv::net
