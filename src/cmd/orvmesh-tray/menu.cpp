#include "cmd/orvmesh-tray/menu.h"

#include <ctime>
#include <thread>

#include "base/win32.h"
#include "cmd/orvmesh-tray/state.h"
#include "cmd/orvmesh-tray/texts.h"
#include "cmd/orvmesh-tray/tray_win32.h"
#include "version/names.h"
#include "version/version.h"

namespace orv::tray {

namespace {

agent::Status statusCopy(App& a) {
  std::lock_guard lk(a.mu);
  return a.status;
}

std::string lastErrorText() { return FromWin32(GetLastError()).Message(); }

}  // namespace

void appendItems(HMENU menu, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.flags & kMenuSeparator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, item.flags, item.id, utf16(item.text).c_str());
    }
  }
}

HMENU buildMenu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (menu) appendItems(menu, items);
  return menu;
}

bool clientUpdatesItself(App& a) {
  UpdateSetting read = readUpdateSetting(a.configPath, statusCopy(a),
                                         [](const std::string& line) { debugLog("%s", {line}); });
  int stored = a.storedAutoUpdate.load();
  UpdateTick tick = updateTick(read, stored);
  // Only the reading this tray made since: a switch that finished meanwhile stays.
  a.storedAutoUpdate.compare_exchange_strong(stored, tick.stored);
  a.autoUpdate.store(tick.on);
  return tick.on;
}

void showMenu(App& a) {
  agent::Status s = statusCopy(a);
  HMENU menu = CreatePopupMenu();
  debugLog("showMenu: CreatePopupMenu = %d (%v)",
           {reinterpret_cast<unsigned long long>(menu), lastErrorText()});
  if (!menu) return;
  appendItems(menu, menuItems(s, queryService(), a.notify.load(), clientUpdatesItself(a)));
  POINT pt{};
  GetCursorPos(&pt);
  ShowWindow(a.hwnd, SW_SHOWNOACTIVATE);
  SetForegroundWindow(a.hwnd);
  int chosen = static_cast<int>(
      TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_NONOTIFY | TPM_RETURNCMD, pt.x,
                     pt.y, 0, a.hwnd, nullptr));
  debugLog("TrackPopupMenu at %d,%d returned %d (%v)",
           {static_cast<long>(pt.x), static_cast<long>(pt.y), chosen, lastErrorText()});
  PostMessageW(a.hwnd, WM_NULL, 0, 0);
  ShowWindow(a.hwnd, SW_HIDE);
  if (chosen != 0) command(a, static_cast<unsigned>(chosen));
  DestroyMenu(menu);
}

void showAbout(App& a) {
  std::string body = aboutText(statusCopy(a), version::kVersion, version::Built());
  messageBox(a.hwnd, body, text("menuAbout"), MB_ICONINFORMATION);
}

void openPanel(App& a) {
  std::string server = statusCopy(a).Overall.Server;
  if (server.empty()) return;
  // The shell opens whatever it is given: a program, a share or a script as readily as a page.
  std::optional<std::string> address = dashboardAddress(server);
  if (!address) {
    debugLog("not opening the dashboard: %s is not an http or https address", {Quote(server)});
    return;
  }
  std::wstring file = utf16(*address);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOW;
  ShellExecuteExW(&info);
}

void toggleAutoUpdate(App& a) {
  bool on = !clientUpdatesItself(a);
  std::string command = std::string("autoupdate ") + (on ? "on" : "off");
  std::thread([&a, on, command] {
    if (Error e = runElevated(clientExe(a), command, a.hwnd)) {
      debugLog("could not change the update setting: %v", {e});
      messageBox(a.hwnd, e.Message(), kProduct, MB_ICONERROR);
      return;
    }
    a.autoUpdate.store(on);
    a.storedAutoUpdate.store(on ? 1 : 0);
    if (a.notify.load()) {
      balloon(a, kProduct, text(on ? "balloonAutoUpdateOn" : "balloonAutoUpdateOff"), NIIF_INFO);
    }
  }).detach();
}

int queryService() {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return kServiceUnknown;
  UniqueScHandle service(
      OpenServiceW(manager.get(), orv::version::kServiceNameW, SERVICE_QUERY_STATUS));
  if (!service) return kServiceUnknown;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(service.get(), &st)) return kServiceUnknown;
  switch (st.dwCurrentState) {
    case SERVICE_STOPPED:
      return kServiceStopped;
    case SERVICE_RUNNING:
      return kServiceRunning;
    default:
      return kServiceBusy;
  }
}

void collectDiagnostics(App& a) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) {
    messageBox(a.hwnd, format(text("diagnosticsFailed"), {lastErrorText()}), kProduct,
               MB_ICONERROR);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  std::string path = diagnosticsPath(Narrow(std::wstring_view(temp, n)), local);
  std::string folder = path.substr(0, path.rfind('\\'));
  // The elevated client writes into it; made here so that it belongs to the user.
  CreateDirectoryW(utf16(folder).c_str(), nullptr);
  std::thread([&a, path, folder] {
    debugLog("collecting diagnostics into %s", {path});
    if (Error e = runElevated(clientExe(a), diagnosticsCommand(path), a.hwnd)) {
      debugLog("collecting diagnostics failed: %v", {e});
      messageBox(a.hwnd, format(text("diagnosticsFailed"), {e}), kProduct, MB_ICONERROR);
      return;
    }
    std::wstring dir = utf16(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"open";
    info.lpFile = dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);
  }).detach();
}

void controlService(App& a, bool start) {
  std::string command = start ? "-service start" : "-service stop";
  std::thread([&a, command] {
    if (Error e = runElevated(clientExe(a), command, a.hwnd)) {
      debugLog("service %s failed: %v", {command, e});
      return;
    }
    debugLog("service %s done", {command});
    refresh(a);
  }).detach();
}

}  // namespace orv::tray
