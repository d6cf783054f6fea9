// The client program's front end: the command word and options, the usage text and version line,
// the dispatch to each command's handler, and three services other commands use (the program's
// logger, the error exit and the service log path). Runs on the main thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace orvmesh {

// What every command receives. configPath is never empty once dispatch starts.
struct options {
  std::string configPath;
  std::string logLevel;
  // -allow-writable-install: the administrator confirms installing the service from a place that
  // others may change.
  bool allowWritableInstall = false;
  // -json: status and segments print one JSON document instead of the display for people.
  bool json = false;
};

// Where a command writes: results to out, warnings and errors to err.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// The command word and the arguments left for the option parser.
std::pair<std::string, std::vector<std::string>> splitCommand(const std::vector<std::string>& args);
// Whether an option argument consumes the argument after it.
bool takesValue(std::string_view arg);

// The usage text (without the option listing) for the given default settings path.
std::string usageHead(std::string_view defaultPath);
// "orvmesh 1.0.77 (built ...)".
std::string versionLine();

// Runs the program on its arguments (without the program name) and returns the exit code.
int Main(const std::vector<std::string>& args, Io io);

// Writes "error: <text>" to standard error and ends the process with exit code 1.
[[noreturn]] void fail(const orv::Error& err);

// Ends the program with `code` once Main has returned: flushes the standard streams, then exits the
// ordinary way, or, while background tasks the stop gave up on still run, ends the process at once
// without destroying the static objects they may still use.
[[noreturn]] void exitProgram(int code);

orv::Logger newLogger(std::string_view level);
std::string logFilePath(std::string_view configPath);

// Runs the client until ctx ends or the engine fails.
[[nodiscard]] orv::Error run(const orv::Context& ctx, const std::string& configPath,
                             const std::string& logLevel);

}  // namespace orvmesh
