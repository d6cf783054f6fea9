// Runs outside programs: a program and its argument list (never through a shell), the window
// hidden on Windows, standard output and error captured together, a time limit after which the
// program is killed. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv {

struct Command {
  std::string program;
  std::vector<std::string> args;
};

struct ProcessResult {
  int exitCode = 0;
  std::string output;  // standard output and error, interleaved as written
};

// Recognised through wrapping: the time limit passed and the program was killed.
extern const Error ErrProcessTimeout;

// Runs cmd to completion. A program that cannot be started is an error; a non-zero exit code is
// not (callers decide). When the limit passes or ctx ends, the program is killed and the error is
// ErrProcessTimeout or the context's error, with the output so far lost.
[[nodiscard]] Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd,
                                               Clock::duration limit);

// Starts cmd without waiting for it, detached from this process, its standard streams on the
// null device.
[[nodiscard]] Error StartDetached(const Command& cmd);

// The Windows command line for a program and its arguments, quoted so that the usual
// command-line parser gives back exactly these arguments.
std::string WindowsCommandLine(const Command& cmd);

}  // namespace orv
