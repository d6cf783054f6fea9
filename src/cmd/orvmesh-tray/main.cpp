// orvmesh-tray.exe: the notification-area program. Start-up: texts, options and preferences, the
// single-instance rule, the hidden window, the icon, then the message loop until the window goes.
// shellapi.h builds on the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "base/win32.h"
#include "client/config/config.h"
#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/menu_model.h"
#include "cmd/orvmesh-tray/networks.h"
#include "cmd/orvmesh-tray/prefs.h"
#include "cmd/orvmesh-tray/texts.h"
#include "cmd/orvmesh-tray/tray_win32.h"
#include "cmd/orvmesh-tray/update.h"
#include "version/version.h"

namespace {

std::vector<std::string> programArgs() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.push_back(orv::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

int run() {
  using namespace orv::tray;
  pickLanguage();
  Options opts = parseOptions(programArgs());
  if (opts.silent) {
    if (orv::Error e = setSilent(true)) messageBox(nullptr, e.Message(), kProduct, MB_ICONERROR);
    return 0;
  }
  if (opts.show) {
    if (orv::Error e = setSilent(false)) {
      messageBox(nullptr, e.Message(), kProduct, MB_ICONERROR);
      return 0;
    }
  } else if (silentWanted()) {
    return 0;
  }
  if (!singleInstance(kMutexName, opts.installed ? 20000 : 0)) return 0;

  App& a = app();
  a.exePath = ownExePath();
  openDebugLog(folderOf(a.exePath));
  debugLog("starting, version %s", {orv::version::String()});
  a.instance = GetModuleHandleW(nullptr);
  a.configPath = orv::config::DefaultPath();
  a.notify.store(notificationsWanted());

  if (orv::Error e = createWindow(a)) {
    messageBox(nullptr, e.Message(), kProduct, MB_ICONERROR);
    return 0;
  }
  refresh(a);
  addIcon(a);
  if (opts.networks) showSettings(a);
  SetTimer(a.hwnd, kRefreshTimer, kRefreshMillis, nullptr);
  startUpdateWatcher(a);
  messageLoop(a);
  removeIcon(a);
  // Background tasks (elevated commands, update checks) end with the process, before any static
  // record they use is destroyed.
  ExitProcess(0);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return run(); }
