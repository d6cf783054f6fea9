// Runs outside programs: a program and its argument list (never through a shell), the window
// hidden on Windows, standard output and error captured together, a time limit after which the
// program is killed. The program inherits no handle or descriptor of ours beyond its standard
// streams. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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
  // Standard output and error, interleaved as written, in UTF-8: on Windows the console tools'
  // bytes are decoded from the system's OEM code page, in which they write when redirected.
  std::string output;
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

// The full path of this program's own file. Errors: the system's.
[[nodiscard]] Result<std::string> ProgramPath();

// The one way the client starts other programs (system tools, the service manager's command,
// the update's setup package), as an interface so that tests can stand in for the system.
// SystemRunner() is the real one. Runners are safe from any thread.
class Runner {
 public:
  virtual ~Runner() = default;
  // RunProcess's contract.
  [[nodiscard]] virtual Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                                                  Clock::duration limit) = 0;
  // StartDetached's contract.
  [[nodiscard]] virtual Error Start(const Command& cmd) = 0;
};

// Runs programs for real through RunProcess and StartDetached.
std::shared_ptr<Runner> SystemRunner();

// The Windows command line for a program and its arguments, quoted so that the usual
// command-line parser gives back exactly these arguments.
std::string WindowsCommandLine(const Command& cmd);
// One argument between double quotes, by the rules the C runtime splits a command line with:
// backslashes are literal unless they stand before a double quote or at the end, where each is
// doubled; a double quote is written as \".
std::string WindowsQuotedArgument(std::string_view arg);

}  // namespace orv
