#include "cmd/orvmesh-tray/prefs.h"

#include <cstdint>

#include "base/win32.h"
#include "cmd/orvmesh-tray/tray_win32.h"

namespace orv::tray {

bool readFlag(HKEY root, const wchar_t* path, const wchar_t* name, bool fallback) {
  UniqueHKey key;
  if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return fallback;
  DWORD type = 0;
  uint64_t value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<uint32_t>(value) != 0;
  if (type == REG_QWORD && size == sizeof(uint64_t)) return value != 0;
  return fallback;
}

Error writeFlag(HKEY root, const wchar_t* path, const wchar_t* name, bool on) {
  UniqueHKey key;
  LSTATUS rc =
      RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(static_cast<unsigned long>(rc));
  DWORD value = on ? 1 : 0;
  rc = RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                      sizeof value);
  if (rc != ERROR_SUCCESS) return FromWin32(static_cast<unsigned long>(rc));
  return Error();
}

bool notificationsWanted() {
  return readFlag(HKEY_CURRENT_USER, kPrefsKey, L"Notifications", true);
}

void setNotificationsWanted(bool on) {
  if (Error e = writeFlag(HKEY_CURRENT_USER, kPrefsKey, L"Notifications", on)) {
    debugLog("could not save the notification preference: %v", {e});
  }
}

bool silentWanted() { return readFlag(HKEY_CURRENT_USER, kPrefsKey, L"Silent", false); }

Error setSilent(bool on) { return writeFlag(HKEY_CURRENT_USER, kPrefsKey, L"Silent", on); }

}  // namespace orv::tray
