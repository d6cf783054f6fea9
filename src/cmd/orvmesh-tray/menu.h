// The tray's menu and the actions behind it: showing the menu at the mouse, the About box, the
// dashboard, the client's automatic-update switch and the service start and stop. The menu and
// the About box run on the UI thread; the switch and the service commands run the client program
// elevated on a background task of their own each.
#pragma once

#include <windows.h>

#include <vector>

#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/menu_model.h"

namespace orv::tray {

// Appends the items to a menu, in order.
void appendItems(HMENU menu, const std::vector<MenuItem>& items);
// A popup menu holding the items (the caller destroys it), or 0.
HMENU buildMenu(const std::vector<MenuItem>& items);
void showMenu(App& a);
void showAbout(App& a);
void openPanel(App& a);
void toggleAutoUpdate(App& a);
// The client's automatic-update setting (the settings file, else the report, else while the report
// is behind the setting this tray stored last); kept in autoUpdate.
bool clientUpdatesItself(App& a);
// The client service's state (ServiceState).
int queryService();
void controlService(App& a, bool start);
// Runs `orvmesh diag` elevated into a folder of the user's temporary folder, then opens that
// folder; an error is shown in a message box.
void collectDiagnostics(App& a);

}  // namespace orv::tray
