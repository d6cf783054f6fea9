#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cmd/orvmesh/console.h"

namespace orvmesh {

std::vector<std::string> programArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepareConsole() {}
void restoreConsole() {}

struct InterruptContext::State {
  orv::CancelFunc cancel;
  sigset_t set{};
  sigset_t old{};
  std::thread waiter;
};

namespace {
// Delivered to the waiter to make it return when the InterruptContext goes away.
constexpr int kWake = SIGUSR2;
}  // namespace

InterruptContext::InterruptContext() : state_(std::make_unique<State>()) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  ctx_ = ctx;
  state_->cancel = cancel;
  sigemptyset(&state_->set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, kWake}) sigaddset(&state_->set, s);
  // Blocked here, before the engine starts its threads, so every thread inherits the mask and the
  // signals are only ever taken by the waiter.
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->old);
  state_->waiter = std::thread([s = state_.get()] {
    for (;;) {
      int sig = 0;
      if (sigwait(&s->set, &sig) != 0) continue;
      if (sig == kWake) return;
      s->cancel();
    }
  });
}

InterruptContext::~InterruptContext() {
  pthread_kill(state_->waiter.native_handle(), kWake);
  state_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &state_->old, nullptr);
}

}  // namespace orvmesh
