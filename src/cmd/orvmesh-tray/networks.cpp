#include "cmd/orvmesh-tray/networks.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/dpi.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/win32.h"

namespace orv::tray {

namespace {

constexpr wchar_t kSettingsClass[] = L"OrvMeshwaySettings";
constexpr wchar_t kAddClass[] = L"OrvMeshwayAddNetwork";
constexpr UINT_PTR kListTimer = 2;
constexpr UINT kListMillis = 1500;

// Control ids.
constexpr int kList = 201;
constexpr int kAdd = 202;
constexpr int kSwitch = 203;
constexpr int kLeave = 204;
constexpr int kClose = 205;
constexpr int kServerField = 206;
constexpr int kInviteField = 207;
constexpr int kJoin = 208;
constexpr int kCancel = 209;

constexpr DWORD kListStyle =
    WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY;
constexpr DWORD kEditStyle = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU;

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

// The join window's data; UI thread only.
struct AddWindow {
  HWND window = nullptr;
  HWND serverLabel = nullptr;
  HWND server = nullptr;
  HWND inviteLabel = nullptr;
  HWND invite = nullptr;
  HWND hint = nullptr;
  HWND cancel = nullptr;
  HWND join = nullptr;
  HWND focus = nullptr;  // the control to give the keyboard focus back to
  HFONT font = nullptr;  // made for dpi
  unsigned dpi = kBaseDpi;
};
AddWindow adder;

// The last elevated command's result: written by its task before it posts kCommandDone, read on
// the UI thread when that message arrives.
std::mutex resultMu;
Error lastResult;

bool settingsRegistered = false;
bool addRegistered = false;

// The list box class's own procedure, under the networks list's subclass. Kept after the window
// closes: the list still receives its last messages after the window's WM_DESTROY.
WNDPROC listBoxProc = nullptr;

LRESULT CALLBACK settingsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK addProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK listProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam);

bool registerWindow(const wchar_t* name, WNDPROC proc, bool& once) {
  if (once) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = app().instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  if (!RegisterClassExW(&wc)) {
    messageBox(app().hwnd, format("RegisterClassEx: %v", {FromWin32(GetLastError())}), kProduct,
               MB_ICONERROR);
    return false;
  }
  once = true;
  return true;
}

// The window of `width` × `height` at 96 DPI, centred on the primary screen; made at the size for
// the DPI of the monitor it comes up on.
HWND centredWindow(const wchar_t* name, std::string_view title, int width, int height) {
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND w = CreateWindowExW(0, name, utf16(title).c_str(), kWindowStyle, x, y, width, height,
                           nullptr, nullptr, app().instance, nullptr);
  if (!w) {
    messageBox(app().hwnd, format("CreateWindowEx: %v", {FromWin32(GetLastError())}), kProduct,
               MB_ICONERROR);
    return nullptr;
  }
  SIZE size = outerSize(width, height, kWindowStyle, dpiOf(w));
  SetWindowPos(w, nullptr, (GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2, size.cx, size.cy,
               SWP_NOZORDER | SWP_NOACTIVATE);
  return w;
}

// A window moved to a monitor of another scale: the system's suggested place and size for it.
void moveToSuggested(HWND window, LPARAM lParam) {
  const auto* r = reinterpret_cast<const RECT*>(lParam);
  if (!r) return;
  SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// A control's place in pixels at 96 DPI.
struct Place {
  HWND control;
  int x, y, width, height;
};

// Moves the controls to their places scaled to `dpi` and gives them the font (made for that DPI).
// Edges are scaled rather than sizes, so that controls that meet at 96 DPI meet at any scale.
void place(std::initializer_list<Place> places, unsigned dpi, HFONT font) {
  for (const auto& p : places) {
    int left = scaled(p.x, dpi), top = scaled(p.y, dpi);
    SetWindowPos(p.control, nullptr, left, top, scaled(p.x + p.width, dpi) - left,
                 scaled(p.y + p.height, dpi) - top, SWP_NOZORDER | SWP_NOACTIVATE);
    setFont(p.control, font);
  }
}

// A new font for a new DPI: the old one is kept when none can be made, and deleted only after the
// controls have the new one.
template <typename Window, typename Layout>
void rescale(Window& w, unsigned dpi, Layout layout) {
  HFONT font = messageFontFor(dpi);
  HFONT old = w.font;
  w.dpi = dpi;
  if (font) w.font = font;
  layout();
  if (font && old) DeleteObject(old);
}

// Makes one child control of `parent` in `font`.
struct childMaker {
  HWND parent;
  HFONT font;
  HWND operator()(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w,
                  int h, int id) const {
    HWND c = CreateWindowExW(0, cls, utf16(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                             parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             app().instance, nullptr);
    setFont(c, font);
    return c;
  }
};

// The width at 96 DPI of a button for the texts, measured in the font made for `dpi`.
int widthOf(HFONT font, unsigned dpi, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> texts;
  for (auto k : keys) texts.push_back(text(k));
  return buttonWidth([font, dpi](std::string_view t) { return unscaled(textWidth(t, font), dpi); },
                     texts);
}

// Like a dialog, each window gives the keyboard focus back to the control that had it when the
// window was deactivated or disabled (disabling takes the focus away), else to `fallback`.
HWND& focusSlot(HWND window) { return window == adder.window ? adder.focus : settings.focus; }

void keepFocus(HWND window) {
  HWND f = GetFocus();
  if (f && IsChild(window, f)) focusSlot(window) = f;
}

void giveBackFocus(HWND window, HWND fallback) {
  HWND f = focusSlot(window);
  SetFocus(f && IsChild(window, f) && IsWindowEnabled(f) ? f : fallback);
}

void disableKeepingFocus(HWND window) {
  keepFocus(window);
  EnableWindow(window, FALSE);
}

// Runs the client elevated on a task of its own and reports to `notify` with kCommandDone.
void runElevatedCommand(HWND window, HWND notify, std::string params) {
  disableKeepingFocus(window);
  std::string exe = clientExe(app());
  debugLog("running %s elevated: %s", {exe, params.starts_with("join ") ? "join …" : params});
  std::thread([exe, params = std::move(params), window, notify] {
    Error e = runElevated(exe, params, window);
    if (e) debugLog("the elevated command failed: %v", {e});
    {
      std::lock_guard lock(resultMu);
      lastResult = e;
    }
    if (window != notify) PostMessageW(window, WM_CLOSE, 0, 0);
    if (notify) PostMessageW(notify, kCommandDone, 0, 0);
  }).detach();
}

// The message loop hands these windows to IsDialogMessageW, which turns Esc into IDCANCEL and Enter
// into IDOK unless a default push button has the focus (then it sends that button's id). Like a
// dialog's, Enter presses the push button that has the focus, else the window's default button.
int commandOf(HWND window, WPARAM wParam, int defaultButton, int cancelButton) {
  int id = LOWORD(wParam);
  if (id == IDCANCEL) return cancelButton;
  if (id != IDOK) return id;
  HWND focus = GetFocus();
  if (focus && GetParent(focus) == window &&
      (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON)) {
    return GetDlgCtrlID(focus);
  }
  return defaultButton;
}

// --- the networks window ---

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
  runElevatedCommand(window, window, toggleCommand(i, settings.rows[static_cast<size_t>(i)]));
}

void leaveSelected(HWND window) {
  int i = selectedNetwork();
  if (i < 0) return;
  std::string name = rowName(settings.rows[static_cast<size_t>(i)]);
  if (messageBox(window, format(text("settingsLeaveConfirm"), {name}), text("settingsTitle"),
                 MB_YESNO | MB_ICONWARNING) != IDYES) {
    return;
  }
  runElevatedCommand(window, window, leaveCommand(i));
}

void showAdd(HWND networks);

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
  switch (message) {
    case WM_CREATE:
      buildSettings(window);
      return 0;
    case WM_DESTROY:
      if (settings.font) DeleteObject(settings.font);
      settings = SettingsWindow{};
      app().dialogWindow.store(adder.window);
      return 0;
    case WM_CLOSE:
      KillTimer(window, kListTimer);
      DestroyWindow(window);
      return 0;
    case WM_DPICHANGED:
      rescale(settings, HIWORD(wParam), layoutSettings);
      moveToSuggested(window, lParam);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        keepFocus(window);
      } else if (!HIWORD(wParam)) {
        giveBackFocus(window, settings.list);
      }
      return 0;
    case WM_COMMAND:
      switch (commandOf(window, wParam, kAdd, kClose)) {
        case kList:
          if (HIWORD(wParam) == LBN_SELCHANGE) paintButtons();
          if (HIWORD(wParam) == LBN_DBLCLK) toggleSelected(window);
          break;
        case kAdd:
          showAdd(window);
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
    case kCommandDone: {
      EnableWindow(window, TRUE);
      giveBackFocus(window, settings.list);
      Error e;
      {
        std::lock_guard lock(resultMu);
        e = lastResult;
      }
      if (e) {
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

// --- the join window ---

// The controls in their places for the window's DPI (sizes at 96 DPI; the join button fits
// "Applying…" too).
void layoutAdd() {
  HFONT font = adder.font;
  unsigned dpi = adder.dpi;
  int join = widthOf(font, dpi, {"settingsSave", "settingsApplying"});
  int cancel = widthOf(font, dpi, {"addCancel"});
  place({{adder.serverLabel, 18, 16, 200, 18},
         {adder.server, 18, 36, 446, 26},
         {adder.inviteLabel, 18, 72, 200, 18},
         {adder.invite, 18, 92, 446, 26},
         {adder.hint, 18, 128, 446, 70},
         {adder.cancel, 464 - cancel, 210, cancel, 30},
         {adder.join, 454 - join - cancel, 210, join, 30}},
        dpi, font);
}

void buildAdd(HWND window) {
  adder.window = window;
  adder.dpi = dpiOf(window);
  adder.font = messageFontFor(adder.dpi);
  // Made in their order (cancel before join), placed once all exist.
  childMaker make{window, nullptr};
  adder.serverLabel = make(L"STATIC", text("settingsServer"), 0, 0, 0, 0, 0, 0);
  adder.server = make(L"EDIT", "", kEditStyle, 0, 0, 0, 0, kServerField);
  adder.inviteLabel = make(L"STATIC", text("settingsInvite"), 0, 0, 0, 0, 0, 0);
  adder.invite = make(L"EDIT", "", kEditStyle, 0, 0, 0, 0, kInviteField);
  adder.hint = make(L"STATIC", text("addHint"), 0, 0, 0, 0, 0, 0);
  adder.cancel = make(L"BUTTON", text("addCancel"), WS_TABSTOP, 0, 0, 0, 0, kCancel);
  adder.join =
      make(L"BUTTON", text("settingsSave"), WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, kJoin);
  layoutAdd();
  SetFocus(adder.server);
}

void joinFromAdd(HWND window) {
  std::string server(TrimSpace(windowText(adder.server)));
  std::string invite(TrimSpace(windowText(adder.invite)));
  JoinProblem problem = checkJoin(server, invite);
  if (!problem.textKey.empty()) {
    messageBox(window, text(problem.textKey), text("addTitle"), MB_ICONWARNING);
    SetFocus(problem.inviteField ? adder.invite : adder.server);
    return;
  }
  if (messageBox(window, text("settingsNewSegment"), text("addTitle"),
                 MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return;
  }
  setWindowText(adder.join, text("settingsApplying"));
  // The invitation is a credential: it goes only into the client's command line.
  runElevatedCommand(window, settings.window, joinCommand(server, invite));
}

LRESULT CALLBACK addProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      buildAdd(window);
      return 0;
    case WM_DESTROY:
      if (adder.font) DeleteObject(adder.font);
      adder = AddWindow{};
      app().dialogWindow.store(settings.window);
      if (settings.window) {
        EnableWindow(settings.window, TRUE);
        SetForegroundWindow(settings.window);
        SetTimer(settings.window, kListTimer, kListMillis, nullptr);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DPICHANGED:
      rescale(adder, HIWORD(wParam), layoutAdd);
      moveToSuggested(window, lParam);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        keepFocus(window);
      } else if (!HIWORD(wParam)) {
        giveBackFocus(window, adder.server);
      }
      return 0;
    case WM_COMMAND:
      switch (commandOf(window, wParam, kJoin, kCancel)) {
        case kJoin:
          joinFromAdd(window);
          break;
        case kCancel:
          PostMessageW(window, WM_CLOSE, 0, 0);
          break;
        default:
          break;
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void showAdd(HWND networks) {
  if (adder.window) {
    SetForegroundWindow(adder.window);
    return;
  }
  if (!registerWindow(kAddClass, addProc, addRegistered)) return;
  HWND w = centredWindow(kAddClass, text("addTitle"), 500, 290);
  if (!w) return;
  app().dialogWindow.store(w);
  disableKeepingFocus(networks);
  ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  SetForegroundWindow(w);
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
