// What the engine needs to know about the machine it runs on, and the few rules that differ by
// system. One implementation per platform (platform_linux.cpp, platform_windows.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::agent {

// The platform word sent to servers ("windows", "linux").
std::string_view platformWord();
// A readable stack of the calling thread, one frame per line; empty when the platform has none.
std::string nativeStack();

// The machine identifier: "win-" + MachineGuid on Windows, "host-" + the host name otherwise.
std::string machineID();
std::string hostName();

// Whether a started update package's folder is removed at once. Windows keeps a running program's
// file from being removed, so the removal there takes only what is not in use; a script on Linux
// is read by its interpreter after it has started, so it must stay.
extern const bool kRemoveStartedPackage;

// The version an update package carries in its own bytes: on Windows the setup program's version
// resource; elsewhere an empty text (the packages there carry none that the client reads).
[[nodiscard]] Result<std::string> packageVersion(const std::string& path);

}  // namespace orv::agent
