// The tray's two stored preferences, per user under HKEY_CURRENT_USER\Software\ORV\ORV-Meshway:
// "Notifications" (balloons shown; on when missing) and "Silent" (the tray ends at start unless
// started with -show; off when missing). Read as REG_DWORD or REG_QWORD, any non-zero value on;
// written as REG_DWORD 1 or 0. Safe from any thread.
#pragma once

#include <windows.h>

#include "base/error.h"

namespace orv::tray {

inline constexpr wchar_t kPrefsKey[] = L"Software\\ORV\\ORV-Meshway";

bool notificationsWanted();
// A failure only writes a debug line: the switch then lasts until the program ends.
void setNotificationsWanted(bool on);
bool silentWanted();
[[nodiscard]] Error setSilent(bool on);

// The two operations behind them, for any key (tests use a key of their own).
bool readFlag(HKEY root, const wchar_t* path, const wchar_t* name, bool fallback);
[[nodiscard]] Error writeFlag(HKEY root, const wchar_t* path, const wchar_t* name, bool on);

}  // namespace orv::tray
