#include "cmd/orvmesh-tray/app.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/dpi.h"
#include "cmd/orvmesh-tray/menu.h"
#include "cmd/orvmesh-tray/menu_model.h"
#include "cmd/orvmesh-tray/networks.h"
#include "cmd/orvmesh-tray/prefs.h"
#include "cmd/orvmesh-tray/state.h"
#include "cmd/orvmesh-tray/texts.h"
#include "cmd/orvmesh-tray/tray_win32.h"
#include "cmd/orvmesh-tray/update.h"

namespace orv::tray {

// The version-2 layout of the notification record: no item GUID, no balloon icon.
static_assert(NOTIFYICONDATAW_V2_SIZE == 952);

App& app() {
  static App a;
  return a;
}

bool trayWindowExists() {
  struct Search {
    DWORD self;
    bool found = false;
  } search{GetCurrentProcessId()};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == s->self) return TRUE;
        wchar_t name[64];
        if (GetClassNameW(w, name, 64) == 0) return TRUE;
        if (std::wstring_view(name) == kMainClass) {
          s->found = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool singleInstance(const wchar_t* name, DWORD waitMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
  for (;;) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    if (h && GetLastError() != ERROR_ALREADY_EXISTS) return true;  // held until the process ends
    if (h) CloseHandle(h);
    if (std::chrono::steady_clock::now() >= deadline) break;
    Sleep(250);
  }
  if (trayWindowExists()) return false;
  // The holder shows no tray here: another signed-in user's, or one on its way out.
  CreateMutexW(nullptr, FALSE, name);
  return true;
}

Error createWindow(App& a) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  static_assert(sizeof(WNDCLASSEXW) == 80);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = a.instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kMainClass;
  if (!RegisterClassExW(&wc)) return LastWin32("registering the window class");
  a.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kMainClass, L"ORV-Meshway", WS_OVERLAPPEDWINDOW, 0, 0,
                           0, 0, nullptr, nullptr, a.instance, nullptr);
  if (!w) return LastWin32("creating the window");
  a.hwnd = w;
  return Error();
}

