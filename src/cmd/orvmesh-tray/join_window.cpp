#include "cmd/orvmesh-tray/join_window.h"

#include <string>

#include "base/text.h"
#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/dialog.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/tray_win32.h"

namespace orv::tray {

namespace {

constexpr wchar_t kJoinClass[] = L"OrvMeshwayAddNetwork";

// Control ids (the networks window's run from 201).
constexpr int kServerField = 206;
constexpr int kInviteField = 207;
constexpr int kJoin = 208;
constexpr int kCancel = 209;

constexpr DWORD kEditStyle = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// The window's data; UI thread only.
struct JoinWindow {
  HWND window = nullptr;
  HWND networks = nullptr;  // the window that opened it, while that is open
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
JoinWindow joiner;
bool registered = false;

// The controls in their places for the window's DPI (sizes at 96 DPI; the join button fits
// "Applying…" too).
void layout() {
  HFONT font = joiner.font;
  unsigned dpi = joiner.dpi;
  int join = widthOf(font, dpi, {"settingsSave", "settingsApplying"});
  int cancel = widthOf(font, dpi, {"addCancel"});
  place({{joiner.serverLabel, 18, 16, 200, 18},
         {joiner.server, 18, 36, 446, 26},
         {joiner.inviteLabel, 18, 72, 200, 18},
         {joiner.invite, 18, 92, 446, 26},
         {joiner.hint, 18, 128, 446, 70},
         {joiner.cancel, 464 - cancel, 210, cancel, 30},
         {joiner.join, 454 - join - cancel, 210, join, 30}},
        dpi, font);
}

void build(HWND window) {
  joiner.window = window;
  joiner.dpi = dpiOf(window);
  joiner.font = messageFontFor(joiner.dpi);
  // Made in their order (cancel before join), placed once all exist.
  childMaker make{window, nullptr};
  joiner.serverLabel = make(L"STATIC", text("settingsServer"), 0, 0, 0, 0, 0, 0);
  joiner.server = make(L"EDIT", "", kEditStyle, 0, 0, 0, 0, kServerField);
  joiner.inviteLabel = make(L"STATIC", text("settingsInvite"), 0, 0, 0, 0, 0, 0);
  joiner.invite = make(L"EDIT", "", kEditStyle, 0, 0, 0, 0, kInviteField);
  joiner.hint = make(L"STATIC", text("addHint"), 0, 0, 0, 0, 0, 0);
  joiner.cancel = make(L"BUTTON", text("addCancel"), WS_TABSTOP, 0, 0, 0, 0, kCancel);
  joiner.join =
      make(L"BUTTON", text("settingsSave"), WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, kJoin);
  layout();
  SetFocus(joiner.server);
}

void join(HWND window) {
  std::string server(TrimSpace(windowText(joiner.server)));
  std::string invite(TrimSpace(windowText(joiner.invite)));
  JoinProblem problem = checkJoin(server, invite);
  if (!problem.textKey.empty()) {
    messageBox(window, text(problem.textKey), text("addTitle"), MB_ICONWARNING);
    SetFocus(problem.inviteField ? joiner.invite : joiner.server);
    return;
  }
  if (messageBox(window, text("settingsNewSegment"), text("addTitle"),
                 MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return;
  }
  setWindowText(joiner.join, text("settingsApplying"));
  // The invitation is a credential: it goes only into the client's command line.
  runElevatedCommand(window, joiner.focus, joiner.networks, joinCommand(server, invite));
}

LRESULT CALLBACK joinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (commonMessage(window, message, wParam, lParam, joiner, layout, joiner.server)) return 0;
  switch (message) {
    case WM_CREATE:
      build(window);
      return 0;
    case WM_DESTROY: {
      if (joiner.font) DeleteObject(joiner.font);
      HWND networks = joiner.networks;
      joiner = JoinWindow{};
      app().dialogWindow.store(networks);
      if (networks) {
        EnableWindow(networks, TRUE);
        SetForegroundWindow(networks);
        PostMessageW(networks, kJoinClosed, 0, 0);
      }
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      switch (commandOf(window, wParam, kJoin, kCancel)) {
        case kJoin:
          join(window);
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

}  // namespace

void showJoin(HWND networks, HWND& networksFocus) {
  if (joiner.window) {
    SetForegroundWindow(joiner.window);
    return;
  }
  if (!registerWindow(kJoinClass, joinProc, registered)) return;
  HWND w = centredWindow(kJoinClass, text("addTitle"), 500, 290);
  if (!w) return;
  joiner.networks = networks;
  app().dialogWindow.store(w);
  disableKeepingFocus(networks, networksFocus);
  ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  SetForegroundWindow(w);
}

HWND joinWindow() { return joiner.window; }

void forgetNetworksWindow() { joiner.networks = nullptr; }

}  // namespace orv::tray
