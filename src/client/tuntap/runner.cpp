/*
 * Supplies the real Runner: a stateless class that hands each run to RunProcess, shared as one
 * object created on first use.
 */
#include "client/tuntap/runner.h"

namespace orv::tuntap {

namespace {
class systemRunner final : public Runner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                            Clock::duration limit) override {
    return RunProcess(ctx, cmd, limit);
  }
};
}  // namespace

std::shared_ptr<Runner> SystemRunner() {
  static const auto runner = std::make_shared<systemRunner>();
  return runner;
}

}  // namespace orv::tuntap