void messageLoop(App& a) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    HWND dialog = a.dialogWindow.load();
    if (dialog && IsDialogMessageW(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  App& a = app();
  switch (message) {
    case WM_GETMINMAXINFO:
      // The window is 0×0 and hidden; it is shown only while a menu is open, to own it. The
      // system's minimum tracking size would otherwise make it a small captioned window at the
      // screen's corner for that time.
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {0, 0};
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      command(a, LOWORD(wParam));
      return 0;
    case WM_TIMER:
      if (wParam == kRefreshTimer) {
        refresh(a);
        // At sign-in the taskbar may not be there yet when the tray starts.
        if (!a.iconShown.load()) addIcon(a);
      }
      return 0;
    case WM_DPICHANGED:
      // The icon follows at the next refresh, drawn at the new size.
      return 0;
    case kTrayMessage: {
      unsigned event = LOWORD(lParam);
      debugLog("tray callback lparam=%#x event=%#x",
               {static_cast<unsigned long long>(lParam), event});
      if (event == WM_CONTEXTMENU || event == WM_LBUTTONUP || event == WM_RBUTTONUP) {
        showMenu(a);
      } else if (event == WM_LBUTTONDBLCLK) {
        showSettings(a);
      }
      return 0;
    }
    default:
      if (message != 0 && message == a.taskbarCreated) {
        // Explorer started afresh (after a crash or an update) and knows no icons any more.
        debugLog("the taskbar was created afresh", {});
        a.iconShown.store(false);
        addIcon(a);
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void command(App& a, unsigned id) {
  debugLog("command %d", {id});
  switch (id) {
    case kCmdStartService:
      controlService(a, true);
      break;
    case kCmdStopService:
      controlService(a, false);
      break;
    case kCmdNotifications: {
      bool on = !a.notify.load();
      a.notify.store(on);
      setNotificationsWanted(on);
      if (on) balloon(a, kProduct, text("balloonNotificationsOn"), NIIF_INFO);
      break;
    }
    case kCmdAutoUpdate:
      toggleAutoUpdate(a);
      break;
    case kCmdNetworks:
      showSettings(a);
      break;
    case kCmdCheckUpdate:
      startUpdateCheck(a);
      break;
    case kCmdDiagnostics:
      collectDiagnostics(a);
      break;
    case kCmdDashboard:
      openPanel(a);
      break;
    case kCmdAbout:
      showAbout(a);
      break;
    case kCmdExit:
      DestroyWindow(a.hwnd);
      break;
    case kCmdMenu:
      showMenu(a);
      break;
    default:
      break;
  }
}

agent::Status readReport(const std::string& configPath) {
  // A missing, unreadable or half-written report holds no information yet; the next tick reads
  // it again.
  auto s = agent::ReadStatus(configPath);
  return s ? std::move(*s) : agent::Status{};
}

void refresh(App& a) {
  agent::Status s = readReport(a.configPath);
  if (tooOld(s, a.now())) {
    int service = a.serviceState ? a.serviceState() : queryService();
    if (!quietButRunning(s, service)) markStale(s);
  }
  std::string before;
  std::string after = overall(s);
  {
    std::lock_guard lk(a.mu);
    before = a.lastSeen;
    a.status = s;
    a.lastSeen = after;
  }
  updateIcon(a, s);
  if (auto b = balloonFor(before, after, s)) balloon(a, b->title, b->text, b->flags);
}

HICON makeIcon(uint8_t red, uint8_t green, uint8_t blue, int side) {
  if (side <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = side;
  info.bmiHeader.biHeight = -side;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) {
    if (colour) DeleteObject(colour);
    return nullptr;
  }
  // The picture at 32 pixels, scaled to the side: a pixel's opacity is the share of its 4×4
  // samples that fall on the disc or the ring, so the shapes keep soft, even edges at any size.
  // Icons carry straight (not premultiplied) alpha.
  const double unit = side / 32.0;
  const double centre = (side - 1) / 2.0;
  // Squared radii (9², 11² and 14² at 32 pixels), compared with each sample's squared distance
  // from the centre: no square root per sample.
  const double disc = 81 * unit * unit, ringIn = 121 * unit * unit, ringOut = 196 * unit * unit;
  auto* px = static_cast<uint32_t*>(bits);
  const uint32_t colourBits = (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double dx = x + (sx - 1.5) / 4 - centre, dy = y + (sy - 1.5) / 4 - centre;
          double d = dx * dx + dy * dy;
          if (d <= disc || (d > ringIn && d <= ringOut)) ++covered;
        }
      }
      uint32_t alpha = static_cast<uint32_t>((covered * 255 + 8) / 16);
      px[y * side + x] = covered ? (alpha << 24) | colourBits : 0;
    }
  }
  HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return icon;
}

int iconSide(const App& a) { return smallIconSize(dpiOf(a.hwnd)); }

std::pair<HICON, std::string> iconFor(App& a, std::string_view state) {
  IconSpec spec = iconSpecFor(state);
  std::string name(spec.name);
  int side = iconSide(a);
  std::lock_guard lk(a.mu);
  auto it = a.icons.find({name, side});
  if (it == a.icons.end()) {
    // Cached even when drawing failed: a failure is not retried.
    it = a.icons.emplace(std::pair{name, side}, makeIcon(spec.red, spec.green, spec.blue, side))
             .first;
  }
  return {it->second, name};
}

namespace {

NOTIFYICONDATAW record(const App& a) {
  NOTIFYICONDATAW d{};
  d.cbSize = NOTIFYICONDATAW_V2_SIZE;
  d.hWnd = a.hwnd;
  d.uID = kIconId;
  return d;
}

void setIconAndTip(App& a, NOTIFYICONDATAW& d, const agent::Status& s) {
  auto [icon, name] = iconFor(a, overall(s));
  d.hIcon = icon;
  copyUTF16(d.szTip, tooltip(s));
  std::lock_guard lk(a.mu);
  a.current = name;
}

}  // namespace

bool addIcon(App& a) {
  agent::Status s;
  {
    std::lock_guard lk(a.mu);
    s = a.status;
  }
  NOTIFYICONDATAW d = record(a);
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kTrayMessage;
  setIconAndTip(a, d, s);
  bool shown = a.shellNotify(NIM_ADD, &d) || a.shellNotify(NIM_MODIFY, &d);
  a.iconShown.store(shown);
  if (!shown) debugLog("the notification icon could not be added; trying again", {});
  return shown;
}

void updateIcon(App& a, const agent::Status& s) {
  NOTIFYICONDATAW d = record(a);
  d.uFlags = NIF_ICON | NIF_TIP;
  setIconAndTip(a, d, s);
  a.shellNotify(NIM_MODIFY, &d);
}

void removeIcon(App& a) {
  NOTIFYICONDATAW d = record(a);
  a.shellNotify(NIM_DELETE, &d);
}

void balloon(App& a, std::string_view title, std::string_view text, DWORD flags) {
  if (!a.notify.load()) return;
  NOTIFYICONDATAW d = record(a);
  d.uFlags = NIF_INFO;
  copyUTF16(d.szInfoTitle, title);
  copyUTF16(d.szInfo, text);
  d.dwInfoFlags = flags;
  d.uTimeout = 0;
  a.shellNotify(NIM_MODIFY, &d);
}

std::string clientExe(const App& a) { return folderOf(a.exePath) + "\\orvmesh.exe"; }

}  // namespace orv::tray
