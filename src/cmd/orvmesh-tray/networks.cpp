#include "cmd/orvmesh-tray/networks.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/orvmesh-tray/dialog.h"
#include "cmd/orvmesh-tray/dpi.h"
#include "cmd/orvmesh-tray/join_window.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/tray_win32.h"

namespace orv::tray {

namespace {

constexpr wchar_t kSettingsClass[] = L"OrvMeshwaySettings";
constexpr UINT_PTR kListTimer = 2;
constexpr UINT kListMillis = 1500;

// Control ids.
constexpr int kList = 201;
constexpr int kAdd = 202;
constexpr int kSwitch = 203;
constexpr int kLeave = 204;
constexpr int kClose = 205;

constexpr DWORD kListStyle =
    WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY;

// The networks window's data; UI thread only.
struct SettingsWindow {
  HWND window = nullptr;
  HWND heading = nullptr;
  HWND list = nullptr;
  HWND addButton = nullptr;
  HWND switchButton = nullptr;
  HWND leaveButton = nullptr;
  HWND hint = nullptr;
  HWND closeButton = nullptr;
  HWND focus = nullptr;  // the control to give the keyboard focus back to
  HFONT font = nullptr;  // made for dpi
  unsigned dpi = kBaseDpi;
  std::vector<agent::SegmentStatus> rows;
};
SettingsWindow settings;

bool settingsRegistered = false;

// The list box class's own procedure, under the networks list's subclass. Kept after the window
// closes: the list still receives its last messages after the window's WM_DESTROY.
WNDPROC listBoxProc = nullptr;

LRESULT CALLBACK listProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam);

int selectedNetwork() {
  if (!settings.list) return -1;
  auto i = static_cast<int>(SendMessageW(settings.list, LB_GETCURSEL, 0, 0));
  return i >= 0 && static_cast<size_t>(i) < settings.rows.size() ? i : -1;
}

void paintButtons() {
  int i = selectedNetwork();
  EnableWindow(settings.switchButton, i >= 0);
  EnableWindow(settings.leaveButton, i >= 0);
  if (i >= 0) {
    bool off = settings.rows[static_cast<size_t>(i)].State == "switched off";
    setWindowText(settings.switchButton, text(off ? "settingsToggleOn" : "settingsToggleOff"));
  }
}

void fillNetworks() {
  if (!settings.list) return;
  App& a = app();
  refresh(a);
  agent::Status s;
  {
    std::lock_guard lock(a.mu);
    s = a.status;
  }
  auto before = static_cast<int>(SendMessageW(settings.list, LB_GETCURSEL, 0, 0));
  SendMessageW(settings.list, LB_RESETCONTENT, 0, 0);
  settings.rows = networkRows(s);
  for (const auto& row : settings.rows) {
    SendMessageW(settings.list, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(utf16(rowText(row)).c_str()));
  }
  int select = keptSelection(before, settings.rows.size());
  if (select >= 0) SendMessageW(settings.list, LB_SETCURSEL, static_cast<WPARAM>(select), 0);
  paintButtons();
}

// The controls in their places for the window's DPI: the sizes below are those at 96 DPI, the
// buttons as wide as their longest wording needs.
void layoutSettings() {
  HFONT font = settings.font;
  unsigned dpi = settings.dpi;
  int add = widthOf(font, dpi, {"settingsAdd"});
  int sw = widthOf(font, dpi, {"settingsToggleOff", "settingsToggleOn"});
  int leave = widthOf(font, dpi, {"settingsLeave"});
  int close = widthOf(font, dpi, {"settingsCancel"});
  place({{settings.heading, 18, 14, 500, 18},
         {settings.list, 18, 36, 506, 150},
         {settings.addButton, 18, 194, add, 30},
         {settings.switchButton, 28 + add, 194, sw, 30},
         {settings.leaveButton, 38 + add + sw, 194, leave, 30},
         {settings.hint, 18, 236, 506, 56},
         {settings.closeButton, 524 - close, 300, close, 30}},
        dpi, font);
}

void buildSettings(HWND window) {
  settings.window = window;
  settings.dpi = dpiOf(window);
  settings.font = messageFontFor(settings.dpi);
  // Made in their order, placed once all exist.
  childMaker make{window, nullptr};
  settings.heading = make(L"STATIC", text("settingsYourNetworks"), 0, 0, 0, 0, 0, 0);
  settings.list = make(L"LISTBOX", "", kListStyle, 0, 0, 0, 0, kList);
  listBoxProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(settings.list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&listProc)));
  settings.addButton =
      make(L"BUTTON", text("settingsAdd"), WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, kAdd);
  settings.switchButton =
      make(L"BUTTON", text("settingsToggleOff"), WS_TABSTOP, 0, 0, 0, 0, kSwitch);
  settings.leaveButton = make(L"BUTTON", text("settingsLeave"), WS_TABSTOP, 0, 0, 0, 0, kLeave);
  settings.hint = make(L"STATIC", text("settingsHint"), 0, 0, 0, 0, 0, 0);
  settings.closeButton = make(L"BUTTON", text("settingsCancel"), WS_TABSTOP, 0, 0, 0, 0, kClose);
  layoutSettings();
  fillNetworks();
  SetFocus(settings.list);
}

