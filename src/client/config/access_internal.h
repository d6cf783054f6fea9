// The platform sides of access.h with the process's rights given, so tests can play a process
// with or without them, and the pieces both platforms share. Internal to config.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::config {

// The halves of preparing the settings (see access.h), and both in a row.
[[nodiscard]] Error prepareFolderAs(const std::string& path, bool writing, bool elevated);
[[nodiscard]] Error secureFileAs(const std::string& path, bool elevated);
bool fileNeedsSecuringAs(const std::string& path, bool elevated);
[[nodiscard]] Error prepareSettingsAs(const std::string& path, bool writing, bool elevated);

// A free name beside `dir` for moving it aside: "<dir>.untrusted-<UTC time as 20060102T150405Z>",
// with "-2", "-3", … added when taken.
std::string untrustedName(const std::string& dir);
// The sentence the notice handler is told after a folder was moved aside.
std::string movedAsideNotice(const std::string& dir, const std::string& why,
                             const std::string& aside);
void tellNotice(const std::string& sentence);

}  // namespace orv::config
