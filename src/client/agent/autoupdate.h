// Automatic updates of the running client: a watcher task asks the first membership's server for
// an update offer three minutes after the engine starts and then half an hour after each check;
// when the server offers a newer version, its setup package is downloaded, checked against the
// release key and started silently, and each step is recorded in the status report's update part.
//
// Thread safety: the operations take the Agent's locks themselves and may run on any task; one
// watcher task runs per Agent. The package is started through the Agent's startInstaller hook, with
// selfupdate::kInstallerSwitches.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "proto/proto.h"

namespace orv::agent {

class Agent;

// With the settings allowing updates, starts the watcher task (returns at once); otherwise
// records "switched off for this machine" as the reason there are no checks.
void startAutoUpdate(Agent& a, const Context& ctx);
// Checks at the fixed times until ctx ends; a failed check is logged and recorded.
void watchForUpdates(Agent& a, const Context& ctx);
// One check, and the installation of a newer signed version when one is offered.
[[nodiscard]] Error updateOnce(Agent& a, const Context& ctx);
// The server's update offer for this platform.
[[nodiscard]] Result<proto::UpdateInfo> fetchUpdate(Agent& a, const Context& ctx,
                                                    std::string_view server);
// True when the dotted version `offered` is above `own`; parts that are missing or not integers
// count as 0.
bool newerVersion(std::string_view offered, std::string_view own);

}  // namespace orv::agent
