#include <algorithm>
#include <thread>

#include "base/filelock.h"

namespace orv {

const Error ErrLockHeld = Error::New("the lock is held by another program");

namespace filelock_internal {

Error heldError(const std::string& path) {
  return Error::Wrapped(
      "the lock file " + path + " is held by another program: end that program or try again later",
      ErrLockHeld);
}

Error waitForLock(const std::string& path, std::chrono::milliseconds wait,
                  const std::function<Result<bool>()>& tryOnce) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = 5ms;
  for (;;) {
    auto got = tryOnce();
    if (!got) return got.error();
    if (*got) return Error();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return heldError(path);
    // Short at first (a writer holds the lock for a few milliseconds), longer later.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace filelock_internal
}  // namespace orv
