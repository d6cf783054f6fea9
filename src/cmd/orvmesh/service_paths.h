// Paths the service code compares: the program path in a service's command line, the running
// program's own path, and a cleaned form for comparing them. Pure apart from runningProgramPath.
#pragma once

#include <string>
#include <string_view>

#include "base/process.h"

namespace orvmesh {

// The program path at the start of a command line: between the first pair of double quotes when it
// starts with one (the whole text when the closing quote is missing), else up to the first space.
std::string serviceProgramPath(std::string_view commandLine);
// Redundant separators and "." / ".." elements removed; "/" read as "\".
std::string cleanPath(std::string_view path);
// The absolute path of the running program file; empty when unknown.
inline std::string runningProgramPath() { return orv::ProgramPath().value_or(""); }

}  // namespace orvmesh
