// What the tray's own windows share, each built like a dialog: registering and placing a window,
// laying out its controls for its DPI, keeping its keyboard focus as a dialog does, turning Enter
// and Esc into its buttons, and running the client elevated on a task of its own. UI thread only,
// but for the task runElevatedCommand starts.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/orvmesh-tray/dpi.h"

namespace orv::tray {

inline constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU;

// Registers the window class `name` once (`once` remembers it); false, after a message box, when
// the system refuses.
bool registerWindow(const wchar_t* name, WNDPROC proc, bool& once);

// The window of `width` × `height` at 96 DPI, centred on the primary screen; made at the size for
// the DPI of the monitor it comes up on. Null, after a message box, when it cannot be made.
HWND centredWindow(const wchar_t* name, std::string_view title, int width, int height);

// A window moved to a monitor of another scale: the system's suggested place and size for it
// (WM_DPICHANGED's lParam).
void moveToSuggested(HWND window, LPARAM lParam);

// A control's place in pixels at 96 DPI.
struct Place {
  HWND control;
  int x, y, width, height;
};

// Moves the controls to their places scaled to `dpi` and gives them the font (made for that DPI).
// Edges are scaled rather than sizes, so that controls that meet at 96 DPI meet at any scale.
void place(std::initializer_list<Place> places, unsigned dpi, HFONT font);

// A new font for a new DPI: the old one is kept when none can be made, and deleted only after the
// controls have the new one. Window has the fields `font` and `dpi`.
template <typename Window, typename Layout>
void rescale(Window& w, unsigned dpi, Layout layout) {
  HFONT font = messageFontFor(dpi);
  HFONT old = w.font;
  w.dpi = dpi;
  if (font) w.font = font;
  layout();
  if (font && old) DeleteObject(old);
}

// Like a dialog, each window gives the keyboard focus back to the control that had it when the
// window was deactivated or disabled (disabling takes the focus away), else to `fallback`. `slot`
// is the window's own memory of that control.
void keepFocus(HWND window, HWND& slot);
void giveBackFocus(HWND window, HWND slot, HWND fallback);
void disableKeepingFocus(HWND window, HWND& slot);

// Answers the messages every such window answers alike: WM_DPICHANGED (a new font and layout, and
// the system's suggested place) and WM_ACTIVATE (the focus kept, and given back to the control
// that had it, else to `fallback`). Window has the fields `font`, `dpi` and `focus`. True when
// `message` was one of them.
template <typename Window, typename Layout>
bool commonMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, Window& w,
                   Layout layout, HWND fallback) {
  switch (message) {
    case WM_DPICHANGED:
      rescale(w, HIWORD(wParam), layout);
      moveToSuggested(window, lParam);
      return true;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        keepFocus(window, w.focus);
      } else if (!HIWORD(wParam)) {
        giveBackFocus(window, w.focus, fallback);
      }
      return true;
    default:
      return false;
  }
}

// Makes one child control of `parent` in `font`.
struct childMaker {
  HWND parent;
  HFONT font;
  HWND operator()(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w,
                  int h, int id) const;
};

// The width at 96 DPI of a button for the texts (by their keys), measured in the font made for
// `dpi`.
int widthOf(HFONT font, unsigned dpi, std::initializer_list<std::string_view> keys);

// Disables `window` (keeping its focus in `slot`) and runs the client elevated with `params` on a
// task of its own. When it has ended, `window` is sent WM_CLOSE unless it is `notify`, and `notify`
// (when not null) kCommandDone; takeCommandResult then tells how it went.
void runElevatedCommand(HWND window, HWND& slot, HWND notify, std::string params);
// The last elevated command's error (none when it succeeded).
Error takeCommandResult();

// The message loop hands these windows to IsDialogMessageW, which turns Esc into IDCANCEL and Enter
// into IDOK unless a default push button has the focus (then it sends that button's id). Like a
// dialog's, Enter presses the push button that has the focus, else the window's default button.
// The control id a WM_COMMAND's wParam stands for.
int commandOf(HWND window, WPARAM wParam, int defaultButton, int cancelButton);

}  // namespace orv::tray
