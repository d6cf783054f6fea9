// The networks window: the list of this computer's networks with switch, leave and join. UI thread
// only.
#pragma once

#include "cmd/orvmesh-tray/app.h"

namespace orv::tray {

// Opens the window, or brings the open one to the front.
void showSettings(App& a);

}  // namespace orv::tray
