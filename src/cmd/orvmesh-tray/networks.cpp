#include "cmd/orvmesh-tray/networks.h"

namespace orv::tray {

// Not built yet: the menu item, the double click and -networks reach this and nothing opens.
void showSettings(App&) {}

}  // namespace orv::tray
