// The join window: the server and the invitation for a new network, checked before the client is
// run elevated to join it. Opened from the networks window, which it disables while it is open.
// UI thread only.
#pragma once

#include <windows.h>

namespace orv::tray {

// Opens the window for `networks` (disabled meanwhile, its focus kept in `networksFocus`), or
// brings the open one to the front. When it closes, `networks` is enabled, brought to the front and
// sent kJoinClosed; once the client has run, `networks` gets kCommandDone (takeCommandResult tells
// how it went).
void showJoin(HWND networks, HWND& networksFocus);
// The open join window, or null.
HWND joinWindow();
// The networks window is going: the join window, if open, reports to no one.
void forgetNetworksWindow();

}  // namespace orv::tray
