#include "cmd/orvmesh-tray/update.h"

namespace orv::tray {

// Not built yet: no watcher runs and the menu item does nothing.
void startUpdateWatcher(App&) {}
void startUpdateCheck(App&) {}

}  // namespace orv::tray
