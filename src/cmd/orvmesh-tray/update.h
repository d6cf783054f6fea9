// The tray's own update check: a background watcher that announces a newer version with a balloon,
// and the interactive check behind the menu item. Both run on background tasks.
#pragma once

#include "base/context.h"
#include "cmd/orvmesh-tray/app.h"

namespace orv::tray {

// Starts the watcher for the rest of the run.
void startUpdateWatcher(App& a);
// The watcher itself: a first check after a.firstUpdateCheck, then one every a.updateEvery, until
// `stop` ends; a newer version offered by the server of the report is announced once.
void watchForUpdates(App& a, const Context& stop);
// Starts one interactive check.
void startUpdateCheck(App& a);
// The interactive check itself, on the calling task: asks the server of the report, tells the
// result in message boxes owned by the main window and, when the user agrees, downloads and starts
// the newer version and ends the tray.
void checkForUpdate(App& a);

}  // namespace orv::tray
