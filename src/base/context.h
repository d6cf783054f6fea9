// Context: cancellation plus an optional deadline, derived as a tree. Cancelling a context cancels
// every context derived from it; a derived context's deadline is never later than its parent's.
// A Context is a cheap copyable handle; all operations are safe from any thread. Waits return
// promptly when the context is cancelled or its deadline passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace orv {

using Clock = std::chrono::steady_clock;

// The errors a finished context reports.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// Cancels the context it came with (and its children). Copyable; calling it more than once is
// harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  Context();  // same as Background()

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it is done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d unless the context ends first. Returns true when the full time passed, false when
  // the context ended.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context ends (cancel or deadline).
  void Wait() const;

  // Calls fn once when the context is cancelled (not when a deadline merely passes: users of
  // deadlines arm their own timers from Deadline()). If already cancelled, fn runs at once on the
  // calling thread. The returned handle unregisters on destruction or Reset: after that fn will
  // not start, and a run of fn in progress on another thread has ended (a Reset from inside fn
  // itself does not wait).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<void> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orv
