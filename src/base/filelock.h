// An exclusive lock between processes (and threads) on a lock file: flock on Linux, LockFileEx on
// Windows. The lock file is created when missing and is never removed, so that every writer always
// locks the same file. Holding a FileLock blocks every other FileLock on the same path until it is
// released (the object is destroyed or Unlock is called). Safe from any thread; one object is used
// by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orv {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Unlock();
      h_ = o.h_;
      o.h_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  // Waits until the lock on `path` is held. Errors read "lock <path>: <reason>".
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path);

  bool Held() const { return h_ != kNone; }
  void Unlock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

}  // namespace orv
