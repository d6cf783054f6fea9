// The Windows side of access.h with the process's elevation given, so tests can play a process
// without it. Internal to config.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::config {

[[nodiscard]] Error prepareSettingsAs(const std::string& path, bool writing, bool elevated);
// A settings file outside the machine's settings folder: only the file is made private (elevated).
[[nodiscard]] Error prepareFileAs(const std::string& path, bool elevated);

}  // namespace orv::config
