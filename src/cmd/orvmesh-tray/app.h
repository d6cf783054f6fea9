// The tray application: the one `App` record of the process, the hidden main window with its
// message loop and window procedure, command dispatch, the periodic refresh from the status report,
// the icons drawn at run time, the notification icon with its tooltip and balloons, and the
// single-instance rule.
//
// Threads: windows, timers and menus belong to the UI thread. `refresh`, `balloon` and the service
// and update tasks also run on short background tasks; `status`, `lastSeen` and `icons` are guarded
// by `mu`, `notify` and `autoUpdate` are atomics, and other readers copy what they need under `mu`.
#pragma once

// shellapi.h builds on the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "client/agent/status.h"
#include "cmd/orvmesh-tray/texts.h"
#include "version/names.h"

namespace orv::tray {

inline constexpr const wchar_t* kMainClass = orv::version::kTrayClassW;
inline constexpr wchar_t kMutexName[] = L"Global\\OrvMeshwayTraySingleInstance";
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kCommandDone = WM_APP + 2;
inline constexpr UINT kJoinClosed = WM_APP + 3;  // to the networks window (join_window.h)
inline constexpr UINT_PTR kRefreshTimer = 1;
inline constexpr UINT kRefreshMillis = 2000;
inline constexpr UINT kIconId = 1;

struct App {
  HWND hwnd = nullptr;
  HINSTANCE instance = nullptr;
  // Icons drawn so far, by name and side in pixels; never freed.
  std::map<std::pair<std::string, int>, HICON> icons;
  std::string current;  // icon name shown last
  // The shell holds the notification icon: the last add succeeded (or found it there). Cleared
  // when Explorer starts afresh ("TaskbarCreated"); a missing icon is added again on the next
  // refresh tick.
  std::atomic<bool> iconShown{false};
  // The message Explorer broadcasts when it has (re)created the taskbar.
  UINT taskbarCreated = 0;
  std::atomic<bool> notify{true};
  std::atomic<bool> autoUpdate{true};
  // The automatic-update setting this tray stored last (-1: none), shown until the report, which
  // the client rewrites only when it starts again, says the same.
  std::atomic<int> storedAutoUpdate{-1};
  std::mutex mu;
  agent::Status status;
  std::string lastSeen;
  std::string configPath;
  std::string exePath;
  // The update watcher's waits: before its first check, and between checks.
  std::chrono::steady_clock::duration firstUpdateCheck = std::chrono::seconds(45);
  std::chrono::steady_clock::duration updateEvery = std::chrono::minutes(30);
  // The networks window while it is open (its keyboard handling goes through the message loop).
  std::atomic<HWND> dialogWindow{nullptr};

  // Seams for tests; the defaults call the system.
  std::function<BOOL(DWORD, NOTIFYICONDATAW*)> shellNotify = [](DWORD m, NOTIFYICONDATAW* d) {
    return Shell_NotifyIconW(m, d);
  };
  std::function<Time()> now = [] { return Now(); };
  std::function<int()> serviceState;  // queryService when empty
};

// The process's application record.
App& app();

// True when this process may run: the named mutex is taken (kept for the life of the process), or
// after `waitMillis` the mutex's holder has no tray window (another user's session, or an instance
// on its way out).
bool singleInstance(const wchar_t* name, DWORD waitMillis);
// A window of class "OrvMeshwayTray" that belongs to another process exists on this desktop.
bool trayWindowExists();

[[nodiscard]] Error createWindow(App& a);
void messageLoop(App& a);
LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void command(App& a, unsigned id);

// Reads the report, updates the icon and tooltip, and shows a balloon on a change of state.
void refresh(App& a);
// The report at the settings file's folder; empty when missing, unreadable or damaged.
agent::Status readReport(const std::string& configPath);

// The state icon, `side` pixels square: a disc inside a ring in the colour, with soft edges; 0 on
// failure. At 32 pixels the disc's radius is 9 and the ring runs from 11 to 14; other sizes scale.
HICON makeIcon(uint8_t red, uint8_t green, uint8_t blue, int side = 32);
// The side the shell shows the notification icon at, for the main window's display.
int iconSide(const App& a);
// The icon for a state at the shell's size (drawn on first use and cached by name and size), and
// its name.
std::pair<HICON, std::string> iconFor(App& a, std::string_view state);

// NIM_ADD; when that fails because the shell still holds the icon (a taskbar rebuilt for a new
// scale), NIM_MODIFY. Answers whether the shell holds it now.
bool addIcon(App& a);
void updateIcon(App& a, const agent::Status& s);
void removeIcon(App& a);
void balloon(App& a, std::string_view title, std::string_view text, DWORD flags);

// The client program beside the tray: "orvmesh.exe" in the folder of exePath.
std::string clientExe(const App& a);

}  // namespace orv::tray
