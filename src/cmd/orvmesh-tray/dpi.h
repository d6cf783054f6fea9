// The display scale of the tray's windows and icon. The program is per-monitor DPI aware (its
// manifest), so the system scales nothing for it: each window is laid out in the sizes given for
// 96 DPI, scaled to the DPI of the monitor it stands on, with fonts made for that DPI, and laid out
// again when it moves to a monitor of another scale (WM_DPICHANGED). The per-monitor functions
// exist from Windows 10 (1607) on and are looked up at run time; before that a process is at most
// system-aware, and the screen's DPI serves. Safe from any thread.
#pragma once

#include <windows.h>

#include <functional>

namespace orv::tray {

inline constexpr unsigned kBaseDpi = 96;

// The DPI of the monitor the window stands on: GetDpiForWindow, else the screen's, else 96.
unsigned dpiOf(HWND window);
// Replaces dpiOf for tests (an empty function restores it).
void setDpiSeam(std::function<unsigned(HWND)> seam);

// A length of `pixels` at 96 DPI, at `dpi`.
int scaled(int pixels, unsigned dpi);
// A length of `pixels` at `dpi`, at 96 DPI, rounded up (so that what was measured still fits).
int unscaled(int pixels, unsigned dpi);

// The side of the shell's small icons (SM_CXSMICON) at `dpi`: the notification area's icon size.
int smallIconSize(unsigned dpi);
// The system's message-box font made for `dpi`, or 0.
HFONT messageFontFor(unsigned dpi);
// The outer size of a window of `style` whose outer size at 96 DPI is width × height: the client
// area scaled, and the frame and caption as the system draws them at `dpi`.
SIZE outerSize(int width, int height, DWORD style, unsigned dpi);

}  // namespace orv::tray