void toggleSelected(HWND window) {
  int i = selectedNetwork();
  if (i < 0) return;
  runElevatedCommand(window, settings.focus, window,
                     toggleCommand(i, settings.rows[static_cast<size_t>(i)]));
}

void leaveSelected(HWND window) {
  int i = selectedNetwork();
  if (i < 0) return;
  std::string name = rowName(settings.rows[static_cast<size_t>(i)]);
  if (messageBox(window, format(text("settingsLeaveConfirm"), {name}), text("settingsTitle"),
                 MB_YESNO | MB_ICONWARNING) != IDYES) {
    return;
  }
  runElevatedCommand(window, settings.focus, window, leaveCommand(i));
}

// The networks list: Space switches the selected row on or off, as the switch button does.
LRESULT CALLBACK listProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KEYDOWN && wParam == VK_SPACE) {
    constexpr LPARAM kRepeat = 1 << 30;  // the key was already down: a held key repeating
    if (!(lParam & kRepeat)) toggleSelected(GetParent(list));
    return 0;
  }
  return CallWindowProcW(listBoxProc, list, message, wParam, lParam);
}

LRESULT CALLBACK settingsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (commonMessage(window, message, wParam, lParam, settings, layoutSettings, settings.list))
    return 0;
  switch (message) {
    case WM_CREATE:
      buildSettings(window);
      return 0;
    case WM_DESTROY:
      if (settings.font) DeleteObject(settings.font);
      settings = SettingsWindow{};
      forgetNetworksWindow();
      app().dialogWindow.store(joinWindow());
      return 0;
    case WM_CLOSE:
      KillTimer(window, kListTimer);
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      switch (commandOf(window, wParam, kAdd, kClose)) {
        case kList:
          if (HIWORD(wParam) == LBN_SELCHANGE) paintButtons();
          if (HIWORD(wParam) == LBN_DBLCLK) toggleSelected(window);
          break;
        case kAdd:
          showJoin(window, settings.focus);
          break;
        case kSwitch:
          toggleSelected(window);
          break;
        case kLeave:
          leaveSelected(window);
          break;
        case kClose:
          PostMessageW(window, WM_CLOSE, 0, 0);
          break;
        default:
          break;
      }
      return 0;
    case WM_TIMER:
      if (wParam == kListTimer) fillNetworks();
      return 0;
    case kJoinClosed:
      SetTimer(window, kListTimer, kListMillis, nullptr);
      return 0;
    case kCommandDone: {
      EnableWindow(window, TRUE);
      giveBackFocus(window, settings.focus, settings.list);
      if (Error e = takeCommandResult()) {
        messageBox(window, format(text("settingsFailed"), {e}), text("settingsTitle"),
                   MB_ICONERROR);
      } else {
        SetTimer(window, kListTimer, kListMillis, nullptr);
      }
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

void showSettings(App& a) {
  if (settings.window) {
    ShowWindow(settings.window, SW_RESTORE);
    SetForegroundWindow(settings.window);
    return;
  }
  if (!registerWindow(kSettingsClass, settingsProc, settingsRegistered)) return;
  HWND w = centredWindow(kSettingsClass, text("settingsTitle"), 560, 380);
  if (!w) return;
  a.dialogWindow.store(w);
  ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  SetForegroundWindow(w);
}

}  // namespace orv::tray
