#include "cmd/orvmesh-tray/dialog.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/networks_model.h"
#include "cmd/orvmesh-tray/tray_win32.h"

namespace orv::tray {

namespace {
// The last elevated command's result: written by its task before it posts kCommandDone, read on
// the UI thread when that message arrives.
std::mutex resultMu;
Error lastResult;
}  // namespace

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

void moveToSuggested(HWND window, LPARAM lParam) {
  const auto* r = reinterpret_cast<const RECT*>(lParam);
  if (!r) return;
  SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void place(std::initializer_list<Place> places, unsigned dpi, HFONT font) {
  for (const auto& p : places) {
    int left = scaled(p.x, dpi), top = scaled(p.y, dpi);
    SetWindowPos(p.control, nullptr, left, top, scaled(p.x + p.width, dpi) - left,
                 scaled(p.y + p.height, dpi) - top, SWP_NOZORDER | SWP_NOACTIVATE);
    setFont(p.control, font);
  }
}

HWND childMaker::operator()(const wchar_t* cls, std::string_view text, DWORD style, int x, int y,
                            int w, int h, int id) const {
  HWND c = CreateWindowExW(0, cls, utf16(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                           parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           app().instance, nullptr);
  setFont(c, font);
  return c;
}

int widthOf(HFONT font, unsigned dpi, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> texts;
  for (auto k : keys) texts.push_back(text(k));
  return buttonWidth([font, dpi](std::string_view t) { return unscaled(textWidth(t, font), dpi); },
                     texts);
}

void keepFocus(HWND window, HWND& slot) {
  HWND f = GetFocus();
  if (f && IsChild(window, f)) slot = f;
}

void giveBackFocus(HWND window, HWND slot, HWND fallback) {
  SetFocus(slot && IsChild(window, slot) && IsWindowEnabled(slot) ? slot : fallback);
}

void disableKeepingFocus(HWND window, HWND& slot) {
  keepFocus(window, slot);
  EnableWindow(window, FALSE);
}

void runElevatedCommand(HWND window, HWND& slot, HWND notify, std::string params) {
  disableKeepingFocus(window, slot);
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

Error takeCommandResult() {
  std::lock_guard lock(resultMu);
  return lastResult;
}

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

}  // namespace orv::tray
