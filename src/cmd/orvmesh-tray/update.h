// The tray's own update check: a background watcher that announces a newer version with a balloon,
// and the interactive check behind the menu item. Both run on background tasks.
#pragma once

#include "cmd/orvmesh-tray/app.h"

namespace orv::tray {

// Starts the watcher for the rest of the run.
void startUpdateWatcher(App& a);
// Starts one interactive check.
void startUpdateCheck(App& a);

}  // namespace orv::tray
