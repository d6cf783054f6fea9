// An exclusive lock between processes (and threads) on a lock file: flock on Linux, LockFileEx on
// Windows. The lock file is created when missing and is never removed, so that every writer always
// locks the same file. Holding a FileLock blocks every other FileLock on the same path until it is
// released (the object is destroyed or Unlock is called); a waiter gives up after its wait, so a
// program that holds the lock for good (another user's, for one) cannot stop every writer. Safe
// from any thread; one object is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace orv {

// Recognised through wrapping: the wait passed while another holder kept the lock.
extern const Error ErrLockHeld;

struct LockOptions {
  // How long Acquire waits for another holder to let go.
  std::chrono::milliseconds wait{5000};
  // A lock file for SYSTEM and the Administrators only (Windows; for a process that has those
  // rights): nobody else may open it, so nobody else can hold it. A lock file found with other
  // rules gets these through its own handle; one that is a link or has a second name is replaced.
  // Elsewhere the file is made with mode 0600.
  bool administratorsOnly = false;
};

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

  // Waits until the lock on `path` is held, at most opts.wait. Errors read "lock <path>: <reason>";
  // when the wait passed, ErrLockHeld wrapped as "the lock file <path> is held by another program:
  // end that program or try again later".
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path, LockOptions opts = {});

  bool Held() const { return h_ != kNone; }
  void Unlock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

namespace filelock_internal {
// The error for a lock still held when the wait ended.
Error heldError(const std::string& path);
// Polls tryOnce (true: locked; false: held by another) until it succeeds or the wait passes;
// an error from tryOnce ends the wait at once.
Error waitForLock(const std::string& path, std::chrono::milliseconds wait,
                  const std::function<Result<bool>()>& tryOnce);
}  // namespace filelock_internal

}  // namespace orv
