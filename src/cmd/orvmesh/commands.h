// The handlers the front end dispatches to, one per command word. Each returns an error for the
// front end to report; output goes to the given Io.
#pragma once

#include <string>

#include "base/error.h"
#include "client/config/config.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

[[nodiscard]] orv::Error cmdJoin(const options& o, const std::string& server,
                                 const std::string& invite, Io io);
[[nodiscard]] orv::Error cmdLeave(const options& o, const std::string& selector, Io io);
[[nodiscard]] orv::Error cmdStatus(const options& o, Io io);
[[nodiscard]] orv::Error cmdCleanup(const options& o, Io io);
[[nodiscard]] orv::Error cmdNetwork(const options& o, const std::string& selector,
                                    const std::string& word, Io io);
[[nodiscard]] orv::Error cmdSegments(const options& o, Io io);
[[nodiscard]] orv::Error cmdAutoUpdate(const options& o, const std::string& word, Io io);
[[nodiscard]] orv::Error cmdInstallAdapter(bool add, Io io);
// Run elevated by the tray: copies the update package at `package` into the settings folder's
// package folder, checks it with `signature` there and starts it (update_install.h).
[[nodiscard]] orv::Error cmdUpdateInstall(const options& o, const std::string& package,
                                          const std::string& signature, Io io);

// Gathers the diagnostics into one archive at `output` (empty: a name with the time, in the
// current folder) and prints where it went.
[[nodiscard]] orv::Error cmdDiag(const options& o, const std::string& output, Io io);

// The Windows service side: whether the service control manager started this process, running
// under it, and the -service actions.
bool startedAsService();
[[nodiscard]] orv::Error runService(const options& o);
[[nodiscard]] orv::Error serviceAction(const std::string& action, const options& o, Io io);

// The engine behind `run`.
[[nodiscard]] orv::Error runEngine(const orv::Context& ctx, const std::string& configPath,
                                   const orv::Logger& log, const orv::config::Config& cfg);

}  // namespace orvmesh
