// The Windows side of access.h with the process's elevation given, so tests can play a process
// without it. Internal to config.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::config {

// The halves of preparing the settings (see access.h), and both in a row.
[[nodiscard]] Error prepareFolderAs(const std::string& path, bool writing, bool elevated);
[[nodiscard]] Error secureFileAs(const std::string& path, bool elevated);
bool fileNeedsSecuringAs(const std::string& path, bool elevated);
[[nodiscard]] Error prepareSettingsAs(const std::string& path, bool writing, bool elevated);

}  // namespace orv::config
