// Runs a function when the scope ends, on every way out: for clean-up that has no owner type of
// its own (a cancel function, a claim to give back, a connection to close).
#pragma once

#include <utility>

namespace orv {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace orv
