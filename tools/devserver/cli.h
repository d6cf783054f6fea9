// The command line of orvmesh-devserver: serving flags, the admin subcommand and the usage text.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "devserver/devserver.h"

namespace orv::devserver {

struct CommandLine {
  enum class Mode { Serve, Help, Admin };
  Mode mode = Mode::Serve;
  Options options;
  std::string logLevel = "info";
  // The admin subcommand: the server's base address, the token and the command with its words.
  std::string server = "http://127.0.0.1:8080";
  bool insecure = false;
  std::string platform = "windows";
  std::vector<std::string> adminArgs;
};

// Parses the arguments after the program name. Segment files are read here. Errors are texts for
// "error: …" and exit code 2.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();

// Runs the admin subcommand against a running server; the exit code.
int RunAdmin(const CommandLine& cl);

}  // namespace orv::devserver
