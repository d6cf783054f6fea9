// The one way this client starts system tools: a program and its argument list (no shell; each
// argument reaches the program whole), the console window hidden, output captured, a time limit.
// The interface lets tests stand in for the system; SystemRunner() is the real one. Runners are
// safe from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/process.h"

namespace orv::tuntap {

class Runner {
 public:
  virtual ~Runner() = default;
  // RunProcess's contract: a program that cannot start is an error, a non-zero exit is not; past
  // the limit the program is killed and the error is ErrProcessTimeout; when ctx ends it is killed
  // at once and the error is the context's.
  [[nodiscard]] virtual Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                                                  Clock::duration limit) = 0;
};

// Runs programs for real through RunProcess.
std::shared_ptr<Runner> SystemRunner();

}  // namespace orv::tuntap
