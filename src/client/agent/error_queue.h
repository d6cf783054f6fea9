// The results of a group of tasks (an empty error for one that ended well), and waits for the
// first of them that a context or a time limit can end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"

namespace orv::agent {

// Each task posts at most one result, so posting never waits.
class ErrorQueue {
 public:
  void Post(Error e) {
    {
      std::lock_guard lk(mu_);
      errs_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // The first error, or an empty one once ctx is done.
  Error Wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    Error ctxErr;
    auto posted = [&] { return !errs_.empty(); };
    if (CancellableWait(lk, cv_, ctx, std::nullopt, posted, &ctxErr) != WaitEnd::Ready) {
      return Error();
    }
    return errs_.front();
  }
  // The first result, if one comes within d.
  std::optional<Error> WaitFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !errs_.empty(); })) return std::nullopt;
    return errs_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;
};

}  // namespace orv::agent
