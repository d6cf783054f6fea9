// What the engine needs to know about the machine it runs on. One implementation per platform.
#pragma once

#include <string>
#include <string_view>

namespace orv::agent {

// The platform word sent to servers ("windows", "linux").
std::string_view platformWord();
// A readable stack of the calling thread, one frame per line; empty when the platform has none.
std::string nativeStack();

}  // namespace orv::agent
