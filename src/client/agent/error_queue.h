// The first errors of a group of tasks, and a wait for them that a context can end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::agent {

// Each task posts at most one error, so posting never waits.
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
    // The wake passes through mu_: a cancellation between the waiter's check of ctx and its sleep
    // would otherwise notify nobody, and the waiter would sleep until some task failed.
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !errs_.empty() || ctx.Done(); });
    return errs_.empty() ? Error() : errs_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;
};

}  // namespace orv::agent
